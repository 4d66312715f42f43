/*
 * Runs a push server whose Loop thread alone accepts, polls, reads and closes Zim connections,
 * answering the two-step sign-on, keep-alive and sign-off requests. Other threads call Notify,
 * DropAll, SendRaw and AddListener. These change shared state under lock_ and write to the wake
 * pipe, so a blocked poll returns and sees the change. Every message in or out goes through
 * RecordLocked into the log and the world's record; methods named Locked expect lock_ to be held.
 */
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

// Empty when body |index| is missing or not text, so callers can test for empty.
std::string bodyText(const kes::ZimMessage& message, size_t index) {
  if (index >= message.Bodies().size() || !message.Bodies()[index]->IsText()) {
    return {};
  }
  return message.Bodies()[index]->GetString().ToUtf8();
}

// Only exactly |digits| characters of 0-9 and A-F pass; lower case fails.
bool isUpperHex(const std::string& text, size_t digits) {
  return text.size() == digits && text.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

// High nibble first: the bytes 0x1F 0xA0 give "1FA0".
std::string hexOf(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace

// n2 is non-empty only between a successful step 1 and the next step 2. userKey stays empty until
// step 2 succeeds, which is what Notify and keep-alive test. sequence numbers the server's own
// requests, and awaiting holds their keys until the client answers.
struct DevPushServer::Connection {
  uint64_t id = 0;
  int fd = -1;
  bool silent = false;  // accepted by a silent listener: reads, never answers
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

// The spare /dev/null descriptor is held back for AcceptLocked to free when descriptors run out.
bool DevPushServer::Start(const std::string& host, int port, std::string& error) {
  if (pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  const int fd = listenTcp(host, port, error);
  if (fd < 0) {
    return false;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  host_ = host;
  listeners_.push_back({fd, DevListenerMode::kServe});
  spareFd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
  port_ = port;
  thread_ = std::thread([this] { Loop(); });
  return true;
}

// Loop sees stopping_ after the wake and returns before the join. Descriptors are reset to -1 so a
// second call, as from the destructor, closes nothing twice.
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
  for (Listener& listener : listeners_) {
    close(listener.fd);
  }
  listeners_.clear();
  for (int* fd : {&spareFd_, &wakePipe_[0], &wakePipe_[1]}) {
    if (*fd >= 0) {
      close(*fd);
      *fd = -1;
    }
  }
}

// One byte makes Loop's poll return; if a full pipe refuses it, the unread bytes already wake the
// loop.
void DevPushServer::Wake() {
  if (wakePipe_[1] >= 0) {
    const char wake = 1;
    [[maybe_unused]] ssize_t ignored = write(wakePipe_[1], &wake, 1);
  }
}

// An empty |userKey| means every signed-on connection. Each request gets the connection's next
// sequence number, and its key goes into awaiting so HandleLocked can match the reply; the count
// is of requests queued.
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
          !request->AddTextHeader(kes::kZimKeyEvent, kes::KesString::FromUtf8(event))) {
        continue;  // an event name longer than a header holds
      }
      connection->awaiting[request->GetKey().ToUtf8()] = event;
      SendLocked(*connection, *request);
      ++reached;
    }
  }
  Wake();
  return reached;
}

// Only marks connections, which Loop closes on its next round; those already closing are not
// counted.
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

// Pieces go to scheduled_: with splits {3, 7} and 10 bytes they are [0,3), [3,7) and [7,10), due
// at now, now + gap and now + 2 x gap. Unlike Notify, an empty |userKey| also reaches connections
// that have not signed on.
int DevPushServer::SendRaw(const std::string& userKey,
                           const std::string& bytes,
                           const std::vector<size_t>& splits,
                           int gapMs) {
  int reached = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    const auto now = std::chrono::steady_clock::now();
    for (auto& connection : connections_) {
      if (connection->closing || (!userKey.empty() && connection->userKey != userKey)) {
        continue;
      }
      size_t from = 0;
      for (size_t i = 0; i <= splits.size(); ++i) {
        const size_t to = i < splits.size() ? splits[i] : bytes.size();
        scheduled_.push_back({connection->id, bytes.substr(from, to - from),
                              now + std::chrono::milliseconds(gapMs) * i});
        from = to;
      }
      logLine("push", "#" + std::to_string(connection->id) + " out raw " + hexOf(bytes) + " in " +
                          std::to_string(splits.size() + 1) + " piece(s)");
      Json::Value entry(Json::objectValue);
      entry["connection"] = Json::UInt64(connection->id);
      entry["direction"] = "out";
      entry["raw"] = hexOf(bytes);
      entry["user"] = connection->userKey;
      world_.Record("push", entry);
      ++reached;
    }
  }
  Wake();
  return reached;
}

