// KesThreadChecker: checks that an object is used on the thread it belongs to.
//
// A class whose header names its thread holds a checker and checks it at the entry of its
// methods. A checker is bound in one of three ways: to a managed thread key given at
// construction; to the thread that calls BindToCurrentThread; or, by default, to the first
// thread that checks it. DetachFromThread unbinds it, for an object built on one thread and
// handed to another before its first use.
//
//   class Poller {
//    public:
//     void Poll() {
//       KES_DCHECK_CALLED_ON_VALID_THREAD(thread_);
//       ...
//     }
//    private:
//     kes::KesThreadChecker thread_{1};  // the UI thread, key 1
//   };
//
// The checks are compiled in when the build defines KES_THREAD_CHECKS (the CMake option
// QUILLON_THREAD_CHECKS, on in CI's builds whatever the build type); otherwise the macros
// expand to nothing and a checker is an unused member of a few bytes. A failed check prints
// the file, the line and both threads, and aborts.
//
// Thread: any; a checker's own calls are safe from every thread.

#pragma once

#include <atomic>
#include <cstdint>

#include "KesExport.h"

namespace kes {

class KES_EXPORT KesThreadChecker {
 public:
  // Binds to the first thread that checks.
  KesThreadChecker() = default;
  // Valid only on the managed thread |key| (a KesTaskManager key, never 0).
  explicit KesThreadChecker(int key) : key_(key) {}

  KesThreadChecker(const KesThreadChecker&) = delete;
  KesThreadChecker& operator=(const KesThreadChecker&) = delete;

  // True on the thread the checker is bound to; an unbound checker binds to the caller.
  bool CalledOnValidThread() const;
  // Binds to the calling thread, also when it was bound to another.
  void BindToCurrentThread();
  // Unbinds; the next check binds again. A checker bound to a key keeps its key.
  void DetachFromThread();

  // Reports a failed check and aborts.
  [[noreturn]] void Fail(const char* file, int line) const;

 private:
  const int key_ = 0;
  // The bound thread's id (KesThreadChecker::CurrentThreadId), 0 while unbound.
  mutable std::atomic<uint64_t> thread_{0};
};

namespace internal {
// [[noreturn]]: reports that code of managed thread |expected| ran elsewhere, and aborts.
[[noreturn]] KES_EXPORT void checkOnThreadFailed(int expected, const char* file, int line);
KES_EXPORT int currentThreadKeyForChecks();
}  // namespace internal

}  // namespace kes

#if defined(KES_THREAD_CHECKS) && KES_THREAD_CHECKS
#define KES_DCHECK_CALLED_ON_VALID_THREAD(checker) \
  do {                                             \
    if (!(checker).CalledOnValidThread()) {        \
      (checker).Fail(__FILE__, __LINE__);          \
    }                                              \
  } while (false)
#define KES_DCHECK_ON_THREAD(key)                                      \
  do {                                                                 \
    if (::kes::internal::currentThreadKeyForChecks() != (key)) {       \
      ::kes::internal::checkOnThreadFailed((key), __FILE__, __LINE__); \
    }                                                                  \
  } while (false)
#else
#define KES_DCHECK_CALLED_ON_VALID_THREAD(checker) \
  do {                                             \
  } while (false)
#define KES_DCHECK_ON_THREAD(key) \
  do {                            \
  } while (false)
#endif
