#include "DevPushServer.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "DevLog.h"
#include "DevSocket.h"
#include "KesString.h"
#include "ZimMessage.h"
#include "ZimProtocol.h"
#include "ZimStreamReader.h"

namespace devserver {
namespace {

// A refused sign-on step or an unknown request.
constexpr uint8_t kTypeRefused = 0x81;
// The name part of the keys of the server's own requests, so that they never meet the
// keys of the client's requests.
constexpr const char16_t* kServerKeyName = u"srv";
constexpr size_t kMaxConnections = 1024;

std::string toUtf8(const kes::KesString& text) {
  const kes::KesBuffer bytes = text.UTF8Buffer(true);
  return std::string(bytes.GetCharBuffer(), bytes.Size());
}

kes::KesString fromUtf8(const std::string& text) {
  kes::KesString out;
  out.FromUTF8(text.data(), static_cast<int>(text.size()));
  return out;
}

std::string bodyText(const kes::ZimMessage& message, size_t index) {
  if (index >= message.Bodies().size() || !message.Bodies()[index]->IsText()) {
    return {};
  }
  return toUtf8(message.Bodies()[index]->GetString());
}

}  // namespace

struct DevPushServer::Connection {
  uint64_t id = 0;
  int fd = -1;
  std::string peer;
  std::unique_ptr<kes::ZimStreamReader> reader;
  std::string outgoing;
  bool closing = false;
  // Sign-on.
  std::string identity;
  std::string n1;
  std::string n2;
  std::string userKey;  // set once signed on
  int64_t sequence = 0;
  std::map<std::string, std::string> awaiting;  // key of a server request -> event
};

DevPushServer::DevPushServer(DevWorld& world) : world_(world) {}

DevPushServer::~DevPushServer() {
  Stop();
}

bool DevPushServer::Start(const std::string& host, int port, std::string& error) {
  if (pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  listener_ = listenTcp(host, port, error);
  if (listener_ < 0) {
    return false;
  }
  port_ = port;
  thread_ = std::thread([this] { Loop(); });
  return true;
}

void DevPushServer::Stop() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  Wake();
  if (thread_.joinable()) {
    thread_.join();
  }
  for (auto& connection : connections_) {
    close(connection->fd);
  }
  connections_.clear();
  for (int* fd : {&listener_, &wakePipe_[0], &wakePipe_[1]}) {
    if (*fd >= 0) {
      close(*fd);
      *fd = -1;
    }
  }
}

void DevPushServer::Wake() {
  if (wakePipe_[1] >= 0) {
    const char wake = 1;
    [[maybe_unused]] ssize_t ignored = write(wakePipe_[1], &wake, 1);
  }
}

int DevPushServer::Notify(const std::string& userKey, uint8_t type, const std::string& event) {
  int reached = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& connection : connections_) {
      if (connection->closing || connection->userKey.empty() ||
          (!userKey.empty() && connection->userKey != userKey)) {
        continue;
      }
      auto request = kes::ZimRequest::Create(type, ++connection->sequence);
      if (!request->AddTextHeader(kes::kZimKeyName, kServerKeyName) ||
          !request->AddTextHeader(kes::kZimKeyEvent, fromUtf8(event))) {
        continue;  // an event name longer than a header holds
      }
      connection->awaiting[toUtf8(request->GetKey())] = event;
      SendLocked(*connection, *request);
      ++reached;
    }
  }
  Wake();
  return reached;
}

int DevPushServer::DropAll() {
  int dropped = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& connection : connections_) {
      if (!connection->closing) {
        connection->closing = true;
        ++dropped;
      }
    }
  }
  Wake();
  return dropped;
}

