// Helpers of the HTTP tests: a loopback HTTP server (cpp-httplib), a raw loopback server
// that answers every connection with fixed bytes (for answers no correct server gives),
// and running a cooperative task from a test. Test code only; nothing leaves 127.0.0.1.

#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "KesString.h"
#include "KesTaskManager.h"
#include "KesTaskRunnable.h"

namespace kes::test {

class LoopbackServer {
 public:
  LoopbackServer() = default;
  ~LoopbackServer() { Stop(); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  httplib::Server& server() { return server_; }
  // Keeps connections for up to |count| requests, each idle for at most |seconds|.
  void KeepAlive(size_t count, time_t seconds) {
    keepAliveSet_ = true;
    server_.set_keep_alive_max_count(count);
    server_.set_keep_alive_timeout(seconds);
  }

  // Binds to a free port of 127.0.0.1 and serves until Stop. Every answer closes its
  // connection unless the test sets the server's keep-alive count itself: the library's
  // stop waits for kept connections to time out, and the HTTP pool keeps its connections
  // open. Tests of kept connections use KeepAliveServer.
  void Start() {
    if (!keepAliveSet_) {
      server_.set_keep_alive_max_count(1);
    }
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  void Stop() {
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
  }
  int port() const { return port_; }
  KesString Url(const std::string& path) const {
    const std::string url = "http://127.0.0.1:" + std::to_string(port_) + path;
    return KesString(url.c_str(), KesStringEncodingUTF8);
  }

 private:
  httplib::Server server_;
  bool keepAliveSet_ = false;
  int port_ = 0;
  std::thread thread_;
};

// The listening socket of a raw loopback server, on a free port of 127.0.0.1, and the
// thread that serves it; Stop (or the destructor) wakes the thread through the stop pipe
// and joins it. A server starts its thread last in its constructor and stops it first in
// its destructor, so that the thread never sees the server half made.
class LoopbackSocket {
 public:
  LoopbackSocket() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 8);
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    pipe(stop_);
  }
  ~LoopbackSocket() {
    Stop();
    close(listener_);
    close(stop_[0]);
    close(stop_[1]);
  }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  void Start(std::function<void()> serve) { thread_ = std::thread(std::move(serve)); }
  void Stop() {
    if (thread_.joinable()) {
      char byte = 0;
      write(stop_[1], &byte, 1);
      thread_.join();
    }
  }
  int listener() const { return listener_; }
  // Readable once Stop has been called.
  int stopFd() const { return stop_[0]; }
  KesString Url(const std::string& path) const {
    const std::string url = "http://127.0.0.1:" + std::to_string(port_) + path;
    return KesString(url.c_str(), KesStringEncodingUTF8);
  }

 private:
  int listener_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

// Accepts connections one after another; reads each request head and writes |answer|.
// With |holdOpen| the connection then stays open (a stalled server) until the server ends.
class RawServer {
 public:
  explicit RawServer(std::string answer, bool holdOpen = false)
      : answer_(std::move(answer)), holdOpen_(holdOpen) {
    socket_.Start([this] { Serve(); });
  }
  ~RawServer() { socket_.Stop(); }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  KesString Url(const std::string& path) const { return socket_.Url(path); }
  int connections() const { return connections_.load(); }
  // The request heads received so far, as sent.
  std::vector<std::string> heads() {
    std::lock_guard<std::mutex> lock(lock_);
    return heads_;
  }

 private:
  bool WaitReadable(int fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {socket_.stopFd(), POLLIN, 0}};
    return poll(fds, 2, -1) > 0 && (fds[1].revents & POLLIN) == 0;
  }

  void Serve() {
    while (WaitReadable(socket_.listener())) {
      const int connection = accept4(socket_.listener(), nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) {
        continue;
      }
      connections_.fetch_add(1);
      std::string head;
      char buffer[4096];
      while (head.find("\r\n\r\n") == std::string::npos && WaitReadable(connection)) {
        const ssize_t count = read(connection, buffer, sizeof buffer);
        if (count <= 0) {
          break;
        }
        head.append(buffer, static_cast<size_t>(count));
      }
      {
        std::lock_guard<std::mutex> lock(lock_);
        heads_.push_back(head);
      }
      size_t sent = 0;
      while (sent < answer_.size()) {
        const ssize_t count =
            send(connection, answer_.data() + sent, answer_.size() - sent, MSG_NOSIGNAL);
        if (count <= 0) {
          break;
        }
        sent += static_cast<size_t>(count);
      }
      if (holdOpen_) {
        pollfd fd = {socket_.stopFd(), POLLIN, 0};
        poll(&fd, 1, -1);
      }
      close(connection);
      if (holdOpen_) {
        return;
      }
    }
  }