// The returned address uses the port listenTcp leaves in |port|. A kRefuse listener is closed at
// once so connects there fail; other modes join the poll list after the wake.
std::string DevPushServer::AddListener(DevListenerMode mode, std::string& error) {
  int port = 0;
  const int fd = listenTcp(host_, port, error);
  if (fd < 0) {
    return {};
  }
  const std::string address = host_ + ":" + std::to_string(port);
  if (mode == DevListenerMode::kRefuse) {
    // Nothing listens on the port any more: a connect is refused.
    close(fd);
    return address;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  {
    std::lock_guard<std::mutex> guard(lock_);
    listeners_.push_back({fd, mode});
  }
  Wake();
  return address;
}

DevPushServer::Connection* DevPushServer::FindLocked(uint64_t id) {
  for (auto& connection : connections_) {
    if (connection->id == id) {
      return connection->closing ? nullptr : connection.get();
    }
  }
  return nullptr;
}

// -1 when nothing is scheduled, 0 when a piece is overdue. The +1 rounds the truncated
// milliseconds up so poll does not wake just early and spin: 2.5 ms left gives 2 + 1 = 3.
int DevPushServer::NextDueLocked() const {
  if (scheduled_.empty()) {
    return -1;
  }
  auto due = scheduled_.front().due;
  for (const Scheduled& item : scheduled_) {
    due = std::min(due, item.due);
  }
  const auto wait =
      std::chrono::duration_cast<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<int64_t>(wait.count() + 1, 0));
}

// Pieces for closed or unknown connections are dropped; pieces not yet due stay queued.
void DevPushServer::SendDueLocked() {
  const auto now = std::chrono::steady_clock::now();
  std::vector<Scheduled> later;
  // In order of scheduling, so that the pieces of one connection keep their order.
  for (Scheduled& item : scheduled_) {
    if (item.due > now) {
      later.push_back(std::move(item));
      continue;
    }
    Connection* connection = FindLocked(item.connection);
    if (connection != nullptr) {
      connection->outgoing += item.bytes;
      FlushLocked(*connection);
    }
  }
  scheduled_ = std::move(later);
}

// Each round starts under the lock: stop if asked, send due pieces, close marked connections, and
// build the poll list. The list is the wake pipe, the listeners unless paused, then the
// connections, with POLLOUT asked only where bytes wait. The timeout is the earlier of the pause's
// end and the next scheduled piece. poll runs unlocked so other threads can queue work, and
// accepting comes last so new sockets are not matched against this round's entries.
void DevPushServer::Loop() {
  std::vector<pollfd> fds;
  while (true) {
    size_t listeners = 0;
    int timeout = -1;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (stopping_) {
        return;
      }
      SendDueLocked();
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
      fds.assign({{wakePipe_[0], POLLIN, 0}});
      // While descriptors ran out the listeners rest for a moment instead of waking the
      // loop again and again.
      const auto now = std::chrono::steady_clock::now();
      if (now >= acceptPausedUntil_) {
        listeners = listeners_.size();
        for (const Listener& listener : listeners_) {
          fds.push_back({listener.fd, POLLIN, 0});
        }
      } else {
        timeout = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(acceptPausedUntil_ - now)
                .count() +
            1);
      }
      for (auto& connection : connections_) {
        fds.push_back({connection->fd,
                       static_cast<short>(POLLIN | (connection->outgoing.empty() ? 0 : POLLOUT)),
                       0});
      }
      const int due = NextDueLocked();
      if (due >= 0 && (timeout < 0 || due < timeout)) {
        timeout = due;
      }
    }
    // EINTR starts another round; any other failure ends the thread.
    if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
      logLine("push", std::string("poll failed: ") + std::strerror(errno));
      return;
    }
    std::lock_guard<std::mutex> guard(lock_);
    if (fds[0].revents != 0) {
      char drain[64];
      // Drained fully, so several wakes cost a single round.
      while (read(wakePipe_[0], drain, sizeof(drain)) > 0) {
      }
    }
    // The connections of this round follow the listeners: only this thread adds or
    // removes connections, and listeners are only appended.
    const size_t first = 1 + listeners;
    for (size_t i = first; i < fds.size(); ++i) {
      Connection& connection = *connections_[i - first];
      if (connection.closing) {
        continue;
      }
      // Output is flushed before reading; replies that ReceiveLocked produces are sent at once by
      // SendLocked.
      if (fds[i].revents & POLLOUT) {
        FlushLocked(connection);
      }
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        ReceiveLocked(connection);
      }
    }
    for (size_t i = 0; i < listeners; ++i) {
      if (fds[1 + i].revents & POLLIN) {
        AcceptLocked(listeners_[i]);
      }
    }
  }
}

