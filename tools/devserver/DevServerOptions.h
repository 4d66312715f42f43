// The command line of quillon-devserver.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace devserver {

struct DevEndpoint {
  std::string host;  // dotted IPv4 loopback address
  int port = 0;      // 0: any free port
  std::string Text() const { return host + ":" + std::to_string(port); }
};

struct DevServerOptions {
  DevEndpoint http{"127.0.0.1", 18080};
  DevEndpoint push{"127.0.0.1", 18081};
  std::optional<DevEndpoint> proxy;
  std::string proxyUser;
  std::string proxyPassword;
  bool proxyAuth = false;
  std::string dataFile;
  bool quiet = false;
  bool help = false;
};

// Parses the arguments after the program name. Returns nothing and sets |error| for an
// unknown option, a missing value or an address that is not loopback.
std::optional<DevServerOptions> parseOptions(const std::vector<std::string>& arguments,
                                             std::string& error);

// "HOST:PORT" with a loopback host ("localhost" reads as 127.0.0.1) and a port 0 to 65535.
std::optional<DevEndpoint> parseEndpoint(const std::string& text, std::string& error);

std::string helpText();

}  // namespace devserver
