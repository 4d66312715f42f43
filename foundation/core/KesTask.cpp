/*
 * Implements the three suspension points of a task, plus the manager entry points that start or
 * wake a task on the calling managed thread. Each suspension records the fiber in the thread
 * context (keyed waits, sleepers or pending jumps), takes over the fiber's returnPoint and
 * switches to it. Later a tick, a drain or YieldTask resumes the fiber from those records.
 */
#include "KesTask.h"

#include "KesLogger.h"
#include "KesTaskInternal.h"
#include "KesTaskManager.h"
#include "KesTickSource.h"

namespace kes {

using namespace internal;

namespace {

// The calling thread's context when |fiber| is the task running on it, else null.
ThreadContext* taskContext(KesFiberRecord* fiber, const char* operation) {
  ThreadContext* context = currentContext();
  // The main fiber is the thread's own stack, not a task, so it may never suspend here.
  if (context == nullptr || context->current != fiber || fiber == nullptr || fiber->isMain) {
    KES_LOG(KesLogLevelError).message.Format(u"%S called outside its task", operation);
    return nullptr;
  }
  return context;
}

}  // namespace

KesTask::~KesTask() = default;

uint32_t KesTask::AwaitYield(const char16_t* first, const char16_t* second, uint32_t timeoutMs) {
  ThreadContext* context = taskContext(fiber_, "AwaitYield");
  if (context == nullptr) {
    return kKesWaitRefused;
  }
  const bool timed = timeoutMs != kKesInfinite;
  // Example: a 500 ms wait started at tick 1000 has deadline 1500. tick expires entries only when
  // deadline < now, so the earliest useful tick is 1501, the value passed to scheduleChanged.
  const uint64_t deadline = timed ? tickSource::tickCount64() + timeoutMs : 0;
  const auto inserted =
      context->waits.try_emplace(waitKey(first, second), WaitEntry{timed, deadline, fiber_});
  // A second wait on the same key is refused before anything is changed, so the caller keeps
  // running.
  if (!inserted.second) {
    return kKesWaitRefused;
  }
  KesFiberRecord* returnPoint = fiber_->returnPoint;
  // The stored return point is consumed by this switch; whoever resumes the fiber next becomes its
  // return point.
  fiber_->returnPoint = nullptr;
  fiber_->waitResult = kKesWaitYielded;
  if (timed) {
    ++context->timedWaits;
    scheduleChanged(context, deadline + 1);
  }
  switchTo(context, returnPoint);
  // waitResult is preset to kKesWaitYielded above; for a timed wait it holds whatever the fiber
  // was resumed with.
  return timed ? fiber_->waitResult : kKesWaitYielded;
}

void KesTask::AwaitTimeOut(uint32_t ms) {
  if (ms == 0) {
    return;
  }
  ThreadContext* context = taskContext(fiber_, "AwaitTimeOut");
  if (context == nullptr) {
    return;
  }
  const uint64_t deadline = tickSource::tickCount64() + ms;
  KesFiberRecord* returnPoint = fiber_->returnPoint;
  fiber_->returnPoint = nullptr;
  context->sleepers.push_back(SleepEntry{deadline, fiber_});
  scheduleChanged(context, deadline + 1);
  switchTo(context, returnPoint);
}

void KesTask::JumpThread(int key) {
  ThreadContext* context = taskContext(fiber_, "JumpThread");
  if (context == nullptr) {
    return;
  }
  KesFiberRecord* returnPoint = fiber_->returnPoint;
  fiber_->returnPoint = nullptr;
  // The jump is only recorded here; the task leaves this thread once control is back at
  // returnPoint.
  context->pendingJumps.push_back(PendingJump{key, fiber_});
  switchTo(context, returnPoint);
}

void KesTaskManager::RunTaskRunnable(KesTaskRunnable* runnable) {
  if (runnable == nullptr) {
    return;
  }
  ThreadContext* context = currentContext();
  if (context == nullptr) {
    KES_LOG(KesLogLevelError).message = u"RunTaskRunnable outside a managed thread";
    // Outside a managed thread the runnable is still consumed: it is deleted, not handed back.
    delete runnable;
    return;
  }
  startTask(context, runnable);
}

int KesTaskManager::YieldTask(const char16_t* first, const char16_t* second) {
  ThreadContext* context = currentContext();
  if (context == nullptr) {
    KES_LOG(KesLogLevelError).message = u"YieldTask outside a managed thread";
    return 0;
  }
  const auto it = context->waits.find(waitKey(first, second));
  if (it == context->waits.end()) {
    return 0;
  }
  KesFiberRecord* fiber = it->second.fiber;
  // timedWaits counts the entries that have deadlines, and tick skips its scan of waits when it is
  // zero, so it must drop with each such entry removed.
  if (it->second.hasDeadline) {
    --context->timedWaits;
  }
  // The entry is erased before resuming, so the resumed task may wait on the same key again.
  context->waits.erase(it);
  resumeTask(context, fiber, kKesWaitYielded);
  // The result is the number of tasks woken: 0 or 1.
  return 1;
}

}  // namespace kes
