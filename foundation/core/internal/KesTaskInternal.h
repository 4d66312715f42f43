// Internal state of the task manager: thread data, per-thread contexts, fiber records.
// Not part of the library's interface.

#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/context/fiber.hpp>

#include "KesRunnable.h"
#include "KesTask.h"
#include "KesTaskRunnable.h"
#include "KesTimer.h"

namespace kes {

namespace internal {

enum ItemKind : int {
  kItemQuit = 0,
  kItemRunnable = 1,
  kItemTaskRunnable = 2,
  kItemResume = 3,
};

struct QueueItem {
  int kind;
  void* pointer;
};

enum class ThreadKind { kWorker, kMessagePump };

// Shared between the registry and the thread itself.
struct ThreadData {
  ThreadData(int key, std::string name, ThreadKind kind);
  ~ThreadData();

  const int key;
  const std::string name;
  const ThreadKind kind;
  std::atomic<uint32_t> osThreadId{0};

  std::mutex queueLock;
  std::condition_variable wakeEvent;  // the worker's wait
  std::deque<QueueItem> queue;        // under queueLock
  bool waiting = false;               // the worker sleeps on wakeEvent; under queueLock
  bool poked = false;                 // re-examine the clock; under queueLock
  // Bumped (under queueLock) by every post and poke, so that a worker that has just run
  // out of work can watch for the next item for a moment without taking the lock.
  std::atomic<uint32_t> postCount{0};

  // Message-pump kind: the "message window" exists while pumpActive.
  bool pumpActive = false;       // under queueLock
  bool pumpWakePending = false;  // the eventfd is signalled; under queueLock
  int wakeFd = -1;
  int tickFd = -1;

  // Worker kind: the thread and its end.
  std::unique_ptr<std::thread> thread;  // only StopTaskThread touches it
  std::atomic<bool> terminated{false};
  std::mutex doneLock;
  std::condition_variable doneEvent;
  bool done = false;  // under doneLock
};

// Where finished fibers are handed back to their owner thread from other threads.
struct FiberInbox {
  std::mutex lock;
  bool closed = false;                    // the owner thread has ended
  std::vector<KesFiberRecord*> returned;  // under lock
  std::atomic<bool> hasReturned{false};
};

struct ThreadContext;

struct WaitEntry {
  bool hasDeadline;
  uint64_t deadline;
  KesFiberRecord* fiber;
};

struct SleepEntry {
  uint64_t deadline;
  KesFiberRecord* fiber;
};

struct PendingJump {
  int key;
  KesFiberRecord* fiber;
};

class ThreadNormalTimer : public KesTimer {
 public:
  ThreadNormalTimer(KesRunnable* runnable, uint32_t interval, uint64_t nextDue)
      : runnable(runnable), interval(interval), nextDue(nextDue) {}
  ~ThreadNormalTimer() override;

  KesRunnable* runnable;
  uint32_t interval;
  uint64_t nextDue;
  bool removed = false;
};

struct ThreadContext {
  std::shared_ptr<ThreadData> data;
  int key = 0;
  uint32_t tickPeriod = 100;

  KesFiberRecord* mainFiber = nullptr;
  KesFiberRecord* current = nullptr;  // the fiber running on this thread now

  std::deque<KesFiberRecord*> pool;
  std::shared_ptr<FiberInbox> inbox;
  size_t fiberCount = 0;  // fibers this thread created and still owns (for tests)

  std::map<std::u16string, WaitEntry> waits;
  size_t timedWaits = 0;
  std::vector<SleepEntry> sleepers;
  std::vector<PendingJump> pendingJumps;
  std::vector<KesFiberRecord*> pendingHandBacks;
  std::vector<std::shared_ptr<ThreadNormalTimer>> timers;

  // Earliest time at which a tick has something to do (UINT64_MAX: nothing); may be early.
  uint64_t nextDue = UINT64_MAX;
  uint64_t lastTick = 0;
  std::deque<QueueItem> batch;  // the items taken by the running drain(s)

  // Message-pump kind.
  uint64_t armedAt = UINT64_MAX;  // when the timerfd fires; UINT64_MAX: disarmed
  bool quitRequested = false;
  int quitCode = 0;
  int runDepth = 0;
  bool queueClosed = false;  // a drain met a quit item
  std::function<void(int)> quitHandler;
};

// ---- threads (KesTaskManager.cpp)

// The calling thread's context; never cached across a fiber switch by the compiler.
ThreadContext* currentContext();
void setCurrentContext(ThreadContext* context);

// Posts an item to |key|; false when the key is not registered (the item is untouched).
bool post(int key, QueueItem item);
// Posts an item to a known thread.
void postTo(const std::shared_ptr<ThreadData>& data, QueueItem item);
// Disposes of an item that will never run.
void discard(QueueItem item);

// Something was scheduled at |due| (the time from which a tick has work).
void scheduleChanged(ThreadContext* context, uint64_t due);
bool tickDue(ThreadContext* context, uint64_t now);
void tick(ThreadContext* context);
// Returns true when a quit item was met.
bool drain(ThreadContext* context);
// Arms the message-pump thread's timerfd for its next tick.
void rearmPump(ThreadContext* context);
// Wakes every managed thread to re-examine the clock (the manual clock moved).
void wakeAllThreads();

// ---- fibers (KesFiber.cpp)

void createMainFiber(ThreadContext* context);
// Switches from the running fiber to |to|; returns when something switches back.
void switchTo(ThreadContext* context, KesFiberRecord* to);
// Starts |runnable| on a pooled or new fiber with the running fiber as return point.
void startTask(ThreadContext* context, KesTaskRunnable* runnable);
// Resumes a suspended task with the running fiber as return point.
void resumeTask(ThreadContext* context, KesFiberRecord* fiber, uint32_t waitResult);
// Posts pending jumps and hands finished fibers back; after every switch.
void flushAfterSwitch(ThreadContext* context);
// Ends the thread's fibers; the context is freed by the caller.
void destroyFibers(ThreadContext* context);
// A suspended task that can never be resumed again: kept until the process ends.
void abandonFiber(KesFiberRecord* fiber);

std::u16string waitKey(const char16_t* first, const char16_t* second);

}  // namespace internal

struct KesFiberRecord {
  uint32_t osThreadId = 0;  // of the owner thread
  int key = 0;              // of the owner thread
  KesFiberRecord* returnPoint = nullptr;
  boost::context::fiber context;  // while suspended
  KesTaskRunnable* runnable = nullptr;
  uint32_t waitResult = 0;
  bool isMain = false;
  bool exitRequested = false;
  std::shared_ptr<internal::FiberInbox> owner;

  // Sanitizer bookkeeping.
  const void* stackBottom = nullptr;
  size_t stackSize = 0;
  void* tsanFiber = nullptr;
};

}  // namespace kes
