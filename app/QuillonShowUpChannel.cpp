/*
 * Carries show-up requests from a second copy of the program to the running one over a Unix
 * datagram socket in the working folder. Listen binds the socket with mode 0600 and hands its
 * descriptor to a QSocketNotifier, whose activations run ReadRequests on the Qt thread.
 * RequestShowUp is the static sending side and fails when nothing is listening at the path. Close
 * is also run by the destructor and by each Listen, and it unlinks the socket file.
 */
#include "QuillonShowUpChannel.h"

#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace quillon {

namespace {

constexpr char kRequest[] = "ShowUp";
// Without the NUL: a request on the wire is exactly these 6 bytes.
constexpr size_t kRequestSize = sizeof(kRequest) - 1;
// Requests read per wake-up; the rest waits for the next one, so a flood cannot hold the
// UI thread.
constexpr int kRequestsPerWake = 16;

bool socketAddress(const std::string& path, sockaddr_un& address, std::string& error) {
  std::memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL copied below, so a path of its full size is
  // refused.
  if (path.size() >= sizeof(address.sun_path)) {
    error = "socket path too long: " + path;
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

QuillonShowUpChannel::~QuillonShowUpChannel() {
  Close();
}

bool QuillonShowUpChannel::Listen(const std::string& folder, std::function<void()> onShowUp) {
  Close();
  error_.clear();
  const std::string path = folder + "/" + kQuillonShowUpSocket;
  sockaddr_un address{};
  if (folder.empty() || !socketAddress(path, address, error_)) {
    if (error_.empty()) {
      error_ = "no folder for the socket";
    }
    return false;
  }
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error_ = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  const int on = 1;
  // The kernel then attaches each sender's credentials to its datagram, which ReadRequests checks
  // against this user.
  setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
  // Left over by a copy that did not end cleanly; the lock says nobody uses it now.
  unlink(path.c_str());
  // umask 0177 makes bind create the socket file 0600; errno is saved before the old mask is
  // restored.
  const mode_t previous = umask(0177);
  const int bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  const int bindError = errno;
  umask(previous);
  if (bound != 0) {
    error_ = path + ": " + std::strerror(bindError);
    close(fd);
    return false;
  }
  fd_ = fd;
  path_ = path;
  onShowUp_ = std::move(onShowUp);
  notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { ReadRequests(); });
  return true;
}

void QuillonShowUpChannel::Close() {
  notifier_.reset();
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
    unlink(path_.c_str());
  }
  path_.clear();
}

void QuillonShowUpChannel::ReadRequests() {
  int wanted = 0;
  // Datagrams left after this batch keep the socket readable, so the notifier fires again for
  // them.
  for (int i = 0; i < kRequestsPerWake && fd_ >= 0; ++i) {
    char data[64];
    iovec part{data, sizeof(data)};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    const ssize_t size = recvmsg(fd_, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (size < 0) {
      break;
    }
    bool sameUser = false;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
      if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_CREDENTIALS) {
        ucred credentials{};
        std::memcpy(&credentials, CMSG_DATA(header), sizeof(credentials));
        sameUser = credentials.uid == geteuid();
      }
    }
    // A request is exactly 6 untruncated bytes from the same effective user: "ShowUpShowUp" fails
    // on its 12-byte size, and a 1000-byte datagram sets MSG_TRUNC against the 64-byte buffer.
    if (sameUser && (message.msg_flags & MSG_TRUNC) == 0 &&
        static_cast<size_t>(size) == kRequestSize &&
        std::memcmp(data, kRequest, kRequestSize) == 0) {
      ++wanted;
    }
  }
  // A burst of requests brings the program forward once.
  if (wanted > 0 && onShowUp_) {
    onShowUp_();
  }
}

bool QuillonShowUpChannel::RequestShowUp(const std::string& folder, std::string& error) {
  sockaddr_un address{};
  if (folder.empty()) {
    error = "no folder for the socket";
    return false;
  }
  if (!socketAddress(folder + "/" + kQuillonShowUpSocket, address, error)) {
    return false;
  }
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  // MSG_DONTWAIT keeps a full receive queue at the listener from blocking this copy; a short or
  // failed send reports the path with the saved errno.
  const ssize_t sent = sendto(fd, kRequest, kRequestSize, MSG_DONTWAIT | MSG_NOSIGNAL,
                              reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  const int sendError = errno;
  close(fd);
  if (sent != static_cast<ssize_t>(kRequestSize)) {
    error = std::string(address.sun_path) + ": " + std::strerror(sendError);
    return false;
  }
  return true;
}

}  // namespace quillon
