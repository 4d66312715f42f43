#include "ZimClient.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include "KesBuffer.h"
#include "KesLogger.h"
#include "KesRunnable.h"
#include "KesTaskManager.h"
#include "KesTaskUtil.h"
#include "ZimStreamReader.h"

// Log entries name the client's operations as its users know them ("ZimClient::...",
// whatever namespace the class sits in) and the file "ZimClient".

namespace kes {

namespace {

constexpr int kSocketBufferSize = 65536;
constexpr size_t kReceiveSize = 65536;
constexpr size_t kProxyPieceSize = 8192;
constexpr int kReceiverEndWaitMs = 500;
// CloseSocket shuts the socket down first, which ends any connect, proxy dialogue or send
// in progress at once; the bound only keeps a misbehaving system call from holding the
// owner thread for good.
constexpr uint32_t kSendThreadStopMs = 5000;
constexpr const char16_t* kPositiveChannel = u"ZimClient.Positive";
constexpr const char16_t* kPassiveChannel = u"ZimClient.Passive";

std::atomic<int> gClientCounter{0};

// Sends every byte; false with the system error when a send fails.
bool sendAll(int fd, const unsigned char* data, size_t size, int& error) {
  size_t done = 0;
  while (done < size) {
    const ssize_t sent = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) {
        continue;
      }
      error = errno;
      return false;
    }
    done += static_cast<size_t>(sent);
  }
  return true;
}

// |text| read as a dotted IPv4 address in the locale's narrow character set.
bool parseIPv4(const KesString& text, in_addr& address) {
  const KesBuffer narrow = text.AnsiBuffer(false);
  if (narrow.IsEmpty() || text.IsEmpty()) {
    return false;
  }
  return ::inet_pton(AF_INET, narrow.GetCharBuffer(), &address) == 1;
}

// A port of 1 to 5 decimal digits, 1 to 65535.
bool parsePort(const KesString& text, int& port) {
  if (text.IsEmpty() || text.GetLength() > 5) {
    return false;
  }
  int value = 0;
  for (int i = 0; i < text.GetLength(); ++i) {
    const char16_t ch = text.GetAt(i);
    if (ch < u'0' || ch > u'9') {
      return false;
    }
    value = value * 10 + (ch - u'0');
  }
  if (value < 1 || value > 65535) {
    return false;
  }
  port = value;
  return true;
}

// Blocking connect; 0 on success, else the system error.
int connectTo(int fd, const in_addr& address, int port) {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_addr = address;
  target.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) {
    return 0;
  }
  return errno;
}

}  // namespace

// Lets CloseSocket wait a bounded time for the receiving thread's end.
struct ZimClient::ReceiverEnd {
  std::mutex lock;
  std::condition_variable changed;
  bool ended = false;
};

std::shared_ptr<ZimClient> ZimClient::Create(const KesString& proxyAddress,
                                             const KesString& proxyUser,
                                             const KesString& proxyPassword) {
  return std::shared_ptr<ZimClient>(new ZimClient(proxyAddress, proxyUser, proxyPassword));
}

ZimClient::ZimClient(const KesString& proxyAddress,
                     const KesString& proxyUser,
                     const KesString& proxyPassword)
    : proxyAddress_(proxyAddress),
      proxyUser_(proxyUser),
      proxyPassword_(proxyPassword),
      ownerKey_(KesTaskManager::CurrentThreadKey()),
      number_(gClientCounter.fetch_add(1, std::memory_order_relaxed) + 1) {}

ZimClient::~ZimClient() {
  // Normally CloseSocket has run; this only releases what a careless user left open. The
  // last reference may be dropped on the receiving thread itself.
  if (socket_ != -1) {
    ::shutdown(socket_, SHUT_RDWR);
  }
  if (sendKey_ != 0) {
    KesTaskManager::StopTaskThread(sendKey_, kSendThreadStopMs);
  }
  if (socket_ != -1) {
    ::close(socket_);
  }
  if (receivingThread_.joinable()) {
    if (receivingThread_.get_id() == std::this_thread::get_id()) {
      receivingThread_.detach();
    } else {
      receivingThread_.join();
    }
  }
}

