// An HTTP proxy on loopback for testing the client's proxy path: CONNECT tunnels (the push
// connection) and plain requests in absolute form (the web requests), to loopback targets
// only. With credentials set it demands Basic authentication and answers 407 without
// them.
//
// Start() runs an accept thread; each connection gets a thread of its own that relays
// bytes until either side closes. Stop() closes the listener and every connection and
// waits for the threads.
#pragma once

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "DevWorld.h"

namespace devserver {

class DevConnectProxy {
 public:
  explicit DevConnectProxy(DevWorld& world);
  ~DevConnectProxy();

  DevConnectProxy(const DevConnectProxy&) = delete;
  DevConnectProxy& operator=(const DevConnectProxy&) = delete;

  // Empty |user| turns authentication off.
  void SetCredentials(std::string user, std::string password);
  bool Start(const std::string& host, int port, std::string& error);
  void Stop();
  int Port() const { return port_; }

 private:
  void AcceptLoop();
  void Serve(int client, std::string peer);
  // Answers |status| (with |extra| header lines) and closes the exchange.
  void Refuse(int client,
              const std::string& peer,
              const std::string& line,
              const std::string& status,
              const std::string& extra,
              const std::string& note);
  bool Track(int fd);
  void Untrack(int fd);

  DevWorld& world_;
  std::string expectedAuthorization_;  // "Basic ..." or empty
  int listener_ = -1;
  int wakePipe_[2] = {-1, -1};
  int port_ = 0;
  std::thread acceptThread_;
  std::mutex lock_;
  std::condition_variable idle_;
  std::set<int> open_;
  int active_ = 0;
  bool stopping_ = false;
};

}  // namespace devserver
