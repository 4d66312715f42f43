#include "QuillonInstanceLock.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace quillon {

QuillonInstanceLock::~QuillonInstanceLock() {
  Release();
}

QuillonInstanceLock::Result QuillonInstanceLock::Acquire(const std::string& folder) {
  Release();
  error_.clear();
  if (folder.empty()) {
    error_ = "no folder for the lock file";
    return kNoLock;
  }
  const std::string path = folder + "/" + kQuillonRunningMutex;
  // O_NOFOLLOW: the lock file is never a link into somebody else's files.
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    error_ = path + ": " + std::strerror(errno);
    return kNoLock;
  }
  int status = 0;
  do {
    status = flock(fd, LOCK_EX | LOCK_NB);
  } while (status != 0 && errno == EINTR);
  if (status == 0) {
    fd_ = fd;
    return kFirstCopy;
  }
  const int error = errno;
  close(fd);
  if (error == EWOULDBLOCK) {
    return kAnotherCopyRuns;
  }
  error_ = path + ": " + std::strerror(error);
  return kNoLock;
}

void QuillonInstanceLock::Release() {
  if (fd_ >= 0) {
    // The file stays: removing it could let a starting copy lock a file that a third copy
    // has just unlinked.
    flock(fd_, LOCK_UN);
    close(fd_);
    fd_ = -1;
  }
}

}  // namespace quillon
