// LoopbackListener: a listening TCP socket on 127.0.0.1 with a port the system chose, for
// tests and benchmarks that stand in for a server. Test code only.
//
// Thread: the accepting calls from one thread at a time; the socket closes on destruction.

#pragma once

#include <cstdint>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kes::test {

class LoopbackListener {
 public:
  explicit LoopbackListener(int backlog = 8) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(fd_, backlog) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~LoopbackListener() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  // False when the socket could not listen; Port() is then 0.
  bool IsListening() const { return port_ != 0; }
  int Port() const { return port_; }
  int Descriptor() const { return fd_; }

  // Whether a connection waits to be accepted, after up to |timeoutMs|.
  bool HasPendingConnection(int timeoutMs = 0) const {
    pollfd waiting{fd_, POLLIN, 0};
    return ::poll(&waiting, 1, timeoutMs) > 0;
  }
  // The next connection (blocking), or -1.
  int Accept() const { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace kes::test