bool ZimClient::OnOwnerThread(const char* function) const {
  const int current = KesTaskManager::CurrentThreadKey();
  if (ownerKey_ != kKesThreadKeyNone && current == ownerKey_) {
    return true;
  }
  KES_LOG_AS(KesLogLevelError, function, "ZimClient")
      .message.Format(u"Client ( %d ) is owned by thread %d, called on thread %d", number_,
                      ownerKey_, current);
  return false;
}

std::shared_ptr<ZimRequest> ZimClient::NewRequest(uint8_t type) {
  return ZimRequest::Create(type, static_cast<int64_t>(++sequence_));
}

size_t ZimClient::WaitingRequestCountForTesting() const {
  size_t count = 0;
  for (const auto& entry : pending_) {
    if (!entry.second.IsEmpty()) {
      ++count;
    }
  }
  return count;
}

int ZimClient::ConnectAsync(KesTask& task, const KesString& host, int port) {
  if (!OnOwnerThread("ZimClient::ConnectAsync")) {
    return 0;
  }
  if (connectStarted_) {
    KES_LOG_AS(KesLogLevelError, "ZimClient::ConnectAsync", "ZimClient")
        .message.Format(u"Socket of ( %d ) Serves One Connection Only", number_);
    return 0;
  }
  connectStarted_ = true;
  // Keeps the client alive while the task is away on the send thread.
  const std::shared_ptr<ZimClient> self = shared_from_this();

  sendKey_ = KesTaskManager::StartDynamicTaskThread("KesAsyncSocketSend");
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    KES_LOG_AS(KesLogLevelWarn, "ZimClient::ConnectAsync", "ZimClient")
        .message.Format(u"Socket of ( %d ) Create Error: %d", number_, errno);
    StopSendThread();
    return 0;
  }
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBufferSize, sizeof kSocketBufferSize);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBufferSize, sizeof kSocketBufferSize);
  connectingSocket_ = fd;

  std::string leftover;
  bool connected = taskUtil::runOnThread(task, sendKey_, [&] {
    if (closeRequested_.load()) {
      return false;
    }
    return proxyAddress_.IsEmpty() ? ConnectDirect(fd, host, port)
                                   : ConnectThroughProxy(fd, host, port, leftover);
  });

  connectingSocket_ = -1;
  if (connected && closeRequested_.load()) {
    KES_LOG_AS(KesLogLevelWarn, "ZimClient::ConnectAsync", "ZimClient")
        .message.Format(u"Socket of ( %d ) Closed While Connecting", number_);
    connected = false;
  }
  if (!connected) {
    ::close(fd);
    StopSendThread();
    return 0;
  }

  socket_ = fd;
  connected_ = 1;
  // The receiving thread reads its own descriptor of the socket and closes it when it
  // ends, so CloseSocket never closes a descriptor that a blocked receive still uses.
  const int receiveFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (receiveFd < 0) {
    KES_LOG_AS(KesLogLevelWarn, "ZimClient::ConnectAsync", "ZimClient")
        .message.Format(u"Socket of ( %d ) Receiver Error: %d", number_, errno);
    CloseSocket();
    return 0;
  }
  receiverEnd_ = std::make_shared<ReceiverEnd>();
  receivingThread_ = std::thread(&ZimClient::ReceivingThreadProc, self, receiveFd,
                                 std::move(leftover), receiverEnd_);
  return 1;
}

bool ZimClient::ConnectDirect(int fd, const KesString& host, int port) {
  in_addr address{};
  if (!parseIPv4(host, address)) {
    KES_LOG_AS(KesLogLevelWarn, "ZimClient::ConnectAsync", "ZimClient")
        .message.Format(
            u"Socket of ( %d ) Connect Error: Host Is Not a Dotted IPv4 Address, "
            u"Host: %s, Port: %d",
            number_, host.GetString(), port);
    return false;
  }
  const int error = (port < 1 || port > 65535) ? EINVAL : connectTo(fd, address, port);
  if (error != 0) {
    KES_LOG_AS(KesLogLevelWarn, "ZimClient::ConnectAsync", "ZimClient")
        .message.Format(u"Socket of ( %d ) Connect Error: %d, Host: %s, Port: %d", number_, error,
                        host.GetString(), port);
    return false;
  }
  KES_LOG_AS(KesLogLevelInfo, "ZimClient::ConnectAsync", "ZimClient")
      .message.Format(u"Socket of ( %d ) Connect Success, Host: %s, Port: %d", number_,
                      host.GetString(), port);
  return true;
}

