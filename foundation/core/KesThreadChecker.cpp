/*
 * Implements the checker's binding and its failure report. A keyed checker only compares the
 * current managed key. An unkeyed one binds to a kernel thread id with an atomic compare-exchange,
 * so two threads checking at once cannot both bind. A failure prints and aborts.
 */
#include "KesThreadChecker.h"

#include <cstdio>
#include <cstdlib>

#include <sys/syscall.h>
#include <unistd.h>

#include "KesTaskManager.h"

namespace kes {
namespace {

uint64_t currentThreadId() {
  // Made once per thread by gettid and kept in a thread_local, so later checks make no system
  // call.
  thread_local const uint64_t id = static_cast<uint64_t>(::syscall(SYS_gettid));
  return id;
}

}  // namespace

bool KesThreadChecker::CalledOnValidThread() const {
  if (key_ != 0) {
    return KesTaskManager::CurrentThreadKey() == key_;
  }
  const uint64_t self = currentThreadId();
  uint64_t bound = 0;
  // Only a checker still holding 0 is claimed by the caller. On failure, bound receives the
  // current owner, which is compared below.
  if (thread_.compare_exchange_strong(bound, self, std::memory_order_acq_rel)) {
    return true;
  }
  return bound == self;
}

void KesThreadChecker::BindToCurrentThread() {
  thread_.store(currentThreadId(), std::memory_order_release);
}

void KesThreadChecker::DetachFromThread() {
  thread_.store(0, std::memory_order_release);
}

void KesThreadChecker::Fail(const char* file, int line) const {
  // checkOnThreadFailed aborts, so the generic report below runs only for unkeyed checkers.
  if (key_ != 0) {
    internal::checkOnThreadFailed(key_, file, line);
  }
  std::fprintf(stderr, "%s:%d: object of thread %llu used on thread %llu (managed key %d)\n", file,
               line, static_cast<unsigned long long>(thread_.load()),
               static_cast<unsigned long long>(currentThreadId()),
               KesTaskManager::CurrentThreadKey());
  std::abort();
}

namespace internal {

void checkOnThreadFailed(int expected, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: expected to run on managed thread %d, running on %d\n", file, line,
               expected, KesTaskManager::CurrentThreadKey());
  std::abort();
}

int currentThreadKeyForChecks() {
  return KesTaskManager::CurrentThreadKey();
}

}  // namespace internal
}  // namespace kes