void DevPushServer::AcceptLocked(const Listener& listener) {
  // On EMFILE or ENFILE the pending connection would keep the listener readable every round; other
  // errors wait for the next round.
  const int fd = accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) {
    if (errno != EMFILE && errno != ENFILE) {
      return;
    }
    if (!outOfDescriptors_) {
      logLine("push", "out of file descriptors: new connections are closed at once");
      outOfDescriptors_ = true;
    }
    // The spare descriptor makes room to take the waiting connection off the queue and
    // close it; without one the listeners pause instead.
    if (spareFd_ >= 0) {
      close(spareFd_);
      const int waiting = accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (waiting >= 0) {
        close(waiting);
      }
      // If this reopen fails, spareFd_ stays -1 and later shortages only pause the listeners.
      spareFd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    acceptPausedUntil_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    return;
  }
  if (outOfDescriptors_) {
    logLine("push", "file descriptors available again");
    outOfDescriptors_ = false;
  }
  // kClose accepts and closes at once; kSilent keeps the connection but never answers.
  if (listener.mode == DevListenerMode::kClose) {
    logLine("push", "connection on a closing listener, closed");
    close(fd);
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
  connection->silent = listener.mode == DevListenerMode::kSilent;
  connection->peer = peerName(fd);
  connection->reader = std::make_unique<kes::ZimStreamReader>();
  logLine("push", "#" + std::to_string(connection->id) + " connected from " + connection->peer +
                      (connection->silent ? " (silent listener)" : ""));
  connections_.push_back(std::move(connection));
}

// One recv of up to 64 KiB per event. Zero, or an error other than EAGAIN or EINTR, marks the
// connection closing. A silent connection discards what it reads. Otherwise the reader yields zero
// or more whole messages, and a framing error drops the connection.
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
  if (connection.silent) {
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
    // Once a handler has closed the connection, the rest of the batch is ignored.
    if (connection.closing) {
      return;
    }
  }
}

