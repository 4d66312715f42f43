#include "DevHttpServer.h"

#include <chrono>
#include <map>
#include <random>

#include <arpa/inet.h>
#include <httplib.h>
#include <json/reader.h>
#include <json/writer.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include "DevForm.h"
#include "DevImages.h"
#include "DevLog.h"

namespace devserver {
namespace {

constexpr size_t kMaxPackageBytes = 64 * 1024 * 1024;
constexpr int kMaxStallMs = 10 * 60 * 1000;
constexpr size_t kWorkerThreads = 32;

// A note the handler leaves for the request's log line (the logger runs on the same
// thread right after the handler).
thread_local std::string tlsNote;

using Fields = DevFields;

Fields queryOf(const httplib::Request& request) {
  const size_t mark = request.target.find('?');
  return mark == std::string::npos ? Fields() : parseFields(request.target.substr(mark + 1));
}

Fields formOf(const httplib::Request& request) {
  const std::string type = request.get_header_value("Content-Type");
  if (type.rfind("application/x-www-form-urlencoded", 0) != 0) {
    return {};
  }
  return parseFields(request.body);
}

std::optional<std::string> field(const Fields& fields, const std::string& key) {
  auto it = fields.find(key);
  if (it == fields.end()) {
    return std::nullopt;
  }
  return it->second;
}

std::string fieldOr(const Fields& fields, const std::string& key) {
  return field(fields, key).value_or(std::string());
}

Json::Value toJson(const Fields& fields) {
  Json::Value out(Json::objectValue);
  for (const auto& [key, value] : fields) {
    out[key] = value;
  }
  return out;
}

std::string writeJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

bool readJson(const std::string& text, Json::Value& out, std::string& error) {
  Json::CharReaderBuilder builder;
  builder["stackLimit"] = 100;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (text.empty()) {
    out = Json::Value(Json::objectValue);
    return true;
  }
  if (!reader->parse(text.data(), text.data() + text.size(), &out, &error)) {
    error = "the body is not JSON: " + oneLine(error);
    return false;
  }
  if (!out.isObject()) {
    error = "the body must be a JSON object";
    return false;
  }
  return true;
}

void answerJson(httplib::Response& response, const Json::Value& value, int status = 200) {
  response.status = status;
  response.set_content(writeJson(value), "application/json; charset=utf-8");
}

void controlError(httplib::Response& response, int status, const std::string& message) {
  Json::Value body(Json::objectValue);
  body["error"] = message;
  answerJson(response, body, status);
}

std::string htmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string xmlElement(const char* name, const std::string& text) {
  return std::string("<") + name + ">" + htmlEscape(text) + "</" + name + ">";
}

bool isLoopback(const std::string& address) {
  in_addr v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) {
      return true;
    }
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

bool parseInt(const std::string& text, int64_t& out) {
  if (text.empty() || text.size() > 19) {
    return false;
  }
  char* end = nullptr;
  out = std::strtoll(text.c_str(), &end, 10);
  return *end == '\0';
}

bool decodeBase64(const std::string& text, std::string& out) {
  EVP_ENCODE_CTX* context = EVP_ENCODE_CTX_new();
  if (context == nullptr) {
    return false;
  }
  EVP_DecodeInit(context);
  out.assign(text.size() / 4 * 3 + 3, '\0');
  int written = 0;
  int last = 0;
  const bool ok =
      EVP_DecodeUpdate(context, reinterpret_cast<unsigned char*>(out.data()), &written,
                       reinterpret_cast<const unsigned char*>(text.data()),
                       static_cast<int>(text.size())) >= 0 &&
      EVP_DecodeFinal(context, reinterpret_cast<unsigned char*>(out.data()) + written, &last) == 1;
  EVP_ENCODE_CTX_free(context);
  out.resize(ok ? static_cast<size_t>(written + last) : 0);
  return ok;
}

std::string pageName(int64_t page) {
  static const std::map<int64_t, std::string> kPages = {
      {1, "个人主页"},      {2, "短消息"},        {3, "回复我的"},      {11, "＠我的回复"},
      {12, "＠我的工作"},   {21, "我关注的回复"}, {22, "我关注的工作"}, {41, "我收到的赞"},
      {42, "需要我回执的"}, {62, "待审批的事项"}, {63, "待执行的指令"}, {64, "待点评的日志"},
  };
  auto it = kPages.find(page);
  return it == kPages.end() ? std::string("未知页面") : it->second;
}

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

DevHttpServer::DevHttpServer(DevWorld& world, std::string pushAddress)
    : world_(world), pushAddress_(std::move(pushAddress)) {}

DevHttpServer::~DevHttpServer() {
  Stop();
}

bool DevHttpServer::Start(const std::string& host, int port, std::string& error) {
  server_ = std::make_unique<httplib::Server>();
  // The library's default also sets SO_REUSEPORT, which would let a second server share
  // the port and take half of the requests; a busy port must be an error instead.
  server_->set_socket_options([](int fd) {
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  });
  Route();
  if (port == 0) {
    port_ = server_->bind_to_any_port(host);
    if (port_ <= 0) {
      error = "cannot bind " + host + " to a free port";
      return false;
    }
  } else {
    if (!server_->bind_to_port(host, port)) {
      error = "cannot bind " + host + ":" + std::to_string(port) + ": " + std::strerror(errno);
      return false;
    }
    port_ = port;
  }
  baseUrl_ = "http://" + host + ":" + std::to_string(port_);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only reaches a server whose loop runs, so Start returns once it does.
  while (!server_->is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void DevHttpServer::Stop() {
  {
    std::lock_guard<std::mutex> guard(stopLock_);
    stopping_ = true;
  }
  stopSignal_.notify_all();
  if (server_) {
    server_->stop();
  }
  if (thread_.joinable()) {
    thread_.join();
  }
}

bool DevHttpServer::Stall(int milliseconds) {
  std::unique_lock<std::mutex> guard(stopLock_);
  return !stopSignal_.wait_for(guard, std::chrono::milliseconds(milliseconds),
                               [this] { return stopping_; });
}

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
      if (pair.rfind(prefix, 0) == 0) {
        return pair.substr(prefix.size());
      }
      start = end + 1;
    }
  }
  return {};
}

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
  // Stalled requests hold a worker each; enough workers keep the control interface and
  // the other paths answering meanwhile.
  server.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
  server.set_keep_alive_max_count(100);
  server.set_payload_max_length(kMaxPackageBytes * 2);

