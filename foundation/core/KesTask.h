// KesTask: the handle of a running cooperative task, passed to KesTaskRunnable::OnRunning.
//
// A task runs on a fiber of a managed thread. It leaves its thread free only at the three
// operations below; in between it runs like any other work of that thread, never in parallel
// with it. When it waits, control goes back to its return point: whoever started or last
// resumed it (the thread's loop, a drain or tick running inside another task's modal loop,
// a RunTaskRunnable or YieldTask caller).
//
// - AwaitYield(first, second, timeoutMs) waits under the key "[first]-[second]" of the
//   calling thread until KesTaskManager::YieldTask with the same two texts runs on that
//   thread, or until the time-out passes. Results:
//     kKesWaitYielded (0)     ended by YieldTask; always 0 for a wait without time-out
//     kKesWaitTimeout (258)   the time-out passed (never earlier than timeoutMs)
//     kKesWaitRefused (4294967295)  another task of this thread already waits on that key;
//                             the call returns at once without waiting
//   timeoutMs kKesInfinite waits without limit.
// - AwaitTimeOut(ms) sleeps at least ms milliseconds; 0 returns at once without switching.
// - JumpThread(key) continues the task on managed thread key (possibly the same one), after
//   that thread's queue reaches it. A jump to a key that is not registered never returns.
//
// Time-outs are examined at the thread's ticks: a wait ends between its deadline and one tick
// period (100 ms on worker threads, 200 ms on the message-pump thread) after it.
//
// Thread: the methods may be called only on the task's own fiber, from inside OnRunning. The
// task's stack stays valid across waits and jumps, but thread-specific state read before a
// jump (the current thread key, thread_local values, errno) is stale after it; read it again.
// A KesTask is valid for the whole run; copies share the same fiber.

#pragma once

#include <cstdint>

#include "KesExport.h"

namespace kes {

// The task manager's record of one fiber; opaque outside the task manager.
struct KesFiberRecord;

inline constexpr uint32_t kKesInfinite = 0xFFFFFFFFu;
inline constexpr uint32_t kKesWaitYielded = 0;
inline constexpr uint32_t kKesWaitTimeout = 258;
inline constexpr uint32_t kKesWaitRefused = 0xFFFFFFFFu;

class KES_EXPORT KesTask {
 public:
  explicit KesTask(KesFiberRecord* fiber) : fiber_(fiber) {}
  KesTask(const KesTask&) = default;
  KesTask& operator=(const KesTask&) = default;
  virtual ~KesTask();

  uint32_t AwaitYield(const char16_t* first, const char16_t* second, uint32_t timeoutMs);
  void AwaitTimeOut(uint32_t ms);
  void JumpThread(int key);

  // The fiber this task runs on; the same pointer for a later task means the fiber was reused.
  KesFiberRecord* Fiber() const { return fiber_; }

 private:
  KesFiberRecord* fiber_;
};

}  // namespace kes