// A response's key is looked up in awaiting and erased when found, so a second response to the
// same request counts as unexpected. A request is recorded first and may be left unanswered or
// delayed once by control. Otherwise it is answered with its own key, and unknown types get
// kTypeRefused.
void DevPushServer::HandleLocked(Connection& connection, const kes::ZimMessage& message) {
  if (message.IsResponse()) {
    const std::string key = message.GetKey().ToUtf8();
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
    case kes::kZimTypeSignOnFirst:
      answerType = SignOnFirstLocked(connection, message, n2, note);
      break;
    case kes::kZimTypeSignOnSecond:
      answerType = SignOnSecondLocked(connection, message, note);
      break;
    case kes::kZimTypeKeepAlive:
      answerType = connection.userKey.empty() ? kTypeRefused : kes::kZimTypeAccepted;
      break;
    // Always accepted; clearing userKey stops Notify from reaching this connection.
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
  if (!n2.empty() && !response->AddTextBody(kes::KesString::FromUtf8(n2))) {
    return;
  }
  if (!note.empty()) {
    logLine("push", "#" + std::to_string(connection.id) + " " + note);
  }
  // A delayed response bypasses SendLocked: SendDueLocked appends it when due, without the
  // kMaxOutgoing check.
  if (const int delay = world_.TakePushDelay(); delay > 0) {
    RecordLocked(connection, "out", *response,
                 (note.empty() ? "" : note + ", ") + "delayed " + std::to_string(delay) + " ms");
    const kes::KesBuffer bytes = response->Serialize();
    scheduled_.push_back({connection.id, std::string(bytes.GetCharBuffer(), bytes.Size()),
                          std::chrono::steady_clock::now() + std::chrono::milliseconds(delay)});
    return;
  }
  SendLocked(connection, *response, note);
}

// Clears all sign-on state first, so starting step 1 again also signs a connection off. It needs a
// known identity and an n1 of 32 upper-case hex digits, and control may refuse. On success a new
// n2 from randomHex(16) is kept and returned through |n2|.
uint8_t DevPushServer::SignOnFirstLocked(Connection& connection,
                                         const kes::ZimMessage& message,
                                         std::string& n2,
                                         std::string& note) {
  connection.identity = message.FindHeaderString(kes::kZimKeyUser).ToUtf8();
  connection.n1 = bodyText(message, 0);
  connection.n2.clear();
  connection.userKey.clear();
  if (!world_.FindByIdentity(connection.identity)) {
    note = "unknown identity";
  } else if (!isUpperHex(connection.n1, 32)) {
    note = "n1 is not 32 upper-case hexadecimal digits";
  } else if (world_.TakePushSignOnRefusal(1)) {
    note = "step 1 refused by control";
  } else {
    connection.n2 = randomHex(16);
    n2 = connection.n2;
    return kes::kZimTypeAccepted;
  }
  return kTypeRefused;
}

// n2 is cleared before any check, so each n2 allows one step 2 whatever the outcome. Body 0 must
// be present and non-empty but is not otherwise read here; CheckProof gets body 1, n1, n2 and body
// 2.
uint8_t DevPushServer::SignOnSecondLocked(Connection& connection,
                                          const kes::ZimMessage& message,
                                          std::string& note) {
  const std::string identity = message.FindHeaderString(kes::kZimKeyUser).ToUtf8();
  const std::string expectedN2 = connection.n2;
  // A proof answers one n2.
  connection.n2.clear();
  std::string reason;
  if (expectedN2.empty() || identity != connection.identity) {
    note = "step 2 without step 1";
  } else if (message.Bodies().size() != 3 || bodyText(message, 0).empty() ||
             bodyText(message, 1).empty() || bodyText(message, 2).empty()) {
    note = "step 2 needs the device id, the ticket id and the proof";
  } else if (world_.TakePushSignOnRefusal(2)) {
    note = "refused by control";
  } else if (!world_.CheckProof(identity, bodyText(message, 1), connection.n1, expectedN2,
                                bodyText(message, 2), reason)) {
    note = reason;
  } else {
    const std::optional<DevUser> user = world_.FindByIdentity(identity);
    connection.userKey = user ? DevWorld::UserKey(*user) : std::string();
    note = "signed on " + connection.userKey;
    return kes::kZimTypeAccepted;
  }
  return kTypeRefused;
}

// If the unsent bytes would exceed kMaxOutgoing the peer is not reading: the connection is dropped
// and the message is neither recorded nor queued.
void DevPushServer::SendLocked(Connection& connection,
                               const kes::ZimMessage& message,
                               const std::string& note) {
  const kes::KesBuffer bytes = message.Serialize();
  if (connection.outgoing.size() + bytes.Size() > kMaxOutgoing) {
    logLine("push", "#" + std::to_string(connection.id) + " does not read, dropped");
    connection.closing = true;
    return;
  }
  RecordLocked(connection, "out", message, note);
  connection.outgoing.append(bytes.GetCharBuffer(), bytes.Size());
  FlushLocked(connection);
}

// Sent bytes are erased from the front, and MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
// A zero or failed send marks the connection closing.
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

// In the JSON record, headers become text or 64-bit numbers, and non-text bodies become empty
// strings.
void DevPushServer::RecordLocked(const Connection& connection,
                                 const char* direction,
                                 const kes::ZimMessage& message,
                                 const std::string& note) {
  const std::string text = message.Describe().ToUtf8();
  logLine("push", "#" + std::to_string(connection.id) + " " + direction + " " + text +
                      (note.empty() ? "" : " [" + note + "]"));
  Json::Value entry(Json::objectValue);
  entry["connection"] = Json::UInt64(connection.id);
  entry["direction"] = direction;
  entry["type"] = message.Type();
  entry["response"] = message.IsResponse();
  entry["key"] = message.GetKey().ToUtf8();
  entry["user"] = connection.userKey;
  Json::Value headers(Json::arrayValue);
  for (const auto& header : message.Headers()) {
    Json::Value item(Json::objectValue);
    item["key"] = header->Key();
    if (header->IsText()) {
      item["text"] = header->GetString().ToUtf8();
    } else {
      item["number"] = Json::Int64(header->GetInt64());
    }
    headers.append(item);
  }
  entry["headers"] = headers;
  Json::Value bodies(Json::arrayValue);
  for (const auto& body : message.Bodies()) {
    bodies.append(body->IsText() ? body->GetString().ToUtf8() : std::string());
  }
  entry["bodies"] = bodies;
  entry["note"] = note;
  entry["text"] = text;
  world_.Record("push", entry);
}

}  // namespace devserver
