// KesSingleInstanceLock: a named lock that one process of the user holds at a time, in
// the role of a named mutex such as "QuillonRunningMutex": the second process to ask
// for the same name learns that it already exists.
//
// The lock is a file of that name in the user's runtime folder (folderUtil::
// runtimeFolder()) held with flock(). The kernel releases it when the holder exits or
// dies, so a crashed holder never blocks the next start. The descriptor is not
// inherited by child processes, which therefore never keep the lock alive.
//
//   KesSingleInstanceLock lock;
//   if (lock.Acquire(u"QuillonRunningMutex") == KesSingleInstanceLock::AlreadyExists) {
//     // another copy runs
//   }
//
// Thread: any, one at a time per object. Owned by its creator; released on destruction.

#pragma once

#include "KesExport.h"
#include "KesString.h"

namespace kes {

class KES_EXPORT KesSingleInstanceLock {
 public:
  enum Result {
    Acquired = 0,
    AlreadyExists = 1,
    // No runtime folder, a bad name, or the file cannot be opened.
    Failed = 2,
  };

  // Names are single file names: no "/", not "." or "..", at most kMaxNameChars.
  static constexpr int kMaxNameChars = 200;

  KesSingleInstanceLock() = default;
  ~KesSingleInstanceLock();
  KesSingleInstanceLock(const KesSingleInstanceLock&) = delete;
  KesSingleInstanceLock& operator=(const KesSingleInstanceLock&) = delete;

  // Takes the lock of |name| without waiting; a held lock is released first.
  Result Acquire(const char16_t* name);
  void Release();
  bool IsHeld() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace kes
