/*
 * Out-of-line destructors for the runnable and timer bases, plus the functional runnables' run
 * methods, which call the held function only when one is set.
 */
#include "KesRunnable.h"

#include "KesTask.h"
#include "KesTaskRunnable.h"
#include "KesTimer.h"

namespace kes {

KesRunnable::~KesRunnable() = default;

void KesFunctionalRunnable::OnRunning() {
  if (function_) {
    function_();
  }
}

KesTaskRunnable::~KesTaskRunnable() = default;

void KesTaskFunctionalRunnable::OnRunning(KesTask& task) {
  if (function_) {
    function_(task);
  }
}

KesTimer::~KesTimer() = default;

}  // namespace kes