bool ZimClient::ConnectThroughProxy(int fd,
                                    const KesString& host,
                                    int port,
                                    std::string& leftover) {
  const int colon = proxyAddress_.Find(u":");
  KesString proxyHost;
  KesString portText;
  int proxyPort = 0;
  in_addr address{};
  if (colon >= 0) {
    proxyHost = proxyAddress_.Left(colon);
    portText = proxyAddress_.Mid(colon + 1);
    // "host:port:more" keeps its first two parts.
    const int next = portText.Find(u":");
    if (next >= 0) {
      portText = portText.Left(next);
    }
  }
  if (colon < 0 || !parsePort(portText, proxyPort)) {
    KesString text(u"Illegal Proxy Server: ");
    text += proxyAddress_;
    KES_LOG_AS(KesLogLevelError, "ZimClient::ConnectAsync", "ZimClient").message = text;
    return false;
  }
  // The host is taken as a dotted address and not looked up: a name reads as the no-address
  // value (all bits set), to which no connection can be made, so it fails as a refused one.
  if (!parseIPv4(proxyHost, address)) {
    address.s_addr = INADDR_NONE;
  }
  const int error = connectTo(fd, address, proxyPort);
  if (error != 0) {
    KES_LOG_AS(KesLogLevelWarn, "ZimClient::ConnectAsync", "ZimClient")
        .message.Format(u"Socket of ( %d ) Connect Proxy Error: %d, Host: %s, Port: %d", number_,
                        error, proxyHost.GetString(), proxyPort);
    return false;
  }
  KES_LOG_AS(KesLogLevelInfo, "ZimClient::ConnectAsync", "ZimClient")
      .message.Format(u"Socket of ( %d ) Connect Proxy Success, Host: %s, Port: %d", number_,
                      proxyHost.GetString(), proxyPort);
  return ProxyDialogue(fd, host, port, leftover);
}

bool ZimClient::ProxyDialogue(int fd, const KesString& host, int port, std::string& leftover) {
  const KesBuffer hostBytes = host.UTF8Buffer(true);
  const std::string target(hostBytes.GetCharBuffer(), hostBytes.Size());
  const bool authorize = !proxyUser_.IsEmpty();
  std::string request = "CONNECT " + target + ":" + std::to_string(port) +
                        (authorize ? " HTTP/1.1\r\n" : " HTTP/1.0\r\n");
  request += "Host: " + target + "\r\n";
  request += "Content-Length: 0\r\n";
  request += "Proxy-Connection: Keep-Alive\r\n";
  request += "Pragma: no-cache\r\n";
  if (authorize) {
    KesString credentials(proxyUser_);
    credentials += u":";
    credentials += proxyPassword_;
    const KesString encoded = credentials.AnsiBuffer(true).GetBase64();
    const KesBuffer encodedBytes = encoded.UTF8Buffer(true);
    request += "Proxy-Authorization: Basic ";
    request.append(encodedBytes.GetCharBuffer(), encodedBytes.Size());
    request += "\r\n";
  }
  request += "\r\n";

  int error = 0;
  if (!sendAll(fd, reinterpret_cast<const unsigned char*>(request.data()), request.size(), error)) {
    KES_LOG_AS(KesLogLevelWarn, "ZimClient::ConnectAsync", "ZimClient")
        .message.Format(u"Socket of ( %d ) Send Proxy Request Error: %d", number_, error);
    return false;
  }

  std::string reply;
  size_t headerEnd = std::string::npos;
  char piece[kProxyPieceSize];
  while (headerEnd == std::string::npos) {
    if (reply.size() >= kZimMaxProxyReply) {
      KES_LOG_AS(KesLogLevelWarn, "ZimClient::ConnectAsync", "ZimClient")
          .message.Format(u"Socket of ( %d ) Proxy Reply Without End of Headers in %d Bytes",
                          number_, static_cast<int>(reply.size()));
      return false;
    }
    const ssize_t got = ::recv(fd, piece, sizeof piece, 0);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      KES_LOG_AS(KesLogLevelWarn, "ZimClient::ConnectAsync", "ZimClient")
          .message.Format(u"Socket of ( %d ) Recv Proxy Reply Error: %d", number_,
                          got < 0 ? errno : 0);
      return false;
    }
    // The end may straddle two pieces.
    const size_t searchFrom = reply.size() >= 3 ? reply.size() - 3 : 0;
    reply.append(piece, static_cast<size_t>(got));
    headerEnd = reply.find("\r\n\r\n", searchFrom);
  }

  const bool accepted =
      reply.compare(0, 12, "HTTP/1.0 200") == 0 || reply.compare(0, 12, "HTTP/1.1 200") == 0;
  if (!accepted) {
    const std::string status = reply.substr(0, reply.find("\r\n"));
    KesString statusText;
    statusText.FromUTF8(status.data(), static_cast<int>(status.size()));
    KES_LOG_AS(KesLogLevelWarn, "ZimClient::ConnectAsync", "ZimClient")
        .message.Format(u"Socket of ( %d ) Proxy Refused the Tunnel: %s", number_,
                        statusText.GetString());
    return false;
  }
  // Whatever the tunnel's far end already sent belongs to the push stream.
  leftover = reply.substr(headerEnd + 4);
  return true;
}

