// Closes web connections that take too long to send a request's header block (a client
// that sends a byte now and then would otherwise hold a worker for as long as it likes).
//
// The web server library reads headers on its own and keeps its sockets to itself, so the
// gate finds them: a thread looks over the process's descriptors a few times a second for
// sockets connected to the web port. A connection is "busy" from the moment its request
// reached the routing (Started) until its answer was written (Finished); one that is not
// busy and has made no progress for the time limit is shut down.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace devserver {

class DevHeaderGate {
 public:
  using Clock = std::chrono::steady_clock;

  DevHeaderGate(int port, std::chrono::milliseconds limit);
  ~DevHeaderGate();

  // A request of the peer |address|:|port| has its headers and is being served.
  void Started(const std::string& address, int port);
  // Its answer was written; the connection may now wait for its next request.
  void Finished(const std::string& address, int port);
  // Shuts down every connection that is not busy: on a stop, a connection kept alive for
  // the client's next request would otherwise hold its worker until the keep-alive time
  // ran out.
  void ShutDownIdle();

 private:
  struct Peer {
    Clock::time_point progress;
    bool busy = false;
    bool seen = false;
  };
  void Loop();
  void Sweep();
  // The descriptors of connections to the web port, with their peers' "address:port".
  std::vector<std::pair<int, std::string>> Connections() const;

  const int port_;
  const std::chrono::milliseconds limit_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::map<std::string, Peer> peers_;  // "address:port" of the peer
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace devserver
