#include "DevConnectProxy.h"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "DevLog.h"
#include "DevSocket.h"

namespace devserver {
namespace {

// Checked before each further read, so a head may grow up to one 4096-byte chunk past this before
// readHead gives up.
constexpr size_t kMaxHead = 16 * 1024;
// Applies to each wait for more head bytes, not to the whole head.
constexpr int kHeadTimeoutMs = 10000;
// Counts connections being served at once; AcceptLoop closes any further client without sending a
// reply.
constexpr int kMaxConnections = 256;

// EVP_EncodeBlock writes four characters for each started group of three bytes, plus a terminating
// NUL, hence the buffer size. Resizing to the returned count drops that NUL: for the 3-byte "u:p"
// the buffer holds 5 and 4 characters remain.
std::string base64(const std::string& text) {
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(text.data()),
                                      static_cast<int>(text.size()));
  out.resize(static_cast<size_t>(written));
  return out;
}

std::string lower(std::string text) {
  for (char& c : text) {
    // The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

// Reads until the end of the request head; |rest| receives what followed it.
bool readHead(int fd, std::string& head, std::string& rest) {
  std::string data;
  char chunk[4096];
  while (true) {
    // The whole buffer is searched each time, so a terminator split across two reads is still
    // found.
    const size_t end = data.find("\r\n\r\n");
    if (end != std::string::npos) {
      head = data.substr(0, end + 4);
      // Bytes the client sent after the blank line in the same reads, such as the start of a
      // tunnel or a request body; Serve passes them upstream.
      rest = data.substr(end + 4);
      return true;
    }
    if (data.size() > kMaxHead) {
      return false;
    }
    pollfd waiting{fd, POLLIN, 0};
    // Zero means the timeout passed and negative means an error; either way the head is abandoned.
    if (poll(&waiting, 1, kHeadTimeoutMs) <= 0) {
      return false;
    }
    const ssize_t got = recv(fd, chunk, sizeof(chunk), 0);
    // Zero is the client closing before the head was complete.
    if (got <= 0) {
      return false;
    }
    data.append(chunk, static_cast<size_t>(got));
  }
}

bool isLoopbackHost(const std::string& host) {
  in_addr address{};
  return inet_pton(AF_INET, host.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

bool splitHostPort(const std::string& text, std::string& host, int& port) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) {
    return false;
  }
  host = text.substr(0, colon);
  const std::string digits = text.substr(colon + 1);
  // At most five digits keeps stoi within int range; 0 and values such as 70000 then fail the
  // range test below.
  if (digits.empty() || digits.size() > 5 ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  port = std::stoi(digits);
  // The only name rewritten, so that the later loopback check can accept it.
  if (host == "localhost") {
    host = "127.0.0.1";
  }
  return port > 0 && port <= 65535;
}

// Copies bytes both ways until both directions have ended.
void relay(int a, int b) {
  bool aOpen = true;
  bool bOpen = true;
  char buffer[65536];
  // A direction that has ended is polled with no events and is not read again.
  while (aOpen || bOpen) {
    pollfd fds[2] = {{a, static_cast<short>(aOpen ? POLLIN : 0), 0},
                     {b, static_cast<short>(bOpen ? POLLIN : 0), 0}};
    // No timeout: an idle tunnel waits here until a side closes or Stop shuts the sockets down.
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    for (int side = 0; side < 2; ++side) {
      // Hang-ups and errors also lead to a recv, which then returns 0 or -1 and ends the direction
      // or the relay.
      if ((fds[side].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
        continue;
      }
      const int from = side == 0 ? a : b;
      const int to = side == 0 ? b : a;
      const ssize_t got = recv(from, buffer, sizeof(buffer), 0);
      if (got > 0) {
        if (!sendAll(to, buffer, static_cast<size_t>(got))) {
          return;  // the other side is gone
        }
        continue;
      }
      // A read error ends both directions at once; the serving thread then closes both sockets.
      if (got < 0) {
        return;
      }
      // End of one direction: pass it on and keep the other direction flowing.
      shutdown(to, SHUT_WR);
      (side == 0 ? aOpen : bOpen) = false;
    }
  }
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The header lines of |head| from |at| on, in their order, values without leading blanks.
HeaderList parseHeaders(const std::string& head, size_t at) {
  HeaderList headers;
  while (at < head.size()) {
    const size_t end = head.find("\r\n", at);
    // An empty line (end == at) is the blank line that ends the head. Lines without a colon are
    // skipped, repeated names are all kept and trailing blanks stay in the value. For example,
    // "Host:  a" gives ("Host", "a").
    if (end == std::string::npos || end == at) {
      break;
    }
    const std::string header = head.substr(at, end - at);
    const size_t colon = header.find(':');
    if (colon != std::string::npos) {
      std::string value = header.substr(colon + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      headers.emplace_back(header.substr(0, colon), value);
    }
    at = end + 2;
  }
  return headers;
}

// A plain proxy request ("http://host[:port]/path"): its host and port, and the head to
// send upstream (origin form, without the proxy's own headers). False with |problem| set.
bool plainTarget(const std::string& method,
                 const std::string& target,
                 const std::string& version,
                 const HeaderList& headers,
                 std::string& host,
                 int& port,
                 std::string& forwardedHead,
                 std::string& problem) {
  const std::string scheme = "http://";
  if (lower(target.substr(0, scheme.size())) != scheme) {
    problem = "not a proxy request";
    return false;
  }
  const size_t pathAt = target.find('/', scheme.size());
  const std::string authority = target.substr(
      scheme.size(), pathAt == std::string::npos ? std::string::npos : pathAt - scheme.size());
  if (!splitHostPort(authority.find(':') == std::string::npos ? authority + ":80" : authority, host,
                     port)) {
    problem = "bad target";
    return false;
  }
  forwardedHead = method + " " + (pathAt == std::string::npos ? "/" : target.substr(pathAt)) + " " +
                  version + "\r\n";
  for (const auto& [name, value] : headers) {
    const std::string key = lower(name);
    // Names compare lowercased but are forwarded in their own case; the proxy's credentials and
    // connection headers are not passed on.
    if (key != "proxy-authorization" && key != "proxy-connection" && key != "connection") {
      forwardedHead += name + ": " + value + "\r\n";
    }
  }
  // The target closes after one answer and that close ends relay, since no further requests on
  // this connection are parsed.
  forwardedHead += "Connection: close\r\n\r\n";
  return true;
}

}  // namespace

DevConnectProxy::DevConnectProxy(DevWorld& world) : world_(world) {}

DevConnectProxy::~DevConnectProxy() {
  // Stops the threads, which use this object's members, before those members go away.
  Stop();
}

void DevConnectProxy::SetCredentials(std::string user, std::string password) {
  // This is the exact value Serve compares against. A header that differs in the case of "Basic"
  // or in spacing is refused.
  expectedAuthorization_ = user.empty() ? std::string() : "Basic " + base64(user + ":" + password);
}

bool DevConnectProxy::Start(const std::string& host, int port, std::string& error) {
  // The accept loop polls the read end, and Stop writes to the write end to end it.
  if (pipe2(wakePipe_, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  listener_ = listenTcp(host, port, error);
  if (listener_ < 0) {
    return false;
  }
  port_ = port;
  // Until Stop, the thread uses listener_ and wakePipe_[0], which Stop closes only after joining
  // it.
  acceptThread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void DevConnectProxy::Stop() {
  {
    // Setting stopping_ under the lock makes Track and AcceptLoop refuse new sockets from here on.
    // The shutdown pass below therefore covers every socket still being served.
    std::lock_guard<std::mutex> guard(lock_);
    if (stopping_) {
      return;
    }
    stopping_ = true;
    for (int fd : open_) {
      // shutdown rather than close: blocked recv and poll calls return at once, while the serving
      // threads keep owning and closing their descriptors.
      shutdown(fd, SHUT_RDWR);
    }
  }
  if (wakePipe_[1] >= 0) {
    const char wake = 1;
    // Makes AcceptLoop's poll see the pipe readable and return.
    [[maybe_unused]] ssize_t ignored = write(wakePipe_[1], &wake, 1);
  }
  if (acceptThread_.joinable()) {
    acceptThread_.join();
  }
  {
    std::unique_lock<std::mutex> guard(lock_);
    // Client threads are detached, so this waits until the last one has decremented active_ and
    // notified.
    idle_.wait(guard, [this] { return active_ == 0; });
  }
  // Closed only now, when no thread can still poll them.
  for (int* fd : {&listener_, &wakePipe_[0], &wakePipe_[1]}) {
    if (*fd >= 0) {
      close(*fd);
      *fd = -1;
    }
  }
}

bool DevConnectProxy::Track(int fd) {
  std::lock_guard<std::mutex> guard(lock_);
  if (stopping_) {
    // After Stop's shutdown pass a new upstream socket would never be shut down, so Serve closes
    // it instead.
    return false;
  }
  open_.insert(fd);
  return true;
}

void DevConnectProxy::Untrack(int fd) {
  std::lock_guard<std::mutex> guard(lock_);
  open_.erase(fd);
}

void DevConnectProxy::AcceptLoop() {
  bool outOfDescriptors = false;
  while (true) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    // The wake pipe is checked before accepting, so Stop ends the loop even while clients are
    // waiting.
    if (fds[1].revents != 0) {
      return;
    }
    const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EMFILE || errno == ENFILE) {
        // The listener stays readable: rest a moment (or until stopped) instead of spinning.
        if (!outOfDescriptors) {
          logLine("proxy", "out of file descriptors: new connections wait");
          // Logged once per run of failures; a successful accept resets the flag.
          outOfDescriptors = true;
        }
        poll(&fds[1], 1, 100);
      }
      // Other accept errors simply retry.
      continue;
    }
    outOfDescriptors = false;
    {
      std::lock_guard<std::mutex> guard(lock_);
      // Checked again under the lock, since Stop may have begun after the poll returned.
      if (stopping_) {
        close(client);
        return;
      }
      if (active_ >= kMaxConnections) {
        logLine("proxy", "too many connections, one refused");
        close(client);
        continue;
      }
      // Registered under the same lock as the stopping_ check, so either Stop sees this socket or
      // the loop has already returned. active_ rises before the thread exists, so Stop's wait
      // covers it.
      open_.insert(client);
      ++active_;
    }
    std::thread([this, client] {
      Serve(client, peerName(client));
      // Untracked before closing, so Stop never shuts down a descriptor number that close has
      // freed for reuse.
      Untrack(client);
      close(client);
      std::lock_guard<std::mutex> guard(lock_);
      // The last thread to finish wakes Stop.
      if (--active_ == 0) {
        idle_.notify_all();
      }
    }).detach();
  }
}

// Only sends the reply and writes the records; the serving thread closes the client once Serve
// returns. status must start with its three-digit code: "407 Proxy Authentication Required" gives
// 407 to stoi.
void DevConnectProxy::Refuse(int client,
                             const std::string& peer,
                             const std::string& line,
                             const std::string& status,
                             const std::string& extra,
                             const std::string& note) {
  const std::string reply =
      "HTTP/1.1 " + status + "\r\n" + extra + "Content-Length: 0\r\nConnection: close\r\n\r\n";
  sendAll(client, reply.data(), reply.size());
  logLine("proxy", peer + " " + line + " -> " + status.substr(0, 3) + " " + note);
  Json::Value entry(Json::objectValue);
  entry["request"] = line;
  entry["status"] = std::stoi(status.substr(0, 3));
  world_.Record("proxy", entry);
}

void DevConnectProxy::Serve(int client, std::string peer) {
  std::string head;
  std::string rest;
  // A head that times out, grows too large or is cut off gets no reply and no record.
  if (!readHead(client, head, rest)) {
    return;
  }
  const size_t lineEnd = head.find("\r\n");
  const std::string line = head.substr(0, lineEnd);
  const size_t firstSpace = line.find(' ');
  // With no first space, firstSpace + 1 wraps to 0 and this search fails too, so "HELLO" gets 400.
  const size_t secondSpace = line.find(' ', firstSpace + 1);
  auto answer = [&](const std::string& status, const std::string& extra, const std::string& note) {
    Refuse(client, peer, line, status, extra, note);
  };
  if (firstSpace == std::string::npos || secondSpace == std::string::npos) {
    answer("400 Bad Request", "", "malformed request line");
    return;
  }
  const std::string method = line.substr(0, firstSpace);
  const std::string target = line.substr(firstSpace + 1, secondSpace - firstSpace - 1);
  // Everything after the second space, so a request line with extra fields carries them into the
  // version.
  const std::string version = line.substr(secondSpace + 1);

  const HeaderList headers = parseHeaders(head, lineEnd + 2);
  if (!expectedAuthorization_.empty()) {
    std::string given;
    // If the header repeats, the last value is the one checked.
    for (const auto& [name, value] : headers) {
      if (lower(name) == "proxy-authorization") {
        given = value;
      }
    }
    if (given != expectedAuthorization_) {
      answer("407 Proxy Authentication Required",
             "Proxy-Authenticate: Basic realm=\"quillon-devserver\"\r\n",
             given.empty() ? "no credentials" : "wrong credentials");
      return;
    }
  }

  std::string host;
  int port = 0;
  std::string forwardedHead;
  std::string problem;
  if (method == "CONNECT"
          ? !splitHostPort(target, host, port)
          : !plainTarget(method, target, version, headers, host, port, forwardedHead, problem)) {
    answer("400 Bad Request", "", problem.empty() ? "bad target" : problem);
    return;
  }
  // The loopback check runs on the parsed host before any connection is made.
  if (!isLoopbackHost(host)) {
    answer("403 Forbidden", "", "target is not loopback");
    return;
  }
  const int upstream = connectTcp(host, port);
  if (upstream < 0) {
    answer("502 Bad Gateway", "", "target unreachable");
    return;
  }
  // Fails only once Stop has begun.
  if (!Track(upstream)) {
    close(upstream);
    return;
  }
  logLine("proxy", peer + " " + line + " -> " + (method == "CONNECT" ? "200 tunnel" : "forwarded"));
  Json::Value entry(Json::objectValue);
  entry["request"] = line;
  // Plain requests are also recorded as 200, even though the client's answer comes from the
  // target.
  entry["status"] = 200;
  world_.Record("proxy", entry);
  bool ok = true;
  if (method == "CONNECT") {
    // Answers in HTTP/1.0 to HTTP/1.0 clients and in HTTP/1.1 otherwise.
    const std::string reply = (version == "HTTP/1.0" ? "HTTP/1.0" : std::string("HTTP/1.1")) +
                              " 200 Connection established\r\n\r\n";
    ok = sendAll(client, reply.data(), reply.size());
  } else {
    ok = sendAll(upstream, forwardedHead.data(), forwardedHead.size());
  }
  // Early bytes follow the forwarded head, or for CONNECT the 200 reply, so they reach the target
  // in order.
  if (ok && !rest.empty()) {
    ok = sendAll(upstream, rest.data(), rest.size());
  }
  if (ok) {
    relay(client, upstream);
  }
  Untrack(upstream);
  close(upstream);
}

}  // namespace devserver
