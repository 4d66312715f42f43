/*
 * Runs the gate's sweep thread and matches the process's open sockets against the request state
 * that the serving threads report. The constructor starts Loop, which calls Sweep every 250 ms
 * until the destructor sets |stopping_|. Sweep and ShutDownIdle list connections to the web port
 * through /proc/self/fd and key them by the peer's "address:port", the same key Started and
 * Finished use under |lock_|. Connections are shut down rather than closed, so the descriptors
 * stay with the web server, whose reads then end.
 */
#include "DevHeaderGate.h"

#include <vector>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "DevLog.h"

namespace devserver {
namespace {

constexpr std::chrono::milliseconds kSweepInterval{250};

// "address:port" of the peer of |fd| when it is a TCP connection to local |port|.
std::string peerOfConnection(int fd, int port) {
  // Filters in three steps: the descriptor must be a socket, bound over IPv4 to local |port|, and
  // have a peer. The text it returns matches the key Started builds from the same address and
  // port.
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) {
    return {};
  }
  sockaddr_in local{};
  socklen_t size = sizeof(local);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0 ||
      local.sin_family != AF_INET || ntohs(local.sin_port) != port) {
    return {};
  }
  sockaddr_in peer{};
  size = sizeof(peer);
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) {
    return {};  // the listener
  }
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
  return std::string(text) + ":" + std::to_string(ntohs(peer.sin_port));
}

}  // namespace

DevHeaderGate::DevHeaderGate(int port, std::chrono::milliseconds limit)
    : port_(port), limit_(limit), thread_([this] { Loop(); }) {}

DevHeaderGate::~DevHeaderGate() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void DevHeaderGate::Started(const std::string& address, int port) {
  std::lock_guard<std::mutex> guard(lock_);
  Peer& peer = peers_[address + ":" + std::to_string(port)];
  peer.busy = true;
  peer.progress = Clock::now();
}

void DevHeaderGate::Finished(const std::string& address, int port) {
  std::lock_guard<std::mutex> guard(lock_);
  Peer& peer = peers_[address + ":" + std::to_string(port)];
  peer.busy = false;
  peer.progress = Clock::now();
}

void DevHeaderGate::Loop() {
  std::unique_lock<std::mutex> guard(lock_);
  while (!stopping_) {
    // The lock is dropped during Sweep so the descriptor scan does not hold up Started and
    // Finished; the wait ends early when the destructor notifies.
    guard.unlock();
    Sweep();
    guard.lock();
    wake_.wait_for(guard, kSweepInterval, [this] { return stopping_; });
  }
}

std::vector<std::pair<int, std::string>> DevHeaderGate::Connections() const {
  std::vector<std::pair<int, std::string>> connections;
  if (DIR* folder = opendir("/proc/self/fd")) {
    while (dirent* entry = readdir(folder)) {
      if (entry->d_name[0] == '.') {
        continue;
      }
      const int fd = std::atoi(entry->d_name);
      // opendir holds a descriptor of its own, which is skipped.
      if (fd == dirfd(folder)) {
        continue;
      }
      std::string peer = peerOfConnection(fd, port_);
      if (!peer.empty()) {
        connections.emplace_back(fd, std::move(peer));
      }
    }
    closedir(folder);
  }
  return connections;
}

void DevHeaderGate::ShutDownIdle() {
  std::vector<std::pair<int, std::string>> idle;
  {
    const std::vector<std::pair<int, std::string>> connections = Connections();
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& [fd, key] : connections) {
      auto found = peers_.find(key);
      // A connection whose peer never reached Started has no entry and counts as idle.
      if (found == peers_.end() || !found->second.busy) {
        idle.emplace_back(fd, key);
      }
    }
  }
  for (const auto& [fd, key] : idle) {
    // The descriptor is checked again after the lock is released, so one that was closed and
    // reused for another peer is left alone.
    if (peerOfConnection(fd, port_) == key) {
      shutdown(fd, SHUT_RDWR);
    }
  }
}

void DevHeaderGate::Sweep() {
  const std::vector<std::pair<int, std::string>> connections = Connections();
  const Clock::time_point now = Clock::now();
  std::vector<std::pair<int, std::string>> late;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& [key, peer] : peers_) {
      peer.seen = false;
    }
    for (const auto& [fd, key] : connections) {
      auto [it, added] = peers_.try_emplace(key);
      Peer& peer = it->second;
      if (added) {
        // A connection seen for the first time starts its clock here, so the limit runs from first
        // sighting: with a 5000 ms limit it is shut down at the first sweep more than 5 s later.
        peer.progress = now;
      }
      peer.seen = true;
      if (!peer.busy && now - peer.progress > limit_) {
        late.emplace_back(fd, key);
        peer.progress = now;  // shut down once
      }
    }
    for (auto it = peers_.begin(); it != peers_.end();) {
      // A busy peer that vanished lost its answer; it is forgotten after a while.
      const bool keep = it->second.seen ||
                        (it->second.busy && now - it->second.progress < std::chrono::minutes(10));
      // Peers that are neither seen nor busy are dropped, and this also removes the entry of a
      // connection that closed between answers.
      it = keep ? std::next(it) : peers_.erase(it);
    }
  }
  for (const auto& [fd, key] : late) {
    // The descriptor may have been closed and reused since the look above.
    if (peerOfConnection(fd, port_) == key) {
      shutdown(fd, SHUT_RDWR);
      logLine("http", key + " sent no complete request within " + std::to_string(limit_.count()) +
                          " ms, closed");
    }
  }
}

}  // namespace devserver
