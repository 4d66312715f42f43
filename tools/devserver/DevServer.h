// The whole development server: the shared state, the web server, the push access point
// and the optional proxy, started and stopped together. Used by the program and by tests,
// which start it on free ports.
#pragma once

#include <memory>
#include <string>

#include "DevConnectProxy.h"
#include "DevHttpServer.h"
#include "DevServerOptions.h"
#include "DevWorld.h"

namespace devserver {

class DevPushServer;

class DevServer {
 public:
  DevServer(DevDirectory directory, DevServerOptions options);
  ~DevServer();

  // Binds every address; false with |error| set when one cannot be bound (nothing stays
  // running then).
  bool Start(std::string& error);
  void Stop();

  DevWorld& World() { return world_; }
  int HttpPort() const;
  int PushPort() const;
  int ProxyPort() const;
  // "listening http=HOST:PORT push=HOST:PORT [proxy=HOST:PORT]"
  std::string ListeningLine() const;

 private:
  DevServerOptions options_;
  DevWorld world_;
  std::unique_ptr<DevPushServer> push_;
  std::unique_ptr<DevHttpServer> http_;
  std::unique_ptr<DevConnectProxy> proxy_;
};

}  // namespace devserver