bool ZimClient::SendOnSendThread(KesTask& task,
                                 const KesBuffer& bytes,
                                 const char* function,
                                 const char16_t* errorFormat) {
  const int fd = socket_;
  int error = 0;
  const bool sent = taskUtil::runOnThread(task, sendKey_, [&] {
    const bool done = sendAll(fd, bytes.GetByteBuffer(), bytes.Size(), error);
    if (done && afterSend_) {
      afterSend_();
    }
    return done;
  });
  if (!sent) {
    KES_LOG_AS(KesLogLevelWarn, function, "ZimClient").message.Format(errorFormat, error);
  }
  return sent;
}

void ZimClient::StopSendThread() {
  if (sendKey_ != 0) {
    KesTaskManager::StopTaskThread(sendKey_, kSendThreadStopMs);
    sendKey_ = 0;
  }
}

int ZimClient::RequestAsync(KesTask& task,
                            const std::shared_ptr<ZimRequest>& request,
                            std::shared_ptr<ZimResponse>& response) {
  if (!request || !OnOwnerThread("ZimClient::RequestAsync")) {
    return 1;
  }
  {
    KesString text(u"[ Send ] ");
    text += request->Describe();
    KES_LOG_AS(KesLogLevelInfo, "ZimClient::RequestAsync", "ZimClient").message = text;
  }
  const KesString key = request->GetKey();
  const KesBuffer bytes = request->Serialize();
  if (socket_ == -1 || closed_ != 0) {
    return 1;
  }
  if (pending_.count(key) != 0) {
    KES_LOG_AS(KesLogLevelWarn, "ZimClient::RequestAsync", "ZimClient")
        .message.Format(u"Request of Key: %s Is Waiting Already", key.GetString());
    return 1;
  }
  const std::shared_ptr<ZimClient> self = shared_from_this();
  pending_[key] = KesString();

  bool succeeded = false;
  if (SendOnSendThread(task, bytes, "ZimClient::RequestAsync", u"Send Data of Request Error: %d")) {
    if (responses_.count(key) == 0) {
      // The closed handler empties the pending map: a request whose entry went away
      // while it was sending must not wait for a response that cannot come.
      const auto entry = pending_.find(key);
      if (entry != pending_.end()) {
        KesString wake;
        wake.Format(u"(%d)%s", number_, key.GetString());
        entry->second = wake;
        task.AwaitYield(kPositiveChannel, wake, kZimRequestTimeoutMs);
      }
    }
    const auto found = responses_.find(key);
    if (found == responses_.end()) {
      KesString text(u"[ TimeOut ] ");
      text += request->Describe();
      KES_LOG_AS(KesLogLevelWarn, "ZimClient::RequestAsync", "ZimClient").message = text;
    } else {
      response = found->second;
      KesString text(u"[ Receive ] ");
      text += response->Describe();
      KES_LOG_AS(KesLogLevelInfo, "ZimClient::RequestAsync", "ZimClient").message = text;
      succeeded = true;
    }
  }
  pending_.erase(key);
  // A response stored while a failed send was under way would otherwise stay forever.
  responses_.erase(key);
  return succeeded ? 0 : 1;
}

