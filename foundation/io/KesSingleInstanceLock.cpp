#include "KesSingleInstanceLock.h"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KesFileUtil.h"
#include "KesKnownFolders.h"

namespace kes {

KesSingleInstanceLock::~KesSingleInstanceLock() {
  Release();
}

void KesSingleInstanceLock::Release() {
  if (fd_ >= 0) {
    // Closing the only descriptor of the open file releases the lock. The file stays:
    // removing it would let a newcomer lock a fresh file while another still holds
    // the removed one.
    close(fd_);
    fd_ = -1;
  }
}

KesSingleInstanceLock::Result KesSingleInstanceLock::Acquire(const char16_t* name) {
  Release();
  const KesString text(name == nullptr ? u"" : name);
  if (text.IsEmpty() || text.GetLength() > kMaxNameChars || text.Find(u"/") >= 0 || text == u"." ||
      text == u"..") {
    return Failed;
  }
  const KesString folder = folderUtil::runtimeFolder();
  if (folder.IsEmpty()) {
    return Failed;
  }
  const std::string path =
      fileUtil::nativePath(folder.GetString()) + "/" + fileUtil::nativePath(text.GetString());
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return Failed;
  }
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) {
      continue;
    }
    const int error = errno;
    close(fd);
    return error == EWOULDBLOCK ? AlreadyExists : Failed;
  }
  fd_ = fd;
  return Acquired;
}

}  // namespace kes
