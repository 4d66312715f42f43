// KesRunnable: one piece of work for a managed thread's run queue (KesTaskManager).
//
// Ownership: a runnable handed to KesTaskManager::QueueRunnable belongs to the task manager
// from the call on. It is deleted right after OnRunning() returns, on the thread that ran it.
// A runnable that can never run (its key is not registered, it sits behind a quit item, or
// its thread has stopped) is deleted without running; it is never run twice. A timer's
// runnable (KesTaskManager::AddTimer) is owned by the timer instead and runs on every firing.
//
// KesFunctionalRunnable wraps a callable, which is how lambdas and bound member functions
// are posted:
//
//   KesTaskManager::QueueRunnable(2, new KesFunctionalRunnable([=] { session->Poll(); }));
//
// Thread: OnRunning() runs on the thread whose queue the runnable was posted to; a runnable
// is handed from the posting thread to that thread through the queue's lock.

#pragma once

#include <functional>
#include <utility>

#include "KesExport.h"

namespace kes {

class KES_EXPORT KesRunnable {
 public:
  KesRunnable() = default;
  KesRunnable(const KesRunnable&) = delete;
  KesRunnable& operator=(const KesRunnable&) = delete;
  virtual ~KesRunnable();

  virtual void OnRunning() = 0;
};

class KES_EXPORT KesFunctionalRunnable : public KesRunnable {
 public:
  explicit KesFunctionalRunnable(std::function<void()> function) : function_(std::move(function)) {}

  void OnRunning() override;

 private:
  std::function<void()> function_;
};

}  // namespace kes
