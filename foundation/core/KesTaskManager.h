// KesTaskManager: the managed threads of the process, their run queues, timers and the
// cooperative tasks that run on their fibers.
//
// Every managed thread is known by an integer key: 1 "KesUI" (the program's own UI thread,
// of the message-pump kind: it keeps running its own event loop and is fed through the
// descriptors of KesMessagePump), 2 "KesIO" and 3 "KesHeavy" (worker threads), and dynamic
// keys from 20002 on (StartDynamicTaskThread). Key 0 means "not a managed thread".
//
// Each thread has a first-in-first-out run queue that any thread may post to. The items run
// one at a time on the thread, in the order in which they entered the queue: runnables
// (QueueRunnable), task runnables started as cooperative tasks on a fiber
// (QueueTaskRunnable), and tasks that moved here with KesTask::JumpThread. A thread also
// ticks: it ends the waits and sleeps of its tasks that are due and fires its timers. Ticks
// come at most 100 ms apart on worker threads while the thread has anything scheduled (a
// timer, a sleeping task, a wait with a time-out); the message-pump thread ticks at its next
// deadline, at least 200 ms after its previous tick. A thread with nothing scheduled sleeps
// until something is posted to it.
//
//   KesTaskManager::GlobalInitManager();
//   KesTaskManager::StartTaskThread(2, "KesIO");
//   KesTaskManager::QueueRunnable(2, new KesFunctionalRunnable([] { work(); }));
//   KesTaskManager::QueueTaskRunnable(2, new KesTaskFunctionalRunnable([](KesTask& task) {
//     if (task.AwaitYield(u"Reply", u"42", 5000) == kKesWaitTimeout) { ... }
//   }));
//   ...
//   KesTaskManager::StopTaskThread(2, kKesInfinite);
//
// Ownership: runnables and task runnables handed over belong to the task manager (see
// KesRunnable.h, KesTaskRunnable.h). Items that can never run (posted to an unregistered key,
// behind a quit item, left in a stopped thread's queue) are deleted without running; a task
// whose resume item is dropped that way stays suspended until the process ends.
//
// Threads: QueueRunnable, QueueTaskRunnable, StartTaskThread, StartDynamicTaskThread,
// StopTaskThread and CurrentThreadKey may be called from any thread. AddTimer, RemoveTimer,
// RunTaskRunnable and YieldTask act on the calling managed thread and are not allowed
// elsewhere (they log an error and do nothing). No lock of the task manager is held while
// queued work, timers or tasks run.
//
// Stopping a worker thread that does not reach its quit item within the time-out: a thread
// cannot be killed safely on Linux, so StopTaskThread logs an error, detaches the thread and
// marks it terminated: the thread finishes only the item it is running (it cannot be
// interrupted) and then ends without running anything else of its queue, its timers or its
// tasks.

#pragma once

#include <cstdint>

#include "KesExport.h"
#include "KesRunnable.h"
#include "KesTask.h"
#include "KesTaskRunnable.h"
#include "KesThreadChecker.h"
#include "KesTimer.h"

namespace kes {

inline constexpr int kKesThreadKeyNone = 0;
inline constexpr int kKesThreadKeyUI = 1;
inline constexpr int kKesThreadKeyIO = 2;
inline constexpr int kKesThreadKeyHeavy = 3;

class KES_EXPORT KesTaskManager {
 public:
  KesTaskManager() = delete;

  // Prepares the process-wide state; idempotent. Call it once before anything else.
  static void GlobalInitManager();

  // Makes the calling thread the managed thread |key| of the message-pump kind. Returns at
  // once; the caller keeps running its own event loop, which watches
  // KesMessagePump::WakeDescriptor() and TickDescriptor() (or runs KesMessagePump::Run()).
  static void StartOnMessagePumpThread(int key, const char* name);
  // On the message-pump thread itself: stops its ticks and its queue. The key stays
  // registered; whatever is posted to it afterwards never runs.
  static void StopOnMessagePumpThread();

  // Starts a worker thread for |key| unless the key is registered already.
  static void StartTaskThread(int key, const char* name);
  // Starts a worker thread with the next dynamic key (20002, 20003, ...) and returns the key.
  static int StartDynamicTaskThread(const char* name);
  // Unregisters |key|; for a worker thread, queues its quit item and waits up to |timeoutMs|
  // (kKesInfinite: without limit) for the thread to end, then terminates it as the header
  // comment says. The message-pump thread is only unregistered. An unregistered key does
  // nothing. Returns false only when the thread had to be terminated.
  static bool StopTaskThread(int key, uint32_t timeoutMs);

  // The key of the calling thread, or 0 when it is not a managed thread.
  static int CurrentThreadKey();

  // Appends a runnable (a task runnable) to thread |key|'s queue and wakes the thread.
  static void QueueRunnable(int key, KesRunnable* runnable);
  static void QueueTaskRunnable(int key, KesTaskRunnable* runnable);

  // On a managed thread: a periodic timer on that thread (see KesTimer.h); takes the runnable.
  static KesTimer* AddTimer(KesRunnable* runnable, uint32_t intervalMs);
  // On the thread that added |timer|: stops it. Another thread's timer, or a removed one, is
  // ignored.
  static void RemoveTimer(KesTimer* timer);

  // On a managed thread: starts the task at once on a fiber of the calling thread, with the
  // calling fiber (the thread's own or a task's) as its return point; returns when the task
  // first waits, sleeps, jumps or finishes.
  static void RunTaskRunnable(KesTaskRunnable* runnable);
  // On a managed thread: if a task of this thread waits under "[first]-[second]", resumes it
  // at once with result 0 and returns 1 once it has switched back (it waited again, slept,
  // jumped or finished); otherwise returns 0 and changes nothing.
  static int YieldTask(const char16_t* first, const char16_t* second);
};

}  // namespace kes