void DevPushServer::Loop() {
  std::vector<pollfd> fds;
  while (true) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (stopping_) {
        return;
      }
      // Connections marked for closing leave here, on the thread that polls them.
      for (auto it = connections_.begin(); it != connections_.end();) {
        if ((*it)->closing) {
          logLine("push", "#" + std::to_string((*it)->id) + " closed");
          shutdown((*it)->fd, SHUT_RDWR);
          close((*it)->fd);
          it = connections_.erase(it);
        } else {
          ++it;
        }
      }
      fds.assign({{listener_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}});
      for (auto& connection : connections_) {
        fds.push_back({connection->fd,
                       static_cast<short>(POLLIN | (connection->outgoing.empty() ? 0 : POLLOUT)),
                       0});
      }
    }
    if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
      logLine("push", std::string("poll failed: ") + std::strerror(errno));
      return;
    }
    std::lock_guard<std::mutex> guard(lock_);
    if (fds[1].revents != 0) {
      char drain[64];
      while (read(wakePipe_[0], drain, sizeof(drain)) > 0) {
      }
    }
    // The connections of this round are the first fds.size() - 2 entries: only this
    // thread adds or removes connections.
    for (size_t i = 2; i < fds.size(); ++i) {
      Connection& connection = *connections_[i - 2];
      if (connection.closing) {
        continue;
      }
      if (fds[i].revents & POLLOUT) {
        FlushLocked(connection);
      }
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        ReceiveLocked(connection);
      }
    }
    if (fds[0].revents & POLLIN) {
      AcceptLocked();
    }
  }
}

void DevPushServer::AcceptLocked() {
  const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) {
    return;
  }
  if (connections_.size() >= kMaxConnections) {
    logLine("push", "too many connections, one refused");
    close(fd);
    return;
  }
  auto connection = std::make_unique<Connection>();
  connection->id = nextConnection_++;
  connection->fd = fd;
  connection->peer = peerName(fd);
  connection->reader = std::make_unique<kes::ZimStreamReader>();
  logLine("push", "#" + std::to_string(connection->id) + " connected from " + connection->peer);
  connections_.push_back(std::move(connection));
}

void DevPushServer::ReceiveLocked(Connection& connection) {
  char buffer[65536];
  const ssize_t got = recv(connection.fd, buffer, sizeof(buffer), 0);
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
    return;
  }
  if (got <= 0) {
    logLine("push", "#" + std::to_string(connection.id) + " peer closed");
    connection.closing = true;
    return;
  }
  std::vector<std::shared_ptr<kes::ZimMessage>> messages;
  if (!connection.reader->Append(buffer, static_cast<size_t>(got), messages)) {
    logLine("push", "#" + std::to_string(connection.id) + " invalid stream (" +
                        connection.reader->GetError() + "), dropped");
    connection.closing = true;
    return;
  }
  for (const auto& message : messages) {
    HandleLocked(connection, *message);
    if (connection.closing) {
      return;
    }
  }
}