int ZimClient::WaitRequestAsync(KesTask& task, std::shared_ptr<ZimRequest>& request) {
  if (!OnOwnerThread("ZimClient::WaitRequestAsync")) {
    return 1;
  }
  if (connected_ == 0 || closed_ != 0) {
    return 1;
  }
  // Requests that arrived while nobody waited are handed out at once.
  if (passive_.empty()) {
    if (passiveWaiting_ != 0) {
      KES_LOG_AS(KesLogLevelWarn, "ZimClient::WaitRequestAsync", "ZimClient")
          .message.Format(u"Client ( %d ) Has a Passive Waiter Already", number_);
      return 1;
    }
    const std::shared_ptr<ZimClient> self = shared_from_this();
    KesString name;
    name.Format(u"%s(%d)", u"WaitRequestAsync", number_);
    passiveWaiting_ = 1;
    task.AwaitYield(kPassiveChannel, name, kKesInfinite);
    passiveWaiting_ = 0;
  }
  if (passive_.empty()) {
    return 1;
  }
  request = passive_.front();
  passive_.pop_front();
  KesString text(u"[ Passive ] ");
  text += request->Describe();
  KES_LOG_AS(KesLogLevelInfo, "ZimClient::WaitRequestAsync", "ZimClient").message = text;
  return 0;
}

int ZimClient::SendResponseAsync(KesTask& task, const std::shared_ptr<ZimResponse>& response) {
  if (!response || !OnOwnerThread("ZimClient::SendResponseAsync")) {
    return 0;
  }
  {
    KesString text(u"[ Passive Rsp ] ");
    text += response->Describe();
    KES_LOG_AS(KesLogLevelInfo, "ZimClient::SendResponseAsync", "ZimClient").message = text;
  }
  const KesBuffer bytes = response->Serialize();
  if (socket_ == -1) {
    return 0;
  }
  const std::shared_ptr<ZimClient> self = shared_from_this();
  return SendOnSendThread(task, bytes, "ZimClient::SendResponseAsync",
                          u"Send Data of Response Error: %d")
             ? 1
             : 0;
}

void ZimClient::CloseSocket() {
  if (!OnOwnerThread("ZimClient::CloseSocket")) {
    return;
  }
  closeRequested_.store(true);
  if (connectingSocket_ != -1) {
    // ConnectAsync is blocked on the send thread; this ends its connect or dialogue, and
    // the task closes the socket when it comes back.
    ::shutdown(connectingSocket_, SHUT_RDWR);
  }
  if (socket_ != -1) {
    KES_LOG_AS(KesLogLevelInfo, "ZimClient::CloseSocket", "ZimClient")
        .message.Format(u"Closing Socket of ( %d )", number_);
    // Ends a blocked send and the receiving thread's receive.
    ::shutdown(socket_, SHUT_RDWR);
  }
  // The send thread stops before the descriptor is closed, so no send can ever reach a
  // descriptor number that the process has reused meanwhile.
  StopSendThread();
  if (socket_ != -1) {
    ::close(socket_);
    connected_ = 0;
  }
  if (receivingThread_.joinable()) {
    bool ended;
    {
      std::unique_lock<std::mutex> lock(receiverEnd_->lock);
      ended = receiverEnd_->changed.wait_for(lock, std::chrono::milliseconds(kReceiverEndWaitMs),
                                             [this] { return receiverEnd_->ended; });
    }
    if (ended) {
      receivingThread_.join();
    } else {
      // It holds its own reference and descriptor and ends by itself.
      KES_LOG_AS(KesLogLevelWarn, "ZimClient::CloseSocket", "ZimClient")
          .message.Format(u"Receiving Thread of ( %d ) Did Not End in %d ms", number_,
                          kReceiverEndWaitMs);
      receivingThread_.detach();
    }
  }
  const bool wasOpen = socket_ != -1;
  socket_ = -1;
  // Waiters fail now rather than when the receiving side's report arrives.
  if (wasOpen) {
    DoReceiveClosed();
  }
}