  server.set_pre_routing_handler(
      [this](const httplib::Request& request, httplib::Response& response) {
        tlsNote.clear();
        if (request.path.rfind("/_control/", 0) == 0) {
          if (!isLoopback(request.remote_addr)) {
            controlError(response, 403, "the control interface answers loopback peers only");
            return httplib::Server::HandlerResponse::Handled;
          }
          return httplib::Server::HandlerResponse::Unhandled;
        }
        const std::optional<DevFault> fault = world_.TakeFault(request.path);
        if (!fault) {
          return httplib::Server::HandlerResponse::Unhandled;
        }
        tlsNote = "fault";
        if (fault->stallMs > 0 && !Stall(fault->stallMs)) {
          response.status = 503;
          return httplib::Server::HandlerResponse::Handled;
        }
        if (fault->status != 0) {
          response.status = fault->status;
          response.set_content("", "text/plain");
          return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
      });

  server.set_logger([](const httplib::Request& request, const httplib::Response& response) {
    const bool control = request.path.rfind("/_control/", 0) == 0;
    logLine(control ? "control" : "http",
            request.remote_addr + " " + request.method + " " + request.target + " -> " +
                std::to_string(response.status) + " " +
                (response.has_header("Content-Length") ? response.get_header_value("Content-Length")
                                                       : std::to_string(response.body.size())) +
                "B" + (tlsNote.empty() ? std::string() : " " + tlsNote));
  });

  // Recorded before the answer is written, so that a client that has its answer finds
  // its request in the journal.
  server.set_post_routing_handler(
      [this](const httplib::Request& request, httplib::Response& response) {
        if (request.path.rfind("/_control/", 0) == 0) {
          return;
        }
        Json::Value entry(Json::objectValue);
        entry["method"] = request.method;
        entry["path"] = request.path;
        entry["query"] = toJson(queryOf(request));
        entry["form"] = toJson(formOf(request));
        entry["status"] = response.status;
        entry["session"] = SessionOf(request);
        world_.Record("http", entry);
      });

  auto bind = [this](void (DevHttpServer::*handler)(const httplib::Request&, httplib::Response&)) {
    return [this, handler](const httplib::Request& request, httplib::Response& response) {
      (this->*handler)(request, response);
    };
  };
  server.Post("/P/Authorize/Login", bind(&DevHttpServer::HandleLogin));
  server.Get("/Account/GetCodeImg", bind(&DevHttpServer::HandleCaptcha));
  server.Get("/P/DF/Get/(.+)", bind(&DevHttpServer::HandlePortrait));
  server.Get("/P/Authorize/GetNewTicket", bind(&DevHttpServer::HandleNewTicket));
  server.Get("/P/Authorize/LogOff", bind(&DevHttpServer::HandleLogOff));
  server.Get("/P/GlobalInfo/GetRemindGlobalInfo", bind(&DevHttpServer::HandleRemind));
  server.Get("/Sso/RedirectUrl", bind(&DevHttpServer::HandleSso));
  server.Get("/p/Authorize/CheckUpgrade", bind(&DevHttpServer::HandleCheckUpgrade));
  server.Get("/packages/([A-Za-z0-9._-]+)", bind(&DevHttpServer::HandlePackage));
  server.Get("/_control/(.*)", bind(&DevHttpServer::HandleControl));
  server.Post("/_control/(.*)", bind(&DevHttpServer::HandleControl));
}

void DevHttpServer::HandleLogin(const httplib::Request& request, httplib::Response& response) {
  const std::string session = EnsureSession(request, response);
  const Fields form = formOf(request);
  const std::optional<std::string> captcha = field(form, "imgCode");
  const DevSignInResult result =
      world_.SignIn(session, fieldOr(form, "enterprise"), fieldOr(form, "account"),
                    fieldOr(form, "password"), captcha);
  Json::Value body(Json::objectValue);
  if (!result.code.empty()) {
    body["success"] = false;
    body["message"] = result.code;
    body["value"] = Json::Value(Json::nullValue);
    tlsNote = "refused " + result.code;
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
    value["nypIPs"] = pushAddress_;
    // The lifetime is given beside the session data and inside it, so that a reader of
    // either place finds it.
    value["expireDurationOfSeconds"] = result.ticket.lifetime;
    body["success"] = true;
    body["message"] = "";
    body["expireDurationOfSeconds"] = result.ticket.lifetime;
    body["value"] = value;
    tlsNote = "signed in " + DevWorld::UserKey(result.user) + " ticket " + result.ticket.ticketID;
  }
  answerJson(response, body);
}

void DevHttpServer::HandleCaptcha(const httplib::Request& request, httplib::Response& response) {
  const std::string session = EnsureSession(request, response);
  const std::string code = world_.IssueCaptcha(session);
  std::random_device seed;
  response.set_header("Cache-Control", "no-cache");
  response.set_content(encodePng(renderCaptcha(code, seed())), "image/png");
  tlsNote = "captcha for session " + session;
}

void DevHttpServer::HandlePortrait(const httplib::Request& request, httplib::Response& response) {
  const std::optional<std::string> image = world_.Portrait(request.matches[1].str());
  if (!image) {
    response.status = 404;
    response.set_content("no such file", "text/plain");
    return;
  }
  const bool png = image->rfind("\x89PNG", 0) == 0;
  response.set_content(*image, png ? "image/png" : "image/jpeg");
}

void DevHttpServer::HandleNewTicket(const httplib::Request& request, httplib::Response& response) {
  const Fields query = queryOf(request);
  const DevRenewResult result =
      world_.Renew(SessionOf(request), fieldOr(query, "oldtid"), fieldOr(query, "oldticket"));
  Json::Value body(Json::objectValue);
  body["success"] = result.ok;
  if (result.ok) {
    body["message"] = "";
    body["value"]["value"] = result.ticket.ticket;
    body["value"]["value1"] = result.ticket.ticketID;
    body["value"]["value2"] = result.ticket.aesKey;
    body["value"]["value3"] = result.ticket.lifetime;
    tlsNote = "renewed to " + result.ticket.ticketID;
  } else {
    body["message"] = result.reason;
    body["value"] = Json::Value(Json::nullValue);
    tlsNote = "refused: " + result.reason;
  }
  answerJson(response, body);
}

void DevHttpServer::HandleLogOff(const httplib::Request& request, httplib::Response& response) {
  const bool signedIn = world_.LogOff(SessionOf(request));
  Json::Value body(Json::objectValue);
  body["success"] = true;
  body["message"] = "";
  tlsNote = signedIn ? "ticket ended" : "no live ticket";
  answerJson(response, body);
}

void DevHttpServer::HandleRemind(const httplib::Request& request, httplib::Response& response) {
  const DevRemindResult result = world_.Remind(SessionOf(request));
  Json::Value body(Json::objectValue);
  body["success"] = true;
  body["isAuthorized"] = result.authorized;
  body["message"] = "";
  body["value"] = result.authorized ? countsJson(result.counts) : Json::Value(Json::nullValue);
  tlsNote = result.authorized ? "authorized" : "not authorized";
  answerJson(response, body);
}

void DevHttpServer::HandleSso(const httplib::Request& request, httplib::Response& response) {
  const Fields query = queryOf(request);
  int64_t employeeID = 0;
  int64_t page = 0;
  DevUser user;
  const bool ok = parseInt(fieldOr(query, "ei"), employeeID) &&
                  parseInt(fieldOr(query, "rurl"), page) &&
                  world_.CheckSso(fieldOr(query, "ea"), static_cast<int32_t>(employeeID),
                                  fieldOr(query, "tid"), fieldOr(query, "ticket"), user);
  std::string html = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>";
  if (!ok) {
    html +=
        "登录已失效</title></head><body><h1>登录已失效</h1>"
        "<p>The ticket in this address is not valid.</p></body></html>\n";
    response.status = 403;
    tlsNote = "ticket refused";
  } else {
    const std::string name = pageName(page);
    html += htmlEscape(name) + "</title></head><body><h1>" + htmlEscape(name) + "</h1><p>page " +
            std::to_string(page) + " for " + htmlEscape(user.fullName) + " (" +
            htmlEscape(DevWorld::UserKey(user)) + "), device " + htmlEscape(fieldOr(query, "dev")) +
            "</p></body></html>\n";
    tlsNote = "page " + std::to_string(page);
  }
  response.set_content(html, "text/html; charset=utf-8");
}

void DevHttpServer::HandleCheckUpgrade(const httplib::Request& request,
                                       httplib::Response& response) {
  const DevUpdate update = world_.CurrentUpdate();
  const std::string packageUrl =
      update.packageName.empty() ? std::string() : baseUrl_ + "/packages/" + update.packageName;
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
  tlsNote = "asked by " + fieldOr(queryOf(request), "versionNumber") + ", offers " +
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
  auto bytes = std::make_shared<std::string>(update->package);
  const size_t sendable = std::min(update->truncateAt, bytes->size());
  tlsNote = sendable < bytes->size() ? "cut after " + std::to_string(sendable) + " bytes" : "";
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

void DevHttpServer::HandleControl(const httplib::Request& request, httplib::Response& response) {
  const std::string action = request.matches[1].str();
  Json::Value body;
  std::string error;
  if (request.method == "POST" && !readJson(request.body, body, error)) {
    controlError(response, 400, error);
    return;
  }
  auto text = [&](const char* key) {
    return body[key].isString() ? body[key].asString() : std::string();
  };
  auto count = [&](const char* key, int fallback) -> std::optional<int> {
    const Json::Value& value = body[key];
    if (value.isNull()) {
      return fallback;
    }
    if (!value.isInt() || value.asInt() < 0 || value.asInt() > 1000000) {
      error = std::string("\"") + key + "\" must be a whole number from 0 to 1000000";
      return std::nullopt;
    }
    return value.asInt();
  };
  auto requirePost = [&] {
    if (request.method != "POST") {
      controlError(response, 405, "use POST for /_control/" + action);
      return false;
    }
    return true;
  };
  Json::Value answer(Json::objectValue);
  answer["ok"] = true;

  if (action == "received") {
    int64_t since = 0;
    const std::string sinceText = fieldOr(queryOf(request), "since");
    if (!sinceText.empty() && (!parseInt(sinceText, since) || since < 0)) {
      controlError(response, 400, "\"since\" must be a sequence number");
      return;
    }
    answerJson(response, world_.Received(static_cast<uint64_t>(since)));
    return;
  }
  if (action == "captcha" && request.method == "GET") {
    const std::string session = fieldOr(queryOf(request), "session");
    if (!world_.HasSession(session)) {
      controlError(response, 404, "no session \"" + session + "\"");
      return;
    }
    answer["code"] = world_.PendingCaptcha(session);
    answerJson(response, answer);
    return;
  }
  if (!requirePost()) {
    return;
  }
  if (action == "received/clear") {
    world_.ClearReceived();
  } else if (action == "reset") {
    world_.ClearFaults();
  } else if (action == "counts") {
    const std::string event = body.isMember("event") ? text("event") : "ChangeRemind";
    if (!body["counts"].isObject()) {
      controlError(response, 400, "\"counts\" must be an object of count fields");
      return;
    }
    if (!world_.SetCounts(text("enterprise"), text("account"), body["counts"], error)) {
      controlError(response, error.rfind("no user", 0) == 0 ? 404 : 400, error);
      return;
    }
    answer["notified"] =
        event.empty()
            ? 0
            : world_.Notify(toLowerAscii(text("account")) + "@" + toLowerAscii(text("enterprise")),
                            0x03, event);
  } else if (action == "push") {
    const std::optional<int> type = count("type", 0x03);
    if (!type || *type > 0x7F || *type == 0) {
      controlError(response, 400,
                   error.empty() ? "\"type\" must be a request type 1 to 127" : error);
      return;
    }
    std::string key;
    if (!text("account").empty()) {
      key = toLowerAscii(text("account")) + "@" + toLowerAscii(text("enterprise"));
    }
    const int notified = world_.Notify(key, static_cast<uint8_t>(*type),
                                       body.isMember("event") ? text("event") : "ChangeRemind");
    if (notified < 0) {
      controlError(response, 503, "the push access point is not running");
      return;
    }
    answer["notified"] = notified;
  } else if (action == "push/drop") {
    const int dropped = world_.DropPushConnections();
    if (dropped < 0) {
      controlError(response, 503, "the push access point is not running");
      return;
    }
    answer["dropped"] = dropped;
  } else if (action == "push/refuse-signon" || action == "push/ignore") {
    const std::optional<int> n = count("count", 1);
    if (!n) {
      controlError(response, 400, error);
      return;
    }
    if (action == "push/ignore") {
      world_.IgnorePushRequests(*n);
    } else {
      world_.RefusePushSignOn(*n);
    }
  } else if (action == "fail") {
    const std::string path = text("path");
    const std::optional<int> n = count("count", 1);
    const std::optional<int> status = count("status", 0);
    const std::optional<int> stall = count("stallMs", 0);
    if (!n || !status || !stall) {
      controlError(response, 400, error);
      return;
    }
    if (path.empty() || path.front() != '/' || path.rfind("/_control/", 0) == 0) {
      controlError(response, 400, "\"path\" must be a service path such as /P/Authorize/Login");
      return;
    }
    if ((*status != 0 && (*status < 100 || *status > 599)) || *stall > kMaxStallMs ||
        (*status == 0 && *stall == 0)) {
      controlError(response, 400,
                   "give \"status\" (100 to 599) or \"stallMs\" (up to 600000), or both");
      return;
    }
    world_.ArmFault(path, DevFault{*status, *stall}, std::max(*n, 1));
  } else if (action == "tickets") {
    const std::optional<int> refuse = count("refuseRenewals", -1);
    const std::optional<int> lifetime = count("lifetime", -1);
    const std::optional<int> advance = count("advanceSeconds", -1);
    if (!refuse || !lifetime || !advance) {
      controlError(response, 400, error);
      return;
    }
    if (*lifetime == 0) {
      controlError(response, 400, "\"lifetime\" must be at least 1 second");
      return;
    }
    if (*refuse >= 0) {
      world_.RefuseRenewals(*refuse);
    }
    if (*lifetime > 0) {
      world_.SetTicketLifetime(static_cast<uint32_t>(*lifetime));
    }
    if (*advance > 0) {
      world_.AdvanceClock(std::chrono::seconds(*advance));
    }
    if (body["expire"].asBool()) {
      answer["expired"] = world_.ExpireTickets();
    }
  } else if (action == "captcha") {
    if (!body["required"].isBool()) {
      controlError(response, 400, "\"required\" must be true or false");
      return;
    }
    world_.SetCaptchaRequired(body["required"].asBool());
  } else if (action == "answer-code") {
    if (body["code"].isNull()) {
      world_.ClearForcedCode();
    } else {
      const std::string code = text("code");
      const std::optional<int> n = count("count", 1);
      if (!n || code.empty() || code.size() > 16) {
        controlError(response, 400,
                     error.empty() ? "\"code\" must be an answer code such as \"003\"" : error);
        return;
      }
      world_.SetForcedCode(code, *n);
    }
  } else if (action == "update") {
    DevUpdate update;
    const Json::Value& number = body["versionNumber"];
    if (!number.isInt()) {
      controlError(response, 400, "\"versionNumber\" must be a number (0 withdraws the update)");
      return;
    }
    update.versionNumber = number.asInt();
    update.version = text("version");
    update.description = text("description");
    update.method = text("method");
    update.trigger = text("trigger");
    update.packageType = body.isMember("packageType") ? text("packageType") : "Exe";
    if (body["package"].isString()) {
      if (!decodeBase64(text("package"), update.package)) {
        controlError(response, 400, "\"package\" must be Base64");
        return;
      }
    } else if (body["packageText"].isString()) {
      update.package = text("packageText");
    } else if (body["packageSize"].isUInt()) {
      if (body["packageSize"].asUInt() > kMaxPackageBytes) {
        controlError(response, 400, "packages are at most 64 MiB");
        return;
      }
      std::mt19937 random(update.versionNumber);
      update.package.resize(body["packageSize"].asUInt());
      for (char& c : update.package) {
        c = static_cast<char>(random() & 0xFF);
      }
    }
    if (update.package.size() > kMaxPackageBytes) {
      controlError(response, 400, "packages are at most 64 MiB");
      return;
    }
    const Json::Value& truncate = body["truncateAt"];
    if (truncate.isUInt()) {
      update.truncateAt = truncate.asUInt();
    }
    update.packageMd5 = body["md5"].isString() ? text("md5") : md5Hex(update.package);
    if (update.versionNumber != 0) {
      update.packageName = body["packageName"].isString()
                               ? text("packageName")
                               : "QuillonSetup-" + std::to_string(update.versionNumber) + ".bin";
      const bool safe = !update.packageName.empty() && update.packageName.size() <= 100 &&
                        update.packageName.find_first_not_of(
                            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-") ==
                            std::string::npos;
      if (!safe) {
        controlError(response, 400, "\"packageName\" may hold only letters, digits, '.', '_', '-'");
        return;
      }
      answer["packageUrl"] = baseUrl_ + "/packages/" + update.packageName;
    }
    answer["packageMd5"] = update.packageMd5;
    answer["size"] = Json::UInt64(update.package.size());
    world_.PublishUpdate(std::move(update));
  } else {
    controlError(response, 404, "no control action \"" + action + "\"");
    return;
  }
  tlsNote = action;
  answerJson(response, answer);
}

}  // namespace devserver
