// The web server side of the development server: sign-in, captcha, portraits, ticket
// renewal, log-off, reminder counts, the single-sign-on page, the update query, package
// downloads, and the control interface under /_control/ (loopback peers only).
//
// Start() binds and runs the server on a thread of its own (cpp-httplib's pool serves
// the requests); Stop() ends it, also releasing requests held by an armed stall and closing
// connections kept open for a next request. The server keeps no state of its own:
// everything lives in the shared DevWorld.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "DevWorld.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace devserver {

class DevControl;
class DevHeaderGate;

class DevHttpServer {
 public:
  // |pushAddress| ("host:port") is what sign-in answers name as the push access point.
  DevHttpServer(DevWorld& world, std::string pushAddress);
  ~DevHttpServer();

  DevHttpServer(const DevHttpServer&) = delete;
  DevHttpServer& operator=(const DevHttpServer&) = delete;

  // Binds |host|:|port| (port 0 picks a free one) and starts serving. False with
  // |error| set when the address cannot be bound.
  bool Start(const std::string& host, int port, std::string& error);
  void Stop();
  int Port() const { return port_; }
  // "http://host:port", the base of every address the server hands out.
  const std::string& BaseUrl() const { return baseUrl_; }

  static constexpr const char* kSessionCookie = "DEVSESSIONID";
  // A request's header block must arrive within this time of its connection or of the
  // connection's previous answer; slower connections are closed.
  static constexpr int kHeaderSeconds = 5;
  static constexpr int kKeepAliveSeconds = 3;
  static constexpr size_t kMaxWorkerThreads = 512;

 private:
  void Route();
  // Control-path guard, size limit, raw answers and armed faults; true when it answered.
  bool PreRoute(const httplib::Request& request, httplib::Response& response);
  void AnswerRaw(const DevRawAnswer& answer, httplib::Response& response);
  bool Stall(int milliseconds);
  std::string SessionOf(const httplib::Request& request) const;
  std::string EnsureSession(const httplib::Request& request, httplib::Response& response);

  void HandleLogin(const httplib::Request& request, httplib::Response& response);
  void HandleCaptcha(const httplib::Request& request, httplib::Response& response);
  void HandlePortrait(const httplib::Request& request, httplib::Response& response);
  void HandleNewTicket(const httplib::Request& request, httplib::Response& response);
  void HandleLogOff(const httplib::Request& request, httplib::Response& response);
  void HandleRemind(const httplib::Request& request, httplib::Response& response);
  void HandleSso(const httplib::Request& request, httplib::Response& response);
  void HandleCheckUpgrade(const httplib::Request& request, httplib::Response& response);
  void HandlePackage(const httplib::Request& request, httplib::Response& response);
  void HandlePackageRedirect(const httplib::Request& request, httplib::Response& response);
  void HandleControl(const httplib::Request& request, httplib::Response& response);

  DevWorld& world_;
  std::string pushAddress_;
  std::unique_ptr<httplib::Server> server_;
  std::unique_ptr<DevControl> control_;
  std::unique_ptr<DevHeaderGate> gate_;
  std::thread thread_;
  int port_ = 0;
  std::string baseUrl_;
  std::mutex stopLock_;
  std::condition_variable stopSignal_;
  bool stopping_ = false;
};

}  // namespace devserver