void DevPushServer::HandleLocked(Connection& connection, const kes::ZimMessage& message) {
  if (message.IsResponse()) {
    const std::string key = toUtf8(message.GetKey());
    auto awaited = connection.awaiting.find(key);
    std::string note;
    if (awaited == connection.awaiting.end()) {
      note = "unexpected response";
    } else {
      note = message.Type() == kes::kZimTypeAccepted ? "accepted " + awaited->second
                                                     : "not accepted " + awaited->second;
      connection.awaiting.erase(awaited);
    }
    RecordLocked(connection, "in", message, note);
    return;
  }
  RecordLocked(connection, "in", message, "");
  if (world_.TakePushIgnore()) {
    logLine("push", "#" + std::to_string(connection.id) + " leaves the request unanswered");
    return;
  }
  uint8_t answerType = kTypeRefused;
  std::string n2;
  std::string note;
  switch (message.Type()) {
    case kes::kZimTypeSignOnFirst: {
      connection.identity = toUtf8(message.FindHeaderString(kes::kZimKeyUser));
      connection.n1 = bodyText(message, 0);
      connection.n2.clear();
      connection.userKey.clear();
      if (!world_.FindByIdentity(connection.identity)) {
        note = "unknown identity";
      } else if (connection.n1.empty()) {
        note = "no n1";
      } else {
        connection.n2 = randomHex(16);
        n2 = connection.n2;
        answerType = kes::kZimTypeAccepted;
      }
      break;
    }
    case kes::kZimTypeSignOnSecond: {
      const std::string identity = toUtf8(message.FindHeaderString(kes::kZimKeyUser));
      std::string reason;
      if (connection.n2.empty() || identity != connection.identity) {
        note = "step 2 without step 1";
      } else if (world_.TakePushSignOnRefusal()) {
        note = "refused by control";
      } else if (!world_.CheckProof(identity, bodyText(message, 1), connection.n1, connection.n2,
                                    bodyText(message, 2), reason)) {
        note = reason;
      } else {
        const std::optional<DevUser> user = world_.FindByIdentity(identity);
        connection.userKey = user ? DevWorld::UserKey(*user) : std::string();
        answerType = kes::kZimTypeAccepted;
        note = "signed on " + connection.userKey;
      }
      // A proof answers one n2.
      connection.n2.clear();
      break;
    }
    case kes::kZimTypeKeepAlive:
      answerType = connection.userKey.empty() ? kTypeRefused : kes::kZimTypeAccepted;
      break;
    case kes::kZimTypeSignOff:
      answerType = kes::kZimTypeAccepted;
      note = connection.userKey.empty() ? "" : "signed off " + connection.userKey;
      connection.userKey.clear();
      break;
    default:
      note = "unknown request type";
      break;
  }
  auto response = kes::ZimResponse::Create(answerType, message);
  if (!n2.empty() && !response->AddTextBody(fromUtf8(n2))) {
    return;
  }
  if (!note.empty()) {
    logLine("push", "#" + std::to_string(connection.id) + " " + note);
  }
  SendLocked(connection, *response);
}

void DevPushServer::SendLocked(Connection& connection, const kes::ZimMessage& message) {
  const kes::KesBuffer bytes = message.Serialize();
  if (connection.outgoing.size() + bytes.Size() > kMaxOutgoing) {
    logLine("push", "#" + std::to_string(connection.id) + " does not read, dropped");
    connection.closing = true;
    return;
  }
  RecordLocked(connection, "out", message, "");
  connection.outgoing.append(bytes.GetCharBuffer(), bytes.Size());
  FlushLocked(connection);
}

void DevPushServer::FlushLocked(Connection& connection) {
  while (!connection.outgoing.empty()) {
    const ssize_t sent =
        send(connection.fd, connection.outgoing.data(), connection.outgoing.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) {
      continue;
    }
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;  // the loop polls for POLLOUT while bytes wait
    }
    if (sent <= 0) {
      connection.closing = true;
      return;
    }
    connection.outgoing.erase(0, static_cast<size_t>(sent));
  }
}

void DevPushServer::RecordLocked(const Connection& connection,
                                 const char* direction,
                                 const kes::ZimMessage& message,
                                 const std::string& note) {
  const std::string text = toUtf8(message.Describe());
  logLine("push", "#" + std::to_string(connection.id) + " " + direction + " " + text +
                      (note.empty() ? "" : " [" + note + "]"));
  Json::Value entry(Json::objectValue);
  entry["connection"] = Json::UInt64(connection.id);
  entry["direction"] = direction;
  entry["type"] = message.Type();
  entry["response"] = message.IsResponse();
  entry["key"] = toUtf8(message.GetKey());
  entry["user"] = connection.userKey;
  Json::Value headers(Json::arrayValue);
  for (const auto& header : message.Headers()) {
    Json::Value item(Json::objectValue);
    item["key"] = header->Key();
    if (header->IsText()) {
      item["text"] = toUtf8(header->GetString());
    } else {
      item["number"] = Json::Int64(header->GetInt64());
    }
    headers.append(item);
  }
  entry["headers"] = headers;
  Json::Value bodies(Json::arrayValue);
  for (const auto& body : message.Bodies()) {
    bodies.append(body->IsText() ? toUtf8(body->GetString()) : std::string());
  }
  entry["bodies"] = bodies;
  entry["note"] = note;
  entry["text"] = text;
  world_.Record("push", entry);
}

}  // namespace devserver
