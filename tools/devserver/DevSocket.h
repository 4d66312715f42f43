// Small POSIX socket helpers shared by the push access point and the proxy.
#pragma once

#include <string>

namespace devserver {

// A listening IPv4 TCP socket on |host|:|port| (port 0: any free port, written back).
// -1 with |error| set on failure.
int listenTcp(const std::string& host, int& port, std::string& error);

// A connected IPv4 TCP socket, or -1.
int connectTcp(const std::string& host, int port);

// Writes all of |data|; false when the peer is gone.
bool sendAll(int fd, const char* data, size_t size);

// "address:port" of the socket's peer.
std::string peerName(int fd);

}  // namespace devserver
