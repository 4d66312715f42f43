/*
 * Serves the client-facing HTTP paths and the loopback control paths of the development server on
 * top of cpp-httplib, and keeps all simulated state in the shared DevWorld. Start installs the
 * routes, binds, builds the control handler and header gate for the resolved port, then runs the
 * library's loop on a thread of its own. Stop wakes stalled requests, stops the loop, closes idle
 * connections and joins that thread. Each request passes PreRoute, then its handler, then the
 * post-routing journal entry, and last the logger, which tells the gate the request is done.
 * Handlers check fields with requireFields and return early when it has already answered.
 */
#include "DevHttpServer.h"

#include <chrono>
#include <map>
#include <random>

#include <arpa/inet.h>
#include <httplib.h>
#include <json/reader.h>
#include <json/writer.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include "DevControl.h"
#include "DevForm.h"
#include "DevHeaderGate.h"
#include "DevHttpSupport.h"
#include "DevImages.h"
#include "DevLog.h"
#include "DevWorkerPool.h"

namespace devserver {
namespace {

// Core number of workers in the request pool; the pool may grow up to kMaxWorkerThreads (512)
// while stalled or slow requests hold workers.
constexpr size_t kWorkerThreads = 32;
// Backlog for the second listen() call in Start, which lengthens the library's shorter queue.
constexpr int kListenBacklog = 256;
// Bodies of the service's own paths are small forms; anything larger is refused unread.
constexpr size_t kMaxServiceBody = 1024 * 1024;

using Fields = DevFields;

// Builds one element of the update answer. The text is escaped with htmlEscape, so a < or & in a
// description arrives as an entity; the element name is inserted as given.
std::string xmlElement(const char* name, const std::string& text) {
  return std::string("<") + name + ">" + htmlEscape(text) + "</" + name + ">";
}

// Maps the numeric page of a single-sign-on address (rurl) to the title shown on the page. A
// number missing from the table gets the fallback title instead of an error, so a valid ticket
// with an unlisted page still yields a 200 page.
std::string pageName(int64_t page) {
  static const std::map<int64_t, std::string> kPages = {
      {1, "个人主页"},      {2, "短消息"},        {3, "回复我的"},      {11, "＠我的回复"},
      {12, "＠我的工作"},   {21, "我关注的回复"}, {22, "我关注的工作"}, {41, "我收到的赞"},
      {42, "需要我回执的"}, {62, "待审批的事项"}, {63, "待执行的指令"}, {64, "待点评的日志"},
  };
  auto it = kPages.find(page);
  return it == kPages.end() ? std::string("未知页面") : it->second;
}

// Turns structured counts into the JSON shape of the reminder answer. newMessages is a number, not
// a list: a count of 3 makes three placeholder messages with messageID 1, 2 and 3, and a count of
// zero or less leaves the array empty. Each remindInfos pair becomes an object with the type in
// value and its count in value1, in the container's iteration order.
Json::Value countsJson(const DevCounts& counts) {
  Json::Value value(Json::objectValue);
  Json::Value messages(Json::arrayValue);
  for (int i = 0; i < counts.newMessages; ++i) {
    Json::Value message(Json::objectValue);
    message["messageID"] = i + 1;
    message["fromName"] = "演示同事";
    message["content"] = "新消息 " + std::to_string(i + 1);
    messages.append(message);
  }
  // Assigning through shortMessage creates that nested object, so it is present even when the
  // array is empty.
  value["shortMessage"]["newMessages"] = messages;
  value["replyCountToMe"] = counts.replyCountToMe;
  value["feedCountAtMe"] = counts.feedCountAtMe;
  value["replyCountFollowedByMe"] = counts.replyCountFollowedByMe;
  value["feedCountFollowedByMe"] = counts.feedCountFollowedByMe;
  value["planCount"] = counts.planCount;
  value["workCount"] = counts.workCount;
  value["approveCount"] = counts.approveCount;
  value["empCountOfNotInCircle"] = counts.empCountOfNotInCircle;
  Json::Value reminders(Json::arrayValue);
  for (const auto& [type, count] : counts.remindInfos) {
    Json::Value item(Json::objectValue);
    item["value"] = type;
    item["value1"] = count;
    reminders.append(item);
  }
  value["remindInfos"] = reminders;
  return value;
}

}  // namespace

// Only stores the world and the push address; nothing is bound or started until Start.
DevHttpServer::DevHttpServer(DevWorld& world, std::string pushAddress)
    : world_(world), pushAddress_(std::move(pushAddress)) {}

// Stop also works on a server that never started, because it checks server_, gate_ and the thread
// before using them.
DevHttpServer::~DevHttpServer() {
  Stop();
}

bool DevHttpServer::Start(const std::string& host, int port, std::string& error) {
  // A fresh server object per Start. Routes and options are installed on it before binding,
  // because the handlers must exist before the loop takes requests.
  server_ = std::make_unique<httplib::Server>();
  // The library's default also sets SO_REUSEPORT, which would let a second server share
  // the port and take half of the requests; a busy port must be an error instead.
  // The library writes an answer's head and body in two writes. With Nagle's algorithm on,
  // the body then waits for the client to acknowledge the head, and a client on a kept-alive
  // connection delays that acknowledgement by about 40 ms: every answer after the first on a
  // connection would stall. A real server sends its answer without that wait, so Nagle is off
  // (accepted connections inherit the option from the listening socket).
  server_->set_tcp_nodelay(true);
  // Shared with the socket-options callback, which runs during the bind call, so that Start can
  // find the listening descriptor later; it stays -1 if the callback never ran.
  auto listener = std::make_shared<int>(-1);
  // Installing this callback replaces the library's own option setting, so only SO_REUSEADDR and
  // TCP_NODELAY are set on the socket.
  server_->set_socket_options([listener](int fd) {
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    *listener = fd;
  });
  Route();
  // Port 0 asks the library for any free port, and the port it chose becomes port_. A result of
  // zero or below means the bind failed.
  if (port == 0) {
    port_ = server_->bind_to_any_port(host);
    if (port_ <= 0) {
      error = "cannot bind " + host + " to a free port";
      return false;
    }
  } else {
    if (!server_->bind_to_port(host, port)) {
      // errno is read right after the failed bind so the message gives the system's reason, for
      // example an address already in use now that SO_REUSEPORT is not set.
      error = "cannot bind " + host + ":" + std::to_string(port) + ": " + std::strerror(errno);
      return false;
    }
    port_ = port;
  }
  // The library listens with a short queue; a burst of connections (tests, a browser)
  // would wait for the kernel's retries. Listening again only lengthens the queue.
  if (*listener >= 0) {
    listen(*listener, kListenBacklog);
  }
  baseUrl_ = "http://" + host + ":" + std::to_string(port_);
  // Control and gate need the final address and port, so they are built after binding. They must
  // still exist before the loop thread starts, because PreRoute and the logger dereference gate_
  // on every request.
  control_ = std::make_unique<DevControl>(world_, baseUrl_);
  gate_ = std::make_unique<DevHeaderGate>(port_, std::chrono::seconds(kHeaderSeconds));
  // listen_after_bind blocks until stop() is called, so it runs on thread_ and Stop joins that
  // thread.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only reaches a server whose loop runs, so Start returns once it does.
  while (!server_->is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void DevHttpServer::Stop() {
  {
    // stopping_ is set under stopLock_ so that a Stall waiting on stopSignal_ cannot miss the
    // change between checking the flag and going to sleep.
    std::lock_guard<std::mutex> guard(stopLock_);
    stopping_ = true;
  }
  stopSignal_.notify_all();
  if (server_) {
    // Stalled requests were woken above before the loop is stopped, so the workers holding them
    // can finish and the join below does not wait out their stalls.
    server_->stop();
  }
  if (gate_) {
    gate_->ShutDownIdle();
  }
  if (thread_.joinable()) {
    thread_.join();
  }
  // The gate is destroyed only after the thread has joined, because the logger of a request that
  // is still running calls it.
  gate_.reset();
}

// Holds a request for the given time unless the server is stopping. wait_for with a predicate
// returns the predicate's value, so the result is true when the full time passed and false when
// Stop woke it. A spurious wake-up does not end the wait early.
bool DevHttpServer::Stall(int milliseconds) {
  std::unique_lock<std::mutex> guard(stopLock_);
  return !stopSignal_.wait_for(guard, std::chrono::milliseconds(milliseconds),
                               [this] { return stopping_; });
}

// Finds the session cookie in all Cookie headers. Each header is split at ';', leading spaces are
// dropped from each pair, and the first pair that starts with DEVSESSIONID= wins. For "a=1;
// DEVSESSIONID=7F" the result is "7F". With no such pair or no Cookie header the result is empty.
std::string DevHttpServer::SessionOf(const httplib::Request& request) const {
  const std::string prefix = std::string(kSessionCookie) + "=";
  for (size_t i = 0; i < request.get_header_value_count("Cookie"); ++i) {
    const std::string cookies = request.get_header_value("Cookie", i);
    size_t start = 0;
    while (start < cookies.size()) {
      size_t end = cookies.find(';', start);
      if (end == std::string::npos) {
        end = cookies.size();
      }
      std::string pair = cookies.substr(start, end - start);
      pair.erase(0, pair.find_first_not_of(' '));
      // rfind at position 0 is a prefix test, so a cookie whose name merely ends in the session
      // name, such as XDEVSESSIONID, does not match.
      if (pair.rfind(prefix, 0) == 0) {
        return pair.substr(prefix.size());
      }
      start = end + 1;
    }
  }
  return {};
}

// Reuses the request's session when the world accepts it and otherwise gets a new id from the
// world. The cookie is sent only when a session was created, so a known client gets no Set-Cookie.
std::string DevHttpServer::EnsureSession(const httplib::Request& request,
                                         httplib::Response& response) {
  bool created = false;
  const std::string id = world_.EnsureSession(SessionOf(request), created);
  if (created) {
    response.set_header("Set-Cookie",
                        std::string(kSessionCookie) + "=" + id + "; Path=/; HttpOnly");
  }
  return id;
}

void DevHttpServer::Route() {
  httplib::Server& server = *server_;
  // Stalled and slow requests hold a worker each; the pool grows past its core so that
  // the control interface and the other paths keep answering meanwhile.
  server.new_task_queue = [] { return new DevWorkerPool(kWorkerThreads, kMaxWorkerThreads); };
  // A connection serves at most 100 requests and is closed after kKeepAliveSeconds of idleness.
  server.set_keep_alive_max_count(100);
  server.set_keep_alive_timeout(kKeepAliveSeconds);
  // A Base64 package of 64 MiB in its JSON.
  server.set_payload_max_length(DevControl::kMaxPackageBytes / 3 * 4 + 1024 * 1024);
  // Returning Handled skips routing, so the handlers below never see requests answered in
  // PreRoute. The journal and the logger still run for those requests.
  server.set_pre_routing_handler(
      [this](const httplib::Request& request, httplib::Response& response) {
        return PreRoute(request, response) ? httplib::Server::HandlerResponse::Handled
                                           : httplib::Server::HandlerResponse::Unhandled;
      });

  // Runs after the answer is written. The size is taken from Content-Length when one is set,
  // because answers from a content provider have an empty body. The note set while handling the
  // request is appended.
  server.set_logger([this](const httplib::Request& request, const httplib::Response& response) {
    const bool control = request.path.rfind("/_control/", 0) == 0;
    logLine(control ? "control" : "http",
            request.remote_addr + " " + request.method + " " + maskPasswords(request.target) +
                " -> " + std::to_string(response.status) + " " +
                (response.has_header("Content-Length") ? response.get_header_value("Content-Length")
                                                       : std::to_string(response.body.size())) +
                "B" + (requestNote().empty() ? std::string() : " " + requestNote()));
    // Pairs with the Started call in PreRoute for the same peer address and port.
    gate_->Finished(request.remote_addr, request.remote_port);
  });

  // Recorded before the answer is written, so that a client that has its answer finds
  // its request in the journal. A refused body was never read, so nothing of it is kept.
  server.set_post_routing_handler(
      [this](const httplib::Request& request, httplib::Response& response) {
        // Control requests stay out of the journal, so reading the journal does not add to it.
        if (request.path.rfind("/_control/", 0) == 0) {
          return;
        }
        Json::Value entry(Json::objectValue);
        entry["method"] = request.method;
        entry["path"] = request.path;
        entry["query"] = toJson(queryOf(request));
        entry["form"] = toJson(formOf(request));
        entry["status"] = response.status;
        // SessionOf reads only the request's cookie, so a request that created its session is
        // journalled with an empty session.
        entry["session"] = SessionOf(request);
        if (!requestNote().empty()) {
          entry["note"] = requestNote();
        }
        world_.Record("http", entry);
      });

  // Adapts a member-function pointer to the handler type the library takes, capturing this.
  auto bind = [this](void (DevHttpServer::*handler)(const httplib::Request&, httplib::Response&)) {
    return [this, handler](const httplib::Request& request, httplib::Response& response) {
      (this->*handler)(request, response);
    };
  };
  server.Post("/P/Authorize/Login", bind(&DevHttpServer::HandleLogin));
  server.Get("/Account/GetCodeImg", bind(&DevHttpServer::HandleCaptcha));
  // The captured tail after /P/DF/Get/ is the file name passed to the world, for example
  // face_22.jpg.
  server.Get("/P/DF/Get/(.+)", bind(&DevHttpServer::HandlePortrait));
  server.Get("/P/Authorize/GetNewTicket", bind(&DevHttpServer::HandleNewTicket));
  server.Get("/P/Authorize/LogOff", bind(&DevHttpServer::HandleLogOff));
  server.Get("/P/GlobalInfo/GetRemindGlobalInfo", bind(&DevHttpServer::HandleRemind));
  server.Get("/Sso/RedirectUrl", bind(&DevHttpServer::HandleSso));
  // The path has a lower-case p. Matching is case-sensitive, so /P/Authorize/CheckUpgrade gets
  // 404.
  server.Get("/p/Authorize/CheckUpgrade", bind(&DevHttpServer::HandleCheckUpgrade));
  // Package names allow only letters, digits, dot, underscore and dash, so a name with a slash
  // cannot reach FindPackage.
  server.Get("/packages/redirect/([A-Za-z0-9._-]+)", bind(&DevHttpServer::HandlePackageRedirect));
  server.Get("/packages/([A-Za-z0-9._-]+)", bind(&DevHttpServer::HandlePackage));
  // Both methods reach the control handler, which decides for each action which method it accepts.
  server.Get("/_control/(.*)", bind(&DevHttpServer::HandleControl));
  server.Post("/_control/(.*)", bind(&DevHttpServer::HandleControl));
}

bool DevHttpServer::PreRoute(const httplib::Request& request, httplib::Response& response) {
  // Reset first, because every later stage and the logger read the note of this request.
  requestNote().clear();
  // Every request, including control requests and requests answered here, is reported to the gate
  // before any early return.
  gate_->Started(request.remote_addr, request.remote_port);
  if (request.path.rfind("/_control/", 0) == 0) {
    // Control paths are only checked for a loopback peer. They skip the body limit, raw answers
    // and faults, so none of these can be armed against the control interface itself.
    if (!isLoopback(request.remote_addr)) {
      controlError(response, 403, "the control interface answers loopback peers only");
      return true;
    }
    return false;
  }
  const std::string length = request.get_header_value("Content-Length");
  int64_t declared = 0;
  // A Content-Length that is not a number, is negative or exceeds 1 MiB is refused before the body
  // is read; an absent header passes. Connection: close is needed because the unread body would
  // otherwise be read as the next request on the connection.
  if (!length.empty() && (!parseInt(length, declared) || declared < 0 ||
                          static_cast<uint64_t>(declared) > kMaxServiceBody)) {
    response.status = 413;
    response.set_header("Connection", "close");
    response.set_content("the body is larger than the service takes\n", "text/plain");
    requestNote() = "body of " + length + " bytes refused";
    return true;
  }
  // An armed raw answer takes precedence over an armed fault for the same path.
  if (std::optional<DevRawAnswer> answer = world_.TakeAnswer(request.path)) {
    AnswerRaw(*answer, response);
    return true;
  }
  const std::optional<DevFault> fault = world_.TakeFault(request.path);
  if (!fault) {
    return false;
  }
  requestNote() = "fault";
  // The stall is served first. When Stop ends it early, the request gets 503 instead of its normal
  // answer.
  if (fault->stallMs > 0 && !Stall(fault->stallMs)) {
    response.status = 503;
    return true;
  }
  // With a status, the request is answered with an empty body. With a stall only, it falls through
  // to the normal handler after the wait.
  if (fault->status != 0) {
    response.status = fault->status;
    response.set_content("", "text/plain");
    return true;
  }
  return false;
}

// Sends an armed raw answer, whole or cut short. sendable caps truncateAt at the body size, so a
// truncateAt beyond the body means no cut.
void DevHttpServer::AnswerRaw(const DevRawAnswer& answer, httplib::Response& response) {
  response.status = answer.status;
  const size_t sendable = std::min(answer.truncateAt, answer.body.size());
  requestNote() = "raw answer" + (sendable < answer.body.size()
                                      ? ", cut after " + std::to_string(sendable) + " bytes"
                                      : std::string());
  if (sendable == answer.body.size()) {
    response.set_content(answer.body, answer.contentType.c_str());
    return;
  }
  // The body is copied into a shared string because the provider runs after this function returns
  // and answer is only a reference. The full size is announced: a 10-byte body with truncateAt 4
  // declares Content-Length 10, writes bytes 0 to 3, then returns false on the call at offset 4.
  auto bytes = std::make_shared<std::string>(answer.body);
  response.set_content_provider(
      bytes->size(), answer.contentType.c_str(),
      [bytes, sendable](size_t offset, size_t length, httplib::DataSink& sink) {
        if (offset >= sendable) {
          return false;  // drops the connection short of the announced length
        }
        return sink.write(bytes->data() + offset, std::min(length, sendable - offset));
      });
}

void DevHttpServer::HandleLogin(const httplib::Request& request, httplib::Response& response) {
  const Fields form = formOf(request);
  // _vn comes from the query and the rest from the form. kPresent accepts an empty value, deviceID
  // must not be empty, and the numbers must parse. imgCode is not required here.
  if (!requireFields(queryOf(request), {{"_vn", DevFieldRule::kNumber}}, "query", response) ||
      !requireFields(form,
                     {{"enterprise", DevFieldRule::kPresent},
                      {"account", DevFieldRule::kPresent},
                      {"password", DevFieldRule::kPresent},
                      {"versionNumber", DevFieldRule::kNumber},
                      {"deviceID", DevFieldRule::kNotEmpty}},
                     "form", response)) {
    return;
  }
  // The session is created, and its cookie set, only after the fields pass, so a malformed request
  // creates no session.
  const std::string session = EnsureSession(request, response);
  // Kept as an optional, so an absent captcha stays distinct from an empty one.
  const std::optional<std::string> captcha = field(form, "imgCode");
  const DevSignInResult result =
      world_.SignIn(session, fieldOr(form, "enterprise"), fieldOr(form, "account"),
                    fieldOr(form, "password"), captcha, fieldOr(form, "deviceID"));
  Json::Value body(Json::objectValue);
  // An empty code means success. Any other code goes out as message, with a null value.
  if (!result.code.empty()) {
    body["success"] = false;
    body["message"] = result.code;
    body["value"] = Json::Value(Json::nullValue);
    requestNote() = "refused " + result.code;
  } else {
    Json::Value value(Json::objectValue);
    value["employeeID"] = result.user.employeeID;
    value["name"] = result.user.name;
    value["fullName"] = result.user.fullName;
    value["enterpriseName"] = result.enterpriseName;
    value["ticket"] = result.ticket.ticket;
    value["ticketID"] = result.ticket.ticketID;
    value["aesKey"] = result.ticket.aesKey;
    value["profileImage"] = result.user.profileImage;
    // An access-point list set through the world replaces the address given to the constructor.
    value["nypIPs"] = world_.AccessPoints().value_or(pushAddress_);
    // The lifetime travels with the session data, once.
    value["expireDurationOfSeconds"] = result.ticket.lifetime;
    body["success"] = true;
    body["message"] = "";
    body["value"] = value;
    requestNote() =
        "signed in " + DevWorld::UserKey(result.user) + " ticket " + result.ticket.ticketID;
  }
  answerJson(response, body);
}

void DevHttpServer::HandleCaptcha(const httplib::Request& request, httplib::Response& response) {
  if (!requireFields(queryOf(request),
                     {{"enterprise", DevFieldRule::kPresent},
                      {"account", DevFieldRule::kPresent},
                      {"_", DevFieldRule::kNumber}},
                     "query", response)) {
    return;
  }
  const std::string session = EnsureSession(request, response);
  // The code is bound to the session. A client without a cookie gets a session here along with its
  // image.
  const std::string code = world_.IssueCaptcha(session);
  // A fresh seed per request, so each image of a code is drawn differently.
  std::random_device seed;
  response.set_header("Cache-Control", "no-cache");
  response.set_content(encodePng(renderCaptcha(code, seed())), "image/png");
  requestNote() = "captcha for session " + session;
}

void DevHttpServer::HandlePortrait(const httplib::Request& request, httplib::Response& response) {
  const std::optional<std::string> image = world_.Portrait(request.matches[1].str());
  if (!image) {
    response.status = 404;
    response.set_content("no such file", "text/plain");
    return;
  }
  // Portraits can be replaced with any bytes through the control interface, so the type is taken
  // from the leading bytes and not from the requested name.
  const char* type = image->rfind("\xFF\xD8\xFF", 0) == 0 ? "image/jpeg"
                     : image->rfind("\x89PNG", 0) == 0    ? "image/png"
                                                          : "application/octet-stream";
  response.set_content(*image, type);
}

void DevHttpServer::HandleNewTicket(const httplib::Request& request, httplib::Response& response) {
  const Fields query = queryOf(request);
  if (!requireFields(query,
                     {{"deviceID", DevFieldRule::kNotEmpty},
                      {"oldtid", DevFieldRule::kNotEmpty},
                      {"oldticket", DevFieldRule::kNotEmpty},
                      {"_vn", DevFieldRule::kNumber}},
                     "query", response)) {
    return;
  }
  // Renewal uses the existing cookie session and never creates one, so a client without the
  // ticket's cookie is refused.
  const DevRenewResult result = world_.Renew(SessionOf(request), fieldOr(query, "deviceID"),
                                             fieldOr(query, "oldtid"), fieldOr(query, "oldticket"));
  Json::Value body(Json::objectValue);
  body["success"] = result.ok;
  if (result.ok) {
    body["message"] = "";
    // The new ticket travels as value, value1, value2 and value3: ticket, ticket id, key and
    // lifetime in seconds.
    body["value"]["value"] = result.ticket.ticket;
    body["value"]["value1"] = result.ticket.ticketID;
    body["value"]["value2"] = result.ticket.aesKey;
    body["value"]["value3"] = result.ticket.lifetime;
    requestNote() = "renewed to " + result.ticket.ticketID;
  } else {
    body["message"] = result.reason;
    body["value"] = Json::Value(Json::nullValue);
    requestNote() = "refused: " + result.reason;
  }
  answerJson(response, body);
}

void DevHttpServer::HandleLogOff(const httplib::Request& request, httplib::Response& response) {
  if (!requireFields(queryOf(request), {{"_vn", DevFieldRule::kNumber}}, "query", response)) {
    return;
  }
  // success is true whether or not a live ticket was ended; only the note differs.
  const bool signedIn = world_.LogOff(SessionOf(request));
  Json::Value body(Json::objectValue);
  body["success"] = true;
  body["message"] = "";
  requestNote() = signedIn ? "ticket ended" : "no live ticket";
  answerJson(response, body);
}

void DevHttpServer::HandleRemind(const httplib::Request& request, httplib::Response& response) {
  if (!requireFields(queryOf(request),
                     {{"feedID", DevFieldRule::kNumber}, {"_vn", DevFieldRule::kNumber}}, "query",
                     response)) {
    return;
  }
  const DevRemindResult result = world_.Remind(SessionOf(request));
  Json::Value body(Json::objectValue);
  body["success"] = true;
  body["isAuthorized"] = result.authorized;
  body["message"] = "";
  // An unauthorized session gets a null value. Otherwise raw JSON set through control is sent
  // verbatim, and the structured counts are converted only when no raw JSON is set.
  body["value"] = !result.authorized         ? Json::Value(Json::nullValue)
                  : result.rawValue.isNull() ? countsJson(result.counts)
                                             : result.rawValue;
  requestNote() = result.authorized ? "authorized" : "not authorized";
  answerJson(response, body);
}

void DevHttpServer::HandleSso(const httplib::Request& request, httplib::Response& response) {
  const Fields query = queryOf(request);
  if (!requireFields(query,
                     {{"ea", DevFieldRule::kNotEmpty},
                      {"ei", DevFieldRule::kNumber},
                      {"sou", DevFieldRule::kNumber},
                      {"rurl", DevFieldRule::kNumber},
                      {"dev", DevFieldRule::kNotEmpty},
                      {"tid", DevFieldRule::kNotEmpty},
                      {"ticket", DevFieldRule::kNotEmpty}},
                     "query", response)) {
    return;
  }
  int64_t employeeID = 0;
  int64_t page = 0;
  DevUser user;
  // ei and rurl were already checked as numbers, but they are parsed again here to get their
  // values. The employee id is narrowed to int32 for CheckSso, which fills user on success.
  const bool ok = parseInt(fieldOr(query, "ei"), employeeID) &&
                  parseInt(fieldOr(query, "rurl"), page) &&
                  world_.CheckSso(fieldOr(query, "ea"), static_cast<int32_t>(employeeID),
                                  fieldOr(query, "tid"), fieldOr(query, "ticket"), user);
  std::string html = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>";
  // Any failure, including a ticket that does not match, gives 403 with a fixed page. Malformed
  // fields already got their answer from requireFields.
  if (!ok) {
    html +=
        "登录已失效</title></head><body><h1>登录已失效</h1>"
        "<p>The ticket in this address is not valid.</p></body></html>\n";
    response.status = 403;
    requestNote() = "ticket refused";
  } else {
    const std::string name = pageName(page);
    // Every text that comes from the query or the user is escaped before it goes into the page.
    html += htmlEscape(name) + "</title></head><body><h1>" + htmlEscape(name) + "</h1><p>page " +
            std::to_string(page) + " for " + htmlEscape(user.fullName) + " (" +
            htmlEscape(DevWorld::UserKey(user)) + "), device " + htmlEscape(fieldOr(query, "dev")) +
            "</p></body></html>\n";
    requestNote() = "page " + std::to_string(page);
  }
  response.set_content(html, "text/html; charset=utf-8");
}

void DevHttpServer::HandleCheckUpgrade(const httplib::Request& request,
                                       httplib::Response& response) {
  if (!requireFields(queryOf(request), {{"versionNumber", DevFieldRule::kNumber}}, "query",
                     response)) {
    return;
  }
  const DevUpdate update = world_.CurrentUpdate();
  // Without a package name the offer has an empty packageUrl. Otherwise redirect picks the path
  // that answers 302 pointing at the plain one.
  const std::string packageUrl =
      update.packageName.empty()
          ? std::string()
          : baseUrl_ + (update.redirect ? "/packages/redirect/" : "/packages/") +
                update.packageName;
  std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<root>";
  xml += xmlElement("updateVersionNumber", std::to_string(update.versionNumber));
  xml += xmlElement("updateVersion", update.version);
  xml += xmlElement("description", update.description);
  xml += xmlElement("packageUrl", packageUrl);
  xml += xmlElement("trigger", update.trigger);
  xml += xmlElement("packageType", update.packageType);
  xml += xmlElement("method", update.method);
  xml += xmlElement("packageMd5", update.packageMd5);
  xml += "</root>\n";
  // The note records the version the client reported and the version offered.
  requestNote() = "asked by " + fieldOr(queryOf(request), "versionNumber") + ", offers " +
                  std::to_string(update.versionNumber);
  response.set_content(xml, "text/xml; charset=utf-8");
}

void DevHttpServer::HandlePackage(const httplib::Request& request, httplib::Response& response) {
  const std::optional<DevUpdate> update = world_.FindPackage(request.matches[1].str());
  if (!update) {
    response.status = 404;
    response.set_content("no such package", "text/plain");
    return;
  }
  // Copied into a shared string so that both providers, which run after the handler returns, own
  // the bytes.
  auto bytes = std::make_shared<std::string>(update->package);
  const size_t sendable = std::min(update->truncateAt, bytes->size());
  requestNote() =
      sendable < bytes->size() ? "cut after " + std::to_string(sendable) + " bytes" : "";
  // Chunked answers carry no Content-Length. Pieces are at most 64 KiB. When the whole package has
  // gone out the sink is closed normally; a cut package ends with false, so the terminating chunk
  // is never sent.
  if (update->chunked) {
    requestNote() += requestNote().empty() ? "chunked" : ", chunked";
    response.set_chunked_content_provider(
        "application/octet-stream", [bytes, sendable](size_t offset, httplib::DataSink& sink) {
          if (offset >= sendable) {
            if (sendable == bytes->size()) {
              sink.done();
              return true;
            }
            return false;  // ends the stream without its last chunk
          }
          const size_t piece = std::min(sendable - offset, size_t{65536});
          return sink.write(bytes->data() + offset, piece);
        });
    return;
  }
  // The non-chunked answer announces the whole size. For a 300000-byte package cut at 100000, the
  // client is told 300000, receives 100000 bytes in pieces of at most 64 KiB, and then the
  // connection drops.
  response.set_content_provider(
      bytes->size(), "application/octet-stream",
      [bytes, sendable](size_t offset, size_t length, httplib::DataSink& sink) {
        if (offset >= sendable) {
          return false;  // drops the connection short of the announced length
        }
        const size_t piece = std::min({length, sendable - offset, size_t{65536}});
        return sink.write(bytes->data() + offset, piece);
      });
}

void DevHttpServer::HandlePackageRedirect(const httplib::Request& request,
                                          httplib::Response& response) {
  // The redirect is given only for a package the world knows. Its target is the plain path under
  // the same base address.
  const std::string name = request.matches[1].str();
  if (!world_.FindPackage(name)) {
    response.status = 404;
    response.set_content("no such package", "text/plain");
    return;
  }
  response.set_redirect(baseUrl_ + "/packages/" + name, 302);
  requestNote() = "redirected";
}

void DevHttpServer::HandleControl(const httplib::Request& request, httplib::Response& response) {
  // The captured action is everything after /_control/, for example captcha for /_control/captcha;
  // the query stays in request.
  control_->Handle(request.matches[1].str(), request, response);
}

}  // namespace devserver