void ZimClient::ReceivingThreadProc(std::shared_ptr<ZimClient> client,
                                    int fd,
                                    std::string leftover,
                                    std::shared_ptr<ReceiverEnd> end) {
  pthread_setname_np(pthread_self(), "ZimReceiving");
  const int owner = client->ownerKey_;
  {
    ZimStreamReader reader;
    std::vector<unsigned char> buffer(kReceiveSize);
    bool invalid = false;
    // Hands one arrival to the reader and its outcome to the owner thread.
    auto take = [&](const void* data, size_t size) {
      if (invalid) {
        return;
      }
      std::vector<std::shared_ptr<ZimMessage>> messages;
      if (!reader.Append(data, size, messages)) {
        // The stream cannot be resynchronised; what follows is read and dropped until
        // the connection ends.
        invalid = true;
        KesTaskManager::QueueRunnable(
            owner, new KesFunctionalRunnable([client] { client->DoReceiveInvalidStream(); }));
        return;
      }
      if (!messages.empty()) {
        KesTaskManager::QueueRunnable(
            owner, new KesFunctionalRunnable([client, messages = std::move(messages)] {
              client->DoReceiveMessages(messages);
            }));
      }
    };
    if (!leftover.empty()) {
      take(leftover.data(), leftover.size());
    }
    for (;;) {
      const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got < 0) {
        KES_LOG_AS(KesLogLevelWarn, "ZimClient::ReceivingThreadProc", "ZimClient")
            .message.Format(u"Recv Data Error: %d", errno);
      }
      if (got <= 0) {
        KesTaskManager::QueueRunnable(
            owner, new KesFunctionalRunnable([client] { client->DoReceiveClosed(); }));
        break;
      }
      take(buffer.data(), static_cast<size_t>(got));
    }
  }
  ::close(fd);
  client.reset();
  std::lock_guard<std::mutex> lock(end->lock);
  end->ended = true;
  end->changed.notify_all();
}

void ZimClient::DoReceiveMessages(const std::vector<std::shared_ptr<ZimMessage>>& messages) {
  bool queued = false;
  for (const std::shared_ptr<ZimMessage>& message : messages) {
    // A woken requester may have closed the connection meanwhile.
    if (socket_ == -1) {
      return;
    }
    if (message->IsResponse()) {
      const KesString key = message->GetKey();
      const auto entry = pending_.find(key);
      if (entry == pending_.end()) {
        KES_LOG_AS(KesLogLevelWarn, "ZimClient::DoReceiveMessages", "ZimClient")
            .message.Format(u"Invalid Response of Key: %s, Maybe Timeout", key.GetString());
        continue;
      }
      responses_[key] = std::static_pointer_cast<ZimResponse>(message);
      const KesString wake = entry->second;
      if (!wake.IsEmpty()) {
        KesTaskManager::YieldTask(kPositiveChannel, wake);
      }
    } else {
      passive_.push_back(std::static_pointer_cast<ZimRequest>(message));
      queued = true;
    }
  }
  if (queued && passiveWaiting_ != 0) {
    KesString name;
    name.Format(u"%s(%d)", u"WaitRequestAsync", number_);
    KesTaskManager::YieldTask(kPassiveChannel, name);
  }
}

void ZimClient::DoReceiveInvalidStream() {
  KES_LOG_AS(KesLogLevelError, "ZimClient::DoReceiveInvalidStream", "ZimClient").message =
      u"Fatal Error of Invalid Stream Received";
  DoReceiveClosed();
}

void ZimClient::DoReceiveClosed() {
  closed_ = 1;
  // Woken tasks run before YieldTask returns and erase their own entries, so the names
  // are collected first.
  std::vector<KesString> wakes;
  for (const auto& entry : pending_) {
    if (!entry.second.IsEmpty()) {
      wakes.push_back(entry.second);
    }
  }
  pending_.clear();
  const bool wakePassive = passiveWaiting_ != 0;
  for (const KesString& wake : wakes) {
    KesTaskManager::YieldTask(kPositiveChannel, wake);
  }
  if (wakePassive) {
    KesString name;
    name.Format(u"%s(%d)", u"WaitRequestAsync", number_);
    KesTaskManager::YieldTask(kPassiveChannel, name);
  }
}

}  // namespace kes
