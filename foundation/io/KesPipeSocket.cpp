#include "KesPipeSocket.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "KesKnownFolders.h"
#include "KesTask.h"
#include "KesTickSource.h"

namespace kes::pipeSocket {

namespace {

constexpr char kSystemFolder[] = "/run/quillon";

// The machine-wide folder: /run/quillon, or QUILLON_SYSTEM_PIPE_FOLDER when it holds an
// absolute path (tests and scratch profiles, so that a service running on the machine is
// never taken for theirs).
std::string systemFolder() {
  const char* folder = std::getenv("QUILLON_SYSTEM_PIPE_FOLDER");
  return folder != nullptr && folder[0] == '/' ? std::string(folder) : std::string(kSystemFolder);
}
constexpr char kFilePrefix[] = "KesAsyncNamedPipe_";
// Clients waiting for a free instance queue here; a full queue reads as busy.
constexpr int kListenBacklog = 128;
// How often a waiting client looks at the tick source, which tests may move by hand.
constexpr int kWaitSliceMs = 10;

void closeQuietly(int fd) {
  if (fd >= 0) {
    close(fd);
  }
}

// The kernel keeps a message whole only if it fits the send buffer; ask for room for the
// largest one (the system may grant less).
void widenSendBuffer(int fd) {
  const int size = static_cast<int>(kMaxMessageBytes + 4096);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

PeerIdentity peerOf(int fd) {
  PeerIdentity peer;
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0) {
    peer.pid = credentials.pid;
    peer.uid = credentials.uid;
  }
  return peer;
}

bool fillAddress(const std::string& path, sockaddr_un& address) {
  address = sockaddr_un{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) {
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Creates |folder| or checks the one there: a real folder of ours (or root's) that nobody
// else may write to. |everyone| also lets every user enter it.
int prepareFolder(const std::string& folder, bool everyone) {
  const mode_t mode = everyone ? 0755 : 0700;
  if (mkdir(folder.c_str(), mode) == 0) {
    // The umask may have taken bits that others need to reach the socket.
    return chmod(folder.c_str(), mode) == 0 ? 0 : errno;
  }
  if (errno != EEXIST) {
    return errno;
  }
  struct stat info {};
  if (lstat(folder.c_str(), &info) != 0) {
    return errno;
  }
  if (!S_ISDIR(info.st_mode)) {
    return ENOTDIR;
  }
  if ((info.st_uid != geteuid() && info.st_uid != 0) || (info.st_mode & 0022) != 0) {
    return EPERM;
  }
  if (everyone && (info.st_mode & 0055) != 0055) {
    if (info.st_uid != geteuid() || chmod(folder.c_str(), 0755) != 0) {
      return EACCES;
    }
  }
  return 0;
}

// Waits up to |ms| for |fd| (and the wake descriptor); returns poll's result with the
// events in |revents| and |woken| set when the wake descriptor fired.
int waitReadable(int fd, int wakeFd, int ms, short& revents, bool& woken) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
  const nfds_t count = wakeFd >= 0 ? 2 : 1;
  int ready;
  do {
    ready = poll(fds, count, ms);
  } while (ready < 0 && errno == EINTR);
  revents = fds[0].revents;
  woken = count == 2 && fds[1].revents != 0;
  return ready;
}

}  // namespace

struct Listener {
  std::string path;
  bool everyone = false;
  int listenFd = -1;
  int lockFd = -1;
  dev_t device = 0;
  ino_t inode = 0;
  int instances = 0;
};

namespace {

struct ListenerTable {
  std::mutex lock;
  std::map<std::string, std::shared_ptr<Listener>> byPath;
};

ListenerTable& table() {
  // Never destroyed: instances may still end while the process exits.
  static ListenerTable* instance = new ListenerTable;
  return *instance;
}

void closeListener(Listener& listener) {
  struct stat info {};
  // Remove the socket file only while it is still the one we made.
  if (lstat(listener.path.c_str(), &info) == 0 && info.st_dev == listener.device &&
      info.st_ino == listener.inode) {
    unlink(listener.path.c_str());
  }
  closeQuietly(listener.listenFd);
  listener.listenFd = -1;
  // Releasing the lock last: a newcomer may take the name only once the file is gone.
  closeQuietly(listener.lockFd);
  listener.lockFd = -1;
}

int openListener(Listener& listener) {
  sockaddr_un address;
  if (!fillAddress(listener.path, address)) {
    return ENAMETOOLONG;
  }
  const std::string lockPath = listener.path + ".lock";
  listener.lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (listener.lockFd < 0) {
    return errno;
  }
  while (flock(listener.lockFd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) {
      const int error = errno == EWOULDBLOCK ? EADDRINUSE : errno;
      closeListener(listener);
      return error;
    }
  }
  // We hold the name: whatever socket file is left belongs to a server that is gone.
  struct stat info {};
  if (lstat(listener.path.c_str(), &info) == 0) {
    if (!S_ISSOCK(info.st_mode)) {
      closeListener(listener);
      return EEXIST;
    }
    unlink(listener.path.c_str());
  }
  listener.listenFd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener.listenFd < 0) {
    const int error = errno;
    closeListener(listener);
    return error;
  }
  if (bind(listener.listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    closeListener(listener);
    return error;
  }
  // Until this chmod the file has the umask's mode, which never lets others write to it,
  // and connecting needs write permission.
  if (chmod(listener.path.c_str(), listener.everyone ? 0666 : 0600) != 0 ||
      lstat(listener.path.c_str(), &info) != 0 || listen(listener.listenFd, kListenBacklog) != 0) {
    const int error = errno;
    listener.device = info.st_dev;
    listener.inode = info.st_ino;
    closeListener(listener);
    return error;
  }
  listener.device = info.st_dev;
  listener.inode = info.st_ino;
  return 0;
}

}  // namespace

std::string socketFileName(const std::string& name) {
  return kFilePrefix + name;
}

bool isValidName(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos && name != "." && name != "..";
}

std::string serverFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') {
    std::string folder(runtime);
    while (folder.size() > 1 && folder.back() == '/') {
      folder.pop_back();
    }
    return folder == "/" ? "/quillon" : folder + "/quillon";
  }
  if (geteuid() == 0) {
    return systemFolder();
  }
  KesString base = folderUtil::runtimeFolder();
  if (base.IsEmpty()) {
    return {};
  }
  return std::string(base.UTF8String()) + "/quillon";
}

std::vector<std::string> clientPaths(const std::string& name) {
  std::vector<std::string> paths;
  const std::string own = serverFolder();
  if (!own.empty()) {
    paths.push_back(own + "/" + socketFileName(name));
  }
  if (const std::string system = systemFolder(); own != system) {
    paths.push_back(system + "/" + socketFileName(name));
  }
  return paths;
}

std::shared_ptr<Listener> addServerInstance(const std::string& name,
                                            bool everyone,
                                            std::string& path,
                                            int& error) {
  const std::string folder = serverFolder();
  path = (folder.empty() ? std::string(".") : folder) + "/" + socketFileName(name);
  if (!isValidName(name)) {
    error = EINVAL;
    return nullptr;
  }
  if (folder.empty()) {
    error = ENOENT;
    return nullptr;
  }
  if ((error = prepareFolder(folder, everyone)) != 0) {
    return nullptr;
  }
  ListenerTable& t = table();
  std::lock_guard<std::mutex> lock(t.lock);
  auto found = t.byPath.find(path);
  if (found != t.byPath.end()) {
    Listener& listener = *found->second;
    if (listener.instances >= kMaxInstances) {
      error = EBUSY;
      return nullptr;
    }
    if (everyone && !listener.everyone) {
      if (chmod(listener.path.c_str(), 0666) != 0) {
        error = errno;
        return nullptr;
      }
      listener.everyone = true;
    }
    ++listener.instances;
    error = 0;
    return found->second;
  }
  auto listener = std::make_shared<Listener>();
  listener->path = path;
  listener->everyone = everyone;
  if ((error = openListener(*listener)) != 0) {
    return nullptr;
  }
  listener->instances = 1;
  t.byPath.emplace(path, listener);
  return listener;
}

void removeServerInstance(const std::shared_ptr<Listener>& listener) {
  if (!listener) {
    return;
  }
  ListenerTable& t = table();
  std::lock_guard<std::mutex> lock(t.lock);
  if (--listener->instances > 0) {
    return;
  }
  const auto found = t.byPath.find(listener->path);
  if (found != t.byPath.end() && found->second == listener) {
    t.byPath.erase(found);
  }
  closeListener(*listener);
}

int acceptClient(const Listener& listener, int wakeFd, PeerIdentity& peer) {
  for (;;) {
    short revents = 0;
    bool woken = false;
    if (waitReadable(listener.listenFd, wakeFd, -1, revents, woken) < 0 || woken) {
      return -1;
    }
    if ((revents & POLLIN) == 0) {
      if ((revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        return -1;
      }
      continue;
    }
    // Several instances may wake for one client; the others find nothing to accept.
    const int fd = accept4(listener.listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
        continue;
      }
      return -1;
    }
    // A client that gave up while it queued has closed its end (the kernel may still
    // take the greeting for it): skip it and wait for the next one.
    pollfd state = {fd, POLLRDHUP, 0};
    if (poll(&state, 1, 0) != 0 || send(fd, &kGreeting, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) {
      close(fd);
      continue;
    }
    widenSendBuffer(fd);
    peer = peerOf(fd);
    return fd;
  }
}

ConnectOutcome connectClient(const std::vector<std::string>& paths,
                             uint32_t timeoutMs,
                             int wakeFd,
                             int& fd,
                             PeerIdentity& peer) {
  fd = -1;
  const uint64_t deadline = tickSource::tickCount64() + timeoutMs;
  const bool forever = timeoutMs == kKesInfinite;
  const auto graceEnd =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kGreetingGraceMs);
  const auto waited = [&] {
    return !forever && tickSource::tickCount64() >= deadline &&
           std::chrono::steady_clock::now() >= graceEnd;
  };

  int socketFd = -1;
  for (size_t i = 0; i < paths.size() && socketFd < 0; ++i) {
    sockaddr_un address;
    if (!fillAddress(paths[i], address)) {
      continue;
    }
    for (;;) {
      socketFd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (socketFd < 0) {
        return ConnectOutcome::kFailed;
      }
      if (connect(socketFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        break;
      }
      const int error = errno;
      close(socketFd);
      socketFd = -1;
      if (error != EAGAIN) {
        // Nobody there (no file, or the stale file of a dead server): try the next place.
        break;
      }
      // The server's queue is full: every instance is busy and many clients wait.
      if (waited()) {
        return ConnectOutcome::kBusy;
      }
      short revents = 0;
      bool woken = false;
      waitReadable(-1, wakeFd, kWaitSliceMs, revents, woken);
      if (woken) {
        return ConnectOutcome::kFailed;
      }
    }
  }
  if (socketFd < 0) {
    return ConnectOutcome::kFailed;
  }

  for (;;) {
    short revents = 0;
    bool woken = false;
    const int ready = waitReadable(socketFd, wakeFd, kWaitSliceMs, revents, woken);
    if (ready < 0 || woken) {
      close(socketFd);
      return ConnectOutcome::kFailed;
    }
    if (revents != 0) {
      unsigned char greeting[2] = {0, 0};
      const ssize_t got = recv(socketFd, greeting, sizeof greeting, MSG_DONTWAIT);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
        continue;
      }
      if (got == 1 && greeting[0] == kGreeting) {
        // From here on every call may block, as a pipe handle does.
        const int flags = fcntl(socketFd, F_GETFL);
        fcntl(socketFd, F_SETFL, flags & ~O_NONBLOCK);
        widenSendBuffer(socketFd);
        peer = peerOf(socketFd);
        fd = socketFd;
        return ConnectOutcome::kConnected;
      }
      // Closed before an instance took us (the last one ended), or not our kind of server.
      close(socketFd);
      return ConnectOutcome::kFailed;
    }
    if (waited()) {
      close(socketFd);
      return ConnectOutcome::kBusy;
    }
  }
}

ReceiveOutcome receiveMessage(int fd, std::vector<unsigned char>& out, size_t maxBytes) {
  for (;;) {
    // With MSG_TRUNC the kernel reports the whole size of the next message, so the buffer
    // is sized by the bytes that really arrived.
    const ssize_t size = recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC);
    if (size < 0) {
      if (errno == EINTR) {
        continue;
      }
      return ReceiveOutcome::kFailed;
    }
    if (size == 0) {
      return ReceiveOutcome::kClosed;
    }
    if (static_cast<size_t>(size) > maxBytes) {
      return ReceiveOutcome::kTooLarge;
    }
    out.resize(static_cast<size_t>(size));
    ssize_t got;
    do {
      got = recv(fd, out.data(), out.size(), 0);
    } while (got < 0 && errno == EINTR);
    if (got != size) {
      return ReceiveOutcome::kFailed;
    }
    return ReceiveOutcome::kReceived;
  }
}

