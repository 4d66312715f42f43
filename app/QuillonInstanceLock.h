// QuillonInstanceLock: one running copy of the program per user.
//
// The lock is the file "QuillonRunningMutex" in the program's private working folder, held
// with flock(2) for as long as the program runs. The kernel drops the lock with the last
// descriptor, so a copy that crashed or was killed never leaves a stale lock behind, and a
// file in a 0700 folder cannot be taken or blocked by another user.
//
//   QuillonInstanceLock lock;
//   if (lock.Acquire(workFolder) == QuillonInstanceLock::kAnotherCopyRuns) { ... }
//   ...
//   lock.Release();   // also on destruction
//
// Thread: one owner thread; not copyable.

#pragma once

#include <string>

namespace quillon {

inline constexpr const char* kQuillonRunningMutex = "QuillonRunningMutex";

class QuillonInstanceLock {
 public:
  enum Result {
    kFirstCopy,        // the lock is ours
    kAnotherCopyRuns,  // a live process holds it
    kNoLock,           // the lock file cannot be used (see Error()); the program runs unguarded
  };

  QuillonInstanceLock() = default;
  QuillonInstanceLock(const QuillonInstanceLock&) = delete;
  QuillonInstanceLock& operator=(const QuillonInstanceLock&) = delete;
  ~QuillonInstanceLock();

  Result Acquire(const std::string& folder);
  void Release();
  bool Held() const { return fd_ >= 0; }
  const std::string& Error() const { return error_; }

 private:
  int fd_ = -1;
  std::string error_;
};

}  // namespace quillon
