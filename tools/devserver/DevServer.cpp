/*
 * Starts the push access point, the web server and the optional proxy over one shared DevWorld,
 * and stops them in the reverse order. Start builds each part in turn. On any failure it puts the
 * failing part's name in front of the error and calls Stop, so nothing stays listening.
 */
#include "DevServer.h"

#include "DevPushServer.h"

namespace devserver {

DevServer::DevServer(DevDirectory directory, DevServerOptions options)
    : options_(std::move(options)), world_(std::move(directory)) {}

DevServer::~DevServer() {
  Stop();
}

bool DevServer::Start(std::string& error) {
  // The push access point starts first because the web server is handed the push host and its
  // bound port to name.
  push_ = std::make_unique<DevPushServer>(world_);
  if (!push_->Start(options_.push.host, options_.push.port, error)) {
    error = "push access point: " + error;
    Stop();
    return false;
  }
  world_.SetPushControl(push_.get());
  http_ = std::make_unique<DevHttpServer>(world_,
                                          options_.push.host + ":" + std::to_string(push_->Port()));
  if (!http_->Start(options_.http.host, options_.http.port, error)) {
    error = "web server: " + error;
    Stop();
    return false;
  }
  if (options_.proxy) {
    proxy_ = std::make_unique<DevConnectProxy>(world_);
    if (options_.proxyAuth) {
      proxy_->SetCredentials(options_.proxyUser, options_.proxyPassword);
    }
    if (!proxy_->Start(options_.proxy->host, options_.proxy->port, error)) {
      error = "proxy: " + error;
      Stop();
      return false;
    }
  }
  return true;
}

// Stops in the reverse of start order and clears the world's push control before the push server
// stops. Each member is null-checked because Stop also runs after a partial Start and from the
// destructor.
void DevServer::Stop() {
  if (proxy_) {
    proxy_->Stop();
  }
  if (http_) {
    http_->Stop();
  }
  world_.SetPushControl(nullptr);
  if (push_) {
    push_->Stop();
  }
}

int DevServer::HttpPort() const {
  return http_ ? http_->Port() : 0;
}

int DevServer::PushPort() const {
  return push_ ? push_->Port() : 0;
}

int DevServer::ProxyPort() const {
  return proxy_ ? proxy_->Port() : 0;
}

std::string DevServer::ListeningLine() const {
  std::string line = "listening http=" + options_.http.host + ":" + std::to_string(HttpPort()) +
                     " push=" + options_.push.host + ":" + std::to_string(PushPort());
  if (proxy_) {
    line += " proxy=" + options_.proxy->host + ":" + std::to_string(ProxyPort());
  }
  return line;
}

}  // namespace devserver
