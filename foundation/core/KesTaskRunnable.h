// KesTaskRunnable: the body of a cooperative task. OnRunning(KesTask&) runs on a fiber of a
// managed thread and may wait in the middle (KesTask::AwaitYield, AwaitTimeOut, JumpThread)
// without blocking that thread; see KesTask.h.
//
// Ownership: a task runnable handed to KesTaskManager::QueueTaskRunnable or RunTaskRunnable
// belongs to the task manager from the call on and is deleted when OnRunning returns, on the
// thread on which the task finished (which may differ from the one it started on). One that
// can never start is deleted without running.
//
//   KesTaskManager::QueueTaskRunnable(1, new KesTaskFunctionalRunnable([](KesTask& task) {
//     task.JumpThread(2);            // continue on "KesIO"
//     auto reply = blockingCall();   // blocks thread 2 only
//     task.JumpThread(1);            // back on the UI thread
//     show(reply);
//   }));

#pragma once

#include <functional>
#include <utility>

#include "KesExport.h"

namespace kes {

class KesTask;

class KES_EXPORT KesTaskRunnable {
 public:
  KesTaskRunnable() = default;
  KesTaskRunnable(const KesTaskRunnable&) = delete;
  KesTaskRunnable& operator=(const KesTaskRunnable&) = delete;
  virtual ~KesTaskRunnable();

  virtual void OnRunning(KesTask& task) = 0;
};

class KES_EXPORT KesTaskFunctionalRunnable : public KesTaskRunnable {
 public:
  explicit KesTaskFunctionalRunnable(std::function<void(KesTask&)> function)
      : function_(std::move(function)) {}

  void OnRunning(KesTask& task) override;

 private:
  std::function<void(KesTask&)> function_;
};

}  // namespace kes