ReceiveOutcome dropQueuedMessages(int fd, size_t maxBytes, uint64_t& dropped) {
  for (;;) {
    const ssize_t size = recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
    if (size < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno == EAGAIN || errno == EWOULDBLOCK ? ReceiveOutcome::kReceived
                                                     : ReceiveOutcome::kFailed;
    }
    if (size == 0) {
      return ReceiveOutcome::kClosed;
    }
    if (static_cast<size_t>(size) > maxBytes) {
      return ReceiveOutcome::kTooLarge;
    }
    // Without MSG_PEEK a read into no buffer takes the whole message off the queue.
    ssize_t taken;
    do {
      taken = recv(fd, nullptr, 0, MSG_TRUNC | MSG_DONTWAIT);
    } while (taken < 0 && errno == EINTR);
    if (taken != size) {
      return ReceiveOutcome::kFailed;
    }
    ++dropped;
  }
}

HangUpOutcome waitHangUp(int fd, int wakeFd, int ms) {
  // POLLRDHUP without POLLIN: the kernel wakes a poller only for the events it asked for
  // (and errors and hang-ups), so data arriving on |fd| leaves this thread asleep.
  pollfd fds[2] = {{fd, POLLRDHUP, 0}, {wakeFd, POLLIN, 0}};
  const nfds_t count = wakeFd >= 0 ? 2 : 1;
  int ready;
  do {
    ready = poll(fds, count, ms < 0 ? -1 : ms);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) {
    return HangUpOutcome::kFailed;
  }
  if (count == 2 && fds[1].revents != 0) {
    return HangUpOutcome::kWoken;
  }
  if ((fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
    return HangUpOutcome::kHungUp;
  }
  if ((fds[0].revents & POLLNVAL) != 0) {
    return HangUpOutcome::kFailed;
  }
  return HangUpOutcome::kTimedOut;
}

bool sendMessage(int fd, const unsigned char* data, size_t size, SendWait wait, int& error) {
  const int flags = MSG_NOSIGNAL | (wait == SendWait::kNoWait ? MSG_DONTWAIT : 0);
  ssize_t sent;
  do {
    sent = send(fd, data, size, flags);
  } while (sent < 0 && errno == EINTR);
  error = sent < 0 ? errno : 0;
  return sent >= 0 && static_cast<size_t>(sent) == size;
}

int newWake() {
  return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

void signalWake(int wakeFd) {
  if (wakeFd >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = write(wakeFd, &one, sizeof one);
  }
}

}  // namespace kes::pipeSocket