  std::string answer_;
  bool holdOpen_;
  std::atomic<int> connections_{0};
  std::mutex lock_;
  std::vector<std::string> heads_;
  LoopbackSocket socket_;
};

// Serves requests on kept-alive connections, one connection at a time: the first request
// gets |first|, every later one "ok" (Content-Length 2), or each gets what |answerer| makes
// of it (given the connection's number and the request with its body). How each connection
// ends is |ending|: kept until the client closes it, closed right after its first answer
// (without saying so in the answer), or closed on reading its second request, unanswered
// (a server ending an idle connection just as the client reuses it).
class KeepAliveServer {
 public:
  enum class Ending { kKept, kClosedAfterAnswer, kClosedOnNextRequest };
  using Answerer = std::function<std::string(int connection, const std::string& request)>;

  KeepAliveServer(std::string first, Ending ending)
      : KeepAliveServer(
            [this, first = std::move(first)](int, const std::string&) {
              return answered_++ == 0
                         ? first
                         : std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
            },
            ending) {}

  KeepAliveServer(Answerer answerer, Ending ending)
      : answerer_(std::move(answerer)), ending_(ending) {
    socket_.Start([this] { Serve(); });
  }
  ~KeepAliveServer() { socket_.Stop(); }
  KeepAliveServer(const KeepAliveServer&) = delete;
  KeepAliveServer& operator=(const KeepAliveServer&) = delete;

  KesString Url(const std::string& path) const { return socket_.Url(path); }
  int connections() const { return connections_.load(); }
  // Every request received, head and body, answered or not.
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(lock_);
    return requests_;
  }

 private:
  // Waits for |fd| or the stop pipe; 1 readable, 0 stop, -1 the stop pipe and |fd| both idle
  // for 5 s (a client that went away).
  int WaitReadable(int fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {socket_.stopFd(), POLLIN, 0}};
    if (poll(fds, 2, 5000) <= 0) {
      return -1;
    }
    return (fds[1].revents & POLLIN) != 0 ? 0 : 1;
  }

  // Reads one request (head and announced body) into |request|; false at the end of the
  // connection or on a stop.
  bool ReadRequest(int connection, std::string& pending, std::string& request) {
    char buffer[4096];
    for (;;) {
      const size_t headEnd = pending.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        size_t bodyLength = 0;
        const size_t field = pending.find("Content-Length: ");
        if (field != std::string::npos && field < headEnd) {
          bodyLength = std::stoul(pending.substr(field + 16));
        }
        if (pending.size() >= headEnd + 4 + bodyLength) {
          request = pending.substr(0, headEnd + 4 + bodyLength);
          pending.erase(0, request.size());
          return true;
        }
      }
      if (WaitReadable(connection) != 1) {
        return false;
      }
      const ssize_t count = read(connection, buffer, sizeof buffer);
      if (count <= 0) {
        return false;
      }
      pending.append(buffer, static_cast<size_t>(count));
    }
  }

  void Answer(int connection, const std::string& request) {
    const std::string answer = answerer_(connections_.load(), request);
    size_t sent = 0;
    while (sent < answer.size()) {
      const ssize_t count =
          send(connection, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
      if (count <= 0) {
        break;
      }
      sent += static_cast<size_t>(count);
    }
  }

  void Serve() {
    while (WaitReadable(socket_.listener()) == 1) {
      const int connection = accept4(socket_.listener(), nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) {
        continue;
      }
      connections_.fetch_add(1);
      std::string pending;
      std::string request;
      for (int served = 0; ReadRequest(connection, pending, request); ++served) {
        {
          std::lock_guard<std::mutex> lock(lock_);
          requests_.push_back(request);
        }
        if (served == 1 && ending_ == Ending::kClosedOnNextRequest) {
          break;
        }
        Answer(connection, request);
        if (ending_ == Ending::kClosedAfterAnswer) {
          break;
        }
      }
      close(connection);
    }
  }

  int answered_ = 0;
  Answerer answerer_;
  Ending ending_;
  std::atomic<int> connections_{0};
  std::mutex lock_;
  std::vector<std::string> requests_;
  LoopbackSocket socket_;
};

// Runs |body| as a cooperative task on managed thread |key| and returns its value.
template <class Body>
auto runTask(int key, Body body) -> decltype(body(std::declval<KesTask&>())) {
  using Result = decltype(body(std::declval<KesTask&>()));
  auto promise = std::make_shared<std::promise<Result>>();
  auto future = promise->get_future();
  KesTaskManager::QueueTaskRunnable(
      key, new KesTaskFunctionalRunnable([promise, body](KesTask& task) mutable {
        if constexpr (std::is_void_v<Result>) {
          body(task);
          promise->set_value();
        } else {
          promise->set_value(body(task));
        }
      }));
  return future.get();
}

}  // namespace kes::test
