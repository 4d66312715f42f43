// KesMessagePump: how the message-pump thread (KesTaskManager::StartOnMessagePumpThread,
// normally key 1 "KesUI") is fed while it runs its own event loop.
//
// The thread owns two file descriptors:
//   WakeDescriptor()  an eventfd that becomes readable when items were posted to the thread;
//                     the loop then calls Drain(), which runs them.
//   TickDescriptor()  a timerfd that becomes readable when the thread's next tick is due
//                     (at most 200 ms apart while timers, sleeping tasks or timed waits exist;
//                     disarmed while nothing is scheduled); the loop then calls Tick().
// A GUI program watches both from its own event loop (one socket notifier each); programs
// without a GUI, and tests, run the small poll loop Run() over them instead. Drain() and
// Tick() read their descriptor themselves and never block.
//
// Quit: when a drain meets a quit item, or when PostQuit() is called (the exit sequence does
// so), the quit handler runs with the exit code. Without a handler, every Run()/RunUntil()
// of the thread returns. A GUI toolkit installs its own handler (ending its event loop).
//
// Modal loops: a task may run a nested loop (RunUntil, or the toolkit's own modal loop) that
// keeps draining and ticking; tasks started or resumed there return to the task that runs the
// loop, not to the thread's own fiber, so the dialog's task is never orphaned.
//
// After KesTaskManager::StopOnMessagePumpThread() the timer is disarmed and Drain() and
// Tick() do nothing; the descriptors stay open until the process ends.
//
// Thread: the message-pump thread only.

#pragma once

#include <functional>

#include "KesExport.h"

namespace kes {

class KES_EXPORT KesMessagePump {
 public:
  KesMessagePump() = delete;

  // -1 when the calling thread is not the message-pump thread.
  static int WakeDescriptor();
  static int TickDescriptor();

  // Entry points for the event loop: call them when the matching descriptor is readable.
  static void Drain();
  static void Tick();

  // The poll loop: runs until quit; returns the exit code.
  static int Run();
  // A nested (modal) run: until |done| returns true (checked after every drain and tick) or
  // until quit. Returns 1 when |done| ended it, 0 on quit.
  static int RunUntil(const std::function<bool()>& done);

  // Asks the thread's event loop to end with |exitCode|; calls the quit handler.
  static void PostQuit(int exitCode);
  // Replaces the default quit handling (ending Run/RunUntil); null restores it.
  static void SetQuitHandler(std::function<void(int exitCode)> handler);
};

}  // namespace kes
