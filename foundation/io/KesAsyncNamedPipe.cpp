/*
 * Carries KesSharedMessage values over a local socket connection, running every blocking step
 * (accepting, connecting, reading and waiting for the hang-up) on a receive thread. The calling
 * KesTask jumps to that thread through taskUtil::tryRunOnThread and comes back afterwards. Each
 * pipe object holds a shared Connection whose lock guards the descriptors, the receive thread key,
 * the server instance and the peer identity, and copies of a pipe share it. A connect calls Begin
 * before the jump, the receive thread calls Adopt once a socket is connected, and Close wakes that
 * thread, stops it and only then closes the descriptors. Sending reads the descriptor under the
 * lock and writes on the caller's thread.
 */
#include "KesAsyncNamedPipe.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "KesLogger.h"
#include "KesPipeSocket.h"
#include "KesTask.h"
#include "KesTaskManager.h"
#include "KesTaskUtil.h"

namespace kes {

// Keeps the header's public limits equal to the ones the socket layer works with, so the two
// cannot drift apart unnoticed.
static_assert(KesAsyncNamedPipe::kMaxInstances == pipeSocket::kMaxInstances);
static_assert(KesAsyncNamedPipe::kMaxMessageBytes == pipeSocket::kMaxMessageBytes);

namespace {

// Every pipe's receive thread gets this same name.
constexpr char kReceiveThreadName[] = "KesAsyncNamedPipeRecv";

// Gives each pipe object a process-wide id: the shared counter is bumped under the mutex, so the
// first pipe gets "Pipe-1" and the next "Pipe-2", with no duplicates across threads. Only the
// increment is locked; the formatting happens outside the lock.
KesString nextPipeId() {
  static std::mutex lock;
  static int counter = 0;
  int id;
  {
    std::lock_guard<std::mutex> guard(lock);
    id = ++counter;
  }
  return KesString::FormatString(u"Pipe-%d", id);
}

// A null name is treated as the empty string; the result is the UTF-8 form that the socket layer
// works in.
std::string nativeName(const char16_t* name) {
  KesString text(name == nullptr ? u"" : name);
  return text.UTF8String();
}

// Turns a UTF-8 path from the socket layer back into a KesString for log lines and the static path
// queries.
KesString wideOf(const std::string& text) {
  return KesString(text.c_str(), KesStringEncodingUTF8);
}

}  // namespace

// The state that copies of a pipe share. Every field is guarded by |lock|; the receive
// thread reads the descriptors only while the connection is open, and they are closed
// only after that thread has stopped.
struct KesAsyncNamedPipe::Connection {
  // Guards every field below; Close never holds it while stopping the receive thread.
  mutable std::mutex lock;
  // Key of the receive thread that a connect started; 0 means none.
  int receiveKey = 0;
  // Connected socket; -1 until Adopt takes one.
  int fd = -1;
  // Descriptor that signalWake uses to interrupt a blocking accept, connect, read or hang-up wait;
  // -1 when there is none.
  int wakeFd = -1;
  // The server instance while ConnectAsServer holds one; empty for a client.
  std::shared_ptr<pipeSocket::Listener> listener;
  pipeSocket::PeerIdentity peer;
  // Set by Close while a connect is under way, so that its outcome is dropped.
  bool closing = false;

  // Releasing the last holder closes whatever is still open, so dropping every copy also stops the
  // receive thread, waiting for it without limit.
  ~Connection() { Close(); }

  // True before any connect and after a finished Close; Close's early return uses the same test,
  // and both connects refuse to start otherwise.
  bool IsIdle() const {
    std::lock_guard<std::mutex> guard(lock);
    return receiveKey == 0 && fd < 0 && !listener && wakeFd < 0;
  }

  // Runs before the task jumps to the receive thread, so a Close issued while the connect blocks
  // already finds the thread key and the wake descriptor. It also clears a closing flag left over
  // from an earlier Close.
  void Begin(int key, int wake, std::shared_ptr<pipeSocket::Listener> server) {
    std::lock_guard<std::mutex> guard(lock);
    receiveKey = key;
    wakeFd = wake;
    listener = std::move(server);
    closing = false;
  }

  // Takes a connected descriptor, unless Close came first; false then (and |newFd| is
  // closed).
  bool Adopt(int newFd, const pipeSocket::PeerIdentity& newPeer) {
    std::lock_guard<std::mutex> guard(lock);
    // Close has begun, so the new descriptor is closed here and the connect reports failure
    // instead of a connection that is being torn down.
    if (closing) {
      close(newFd);
      return false;
    }
    fd = newFd;
    peer = newPeer;
    return true;
  }

  // Works in three steps. Under the lock it marks closing, signals the wake descriptor and shuts
  // the socket down, so the receive thread's blocking call returns. Without the lock it stops that
  // thread; the lock must be free then because Adopt takes it on that thread. Only after the
  // thread has stopped are the descriptors and listener taken under the lock and closed outside
  // it, so the thread never uses a closed descriptor.
  void Close() {
    int key;
    {
      std::lock_guard<std::mutex> guard(lock);
      // Nothing is open, so a second Close, or one on a pipe that never connected, does nothing.
      if (receiveKey == 0 && fd < 0 && !listener && wakeFd < 0) {
        return;
      }
      closing = true;
      key = receiveKey;
      // Ends a wait for a client or a server, and a read, on the receive thread.
      pipeSocket::signalWake(wakeFd);
      if (fd >= 0) {
        shutdown(fd, SHUT_RDWR);
      }
    }
    if (key != 0) {
      KesTaskManager::StopTaskThread(key, kKesInfinite);
    }
    int oldFd;
    int oldWake;
    std::shared_ptr<pipeSocket::Listener> oldListener;
    {
      std::lock_guard<std::mutex> guard(lock);
      oldFd = fd;
      oldWake = wakeFd;
      oldListener.swap(listener);
      fd = -1;
      wakeFd = -1;
      receiveKey = 0;
      // Resets the peer so the getters stop reporting the last peer's identity.
      peer = pipeSocket::PeerIdentity{};
    }
    if (oldFd >= 0) {
      close(oldFd);
    }
    if (oldWake >= 0) {
      close(oldWake);
    }
    // Releases the server instance after the lock is gone, like the descriptors.
    pipeSocket::removeServerInstance(oldListener);
  }
};

// Records the creating thread's key and takes a fresh id; the connection starts idle.
KesAsyncNamedPipe::KesAsyncNamedPipe()
    : ownerThreadKey_(KesTaskManager::CurrentThreadKey()),
      pipeId_(nextPipeId()),
      connection_(std::make_shared<Connection>()) {}

// Copies also copy pipeId_ and maxTexts_, so two copies report the same id.
KesAsyncNamedPipe::KesAsyncNamedPipe(const KesAsyncNamedPipe& other) = default;
KesAsyncNamedPipe& KesAsyncNamedPipe::operator=(const KesAsyncNamedPipe& other) = default;

// The connection closes when its last holder lets go of it (Connection's destructor).
KesAsyncNamedPipe::~KesAsyncNamedPipe() = default;

// Only a task on a managed thread can jump to the receive thread, hence the key check. The receive
// thread starts before the instance is created and is stopped again if creation fails. The wake
// descriptor is made only once an instance exists; if that fails, the instance is removed and
// errno is what gets logged.
int KesAsyncNamedPipe::ConnectAsServer(KesTask& task, const char16_t* pipeName, int allowEveryone) {
  const int ownKey = KesTaskManager::CurrentThreadKey();
  if (ownKey == kKesThreadKeyNone) {
    KES_LOG(KesLogLevelError).message = u"ConnectAsServer outside a managed thread";
    return 0;
  }
  // This local reference keeps the Connection alive for the whole call, including while the task
  // runs on the receive thread, even if this object is reassigned meanwhile.
  const std::shared_ptr<Connection> connection = connection_;
  if (!connection->IsIdle()) {
    KES_LOG(KesLogLevelError).message.Format(u"Pipe Already Open, Id: %s", pipeId_.GetString());
    return 0;
  }
  const std::string name = nativeName(pipeName);
  const int receiveKey = KesTaskManager::StartDynamicTaskThread(kReceiveThreadName);
  std::string path;
  int error = 0;
  std::shared_ptr<pipeSocket::Listener> listener =
      pipeSocket::addServerInstance(name, allowEveryone != 0, path, error);
  const int wake = listener ? pipeSocket::newWake() : -1;
  if (listener && wake < 0) {
    error = errno;
    pipeSocket::removeServerInstance(listener);
    listener.reset();
  }
  if (!listener) {
    // The operation name and the text are matched by the tests. |error| is the socket layer's
    // code, or errno from newWake.
    KES_LOG_AS(KesLogLevelError, "kes::KesAsyncNamedPipe::ConnectAsServer", "KesAsyncNamedPipe")
        .message.Format(u"CreateNamedPipe Error: %d, Name: %s", error, wideOf(path).GetString());
    KesTaskManager::StopTaskThread(receiveKey, kKesInfinite);
    return 0;
  }
  // Recorded before the wait, so that a CloseConnection meanwhile can wake the accept and stop the
  // thread.
  connection->Begin(receiveKey, wake, listener);

  int fd = -1;
  pipeSocket::PeerIdentity peer;
  bool adopted = false;
  // Runs on the receive thread: the accept blocks until a client connects or the wake is
  // signalled, and Adopt stores the socket unless Close has begun.
  taskUtil::tryRunOnThread(task, receiveKey, [&] {
    fd = pipeSocket::acceptClient(*listener, wake, peer);
    adopted = fd >= 0 && connection->Adopt(fd, peer);
  });
  // Covers a failed accept, a woken wait and a refused adopt alike. Close stops the thread and
  // releases the instance, so a failed connect leaves the pipe idle again.
  if (!adopted) {
    connection->Close();
    return 0;
  }
  KES_LOG(KesLogLevelInfo)
      .message.Format(u"Pipe Client Connected, Id: %s, Pid: %d, Uid: %d", pipeId_.GetString(),
                      static_cast<int>(peer.pid), static_cast<int>(peer.uid));
  return 1;
}

// Unlike the server path, the thread is started and Begin runs even for an invalid name or a
// failed newWake; the lambda then returns at once with kFailed. Every failure therefore goes
// through Close and leaves the receive key at 0.
KesAsyncNamedPipe::ClientResult KesAsyncNamedPipe::ConnectAsClient(KesTask& task,
                                                                   const char16_t* pipeName,
                                                                   uint32_t timeoutMs) {
  const int ownKey = KesTaskManager::CurrentThreadKey();
  if (ownKey == kKesThreadKeyNone) {
    KES_LOG(KesLogLevelError).message = u"ConnectAsClient outside a managed thread";
    return ClientResultFailed;
  }
  const std::shared_ptr<Connection> connection = connection_;
  if (!connection->IsIdle()) {
    KES_LOG(KesLogLevelError).message.Format(u"Pipe Already Open, Id: %s", pipeId_.GetString());
    return ClientResultFailed;
  }
  const std::string name = nativeName(pipeName);
  // An invalid name yields no paths, so the connect fails without trying any socket.
  const std::vector<std::string> paths =
      pipeSocket::isValidName(name) ? pipeSocket::clientPaths(name) : std::vector<std::string>();
  const int receiveKey = KesTaskManager::StartDynamicTaskThread(kReceiveThreadName);
  const int wake = pipeSocket::newWake();
  connection->Begin(receiveKey, wake, nullptr);

  pipeSocket::ConnectOutcome outcome = pipeSocket::ConnectOutcome::kFailed;
  taskUtil::tryRunOnThread(task, receiveKey, [&] {
    if (wake < 0 || paths.empty()) {
      return;
    }
    int fd = -1;
    pipeSocket::PeerIdentity peer;
    // Tries the paths in order and waits up to timeoutMs for a busy instance to come free; a wake
    // ends the wait early.
    outcome = pipeSocket::connectClient(paths, timeoutMs, wake, fd, peer);
    if (outcome == pipeSocket::ConnectOutcome::kConnected && !connection->Adopt(fd, peer)) {
      outcome = pipeSocket::ConnectOutcome::kFailed;
    }
  });
  // Only kConnected keeps the thread and socket; busy and failed both close and differ only in the
  // result.
  switch (outcome) {
    case pipeSocket::ConnectOutcome::kConnected:
      return ClientResultConnected;
    case pipeSocket::ConnectOutcome::kBusy:
      connection->Close();
      return ClientResultBusy;
    case pipeSocket::ConnectOutcome::kFailed:
      break;
  }
  connection->Close();
  return ClientResultFailed;
}

// Only SendResultSent counts as 1. In wait mode QueueFull is never returned, so every other
// outcome is a failure.
int KesAsyncNamedPipe::SendSharedMessage(const KesSharedMessage& message) {
  return Send(message, true) == SendResultSent ? 1 : 0;
}

KesAsyncNamedPipe::SendResult KesAsyncNamedPipe::TrySendSharedMessage(
    const KesSharedMessage& message) {
  return Send(message, false);
}

// The descriptor is copied under the lock and written without it, so a send that waits never
// blocks Close or the getters.
KesAsyncNamedPipe::SendResult KesAsyncNamedPipe::Send(const KesSharedMessage& message, bool wait) {
  int fd;
  {
    std::lock_guard<std::mutex> guard(connection_->lock);
    fd = connection_->fd;
  }
  if (fd < 0) {
    return SendResultFailed;
  }
  KesBuffer bytes;
  message.ToBuffer(bytes);
  // Checked on the serialized bytes: an empty buffer, or one above kMaxMessageBytes (1048577 bytes
  // against the 1048576 limit, for example), is refused before anything is written.
  if (bytes.IsEmpty() || bytes.Size() > kMaxMessageBytes) {
    KES_LOG(KesLogLevelError)
        .message.Format(u"Pipe Message Too Large, Id: %s, Size: %I64d", pipeId_.GetString(),
                        static_cast<int64_t>(bytes.Size()));
    return SendResultFailed;
  }
  int error = 0;
  if (!pipeSocket::sendMessage(fd, bytes.GetByteBuffer(), bytes.Size(),
                               wait ? pipeSocket::SendWait::kWait : pipeSocket::SendWait::kNoWait,
                               error)) {
    // Only no-wait mode turns a full send buffer into QueueFull; in wait mode the same errno is an
    // ordinary failure.
    if (!wait && (error == EAGAIN || error == EWOULDBLOCK)) {
      return SendResultQueueFull;
    }
    // A peer that went away is the caller's ordinary business; anything else is worth
    // a line.
    if (error != EPIPE && error != ECONNRESET) {
      KES_LOG(KesLogLevelWarn)
          .message.Format(u"Pipe Send Error: %d, Id: %s", error, pipeId_.GetString());
    }
    return SendResultFailed;
  }
  return SendResultSent;
}

// Reads on the receive thread and parses on the caller's thread after the jump back, so |message|
// is touched only once a whole message has arrived.
int KesAsyncNamedPipe::ReceiveSharedMessage(KesTask& task, KesSharedMessage& message) {
  const int ownKey = KesTaskManager::CurrentThreadKey();
  if (ownKey == kKesThreadKeyNone) {
    KES_LOG(KesLogLevelError).message = u"ReceiveSharedMessage outside a managed thread";
    return 0;
  }
  const std::shared_ptr<Connection> connection = connection_;
  int fd;
  int receiveKey;
  {
    std::lock_guard<std::mutex> guard(connection->lock);
    fd = connection->fd;
    receiveKey = connection->receiveKey;
  }
  if (fd < 0 || receiveKey == 0) {
    return 0;
  }
  std::vector<unsigned char> bytes;
  pipeSocket::ReceiveOutcome outcome = pipeSocket::ReceiveOutcome::kFailed;
  // A negative limit is treated like 0, which means no limit.
  const size_t maxTexts = maxTexts_ > 0 ? static_cast<size_t>(maxTexts_) : 0;
  bool tooManyTexts = false;
  taskUtil::tryRunOnThread(task, receiveKey, [&] {
    outcome = pipeSocket::receiveMessage(fd, bytes, kMaxMessageBytes);
    // Counted on the raw bytes before anything is parsed. With SetMaxTexts(2), for example, a
    // message holding three texts counts above 2 and is refused.
    tooManyTexts = outcome == pipeSocket::ReceiveOutcome::kReceived && maxTexts > 0 &&
                   KesSharedMessage::CountTextsIn(bytes.data(), bytes.size(), maxTexts) > maxTexts;
    if (outcome == pipeSocket::ReceiveOutcome::kTooLarge || tooManyTexts) {
      // Never read it: end the connection, so that the peer learns of it too.
      shutdown(fd, SHUT_RDWR);
    }
  });
  // Each refusal returns 0 and leaves |message| unchanged; the socket is already shut down, but
  // the caller still has to close the pipe.
  if (tooManyTexts) {
    KES_LOG(KesLogLevelError)
        .message.Format(u"Pipe Message With More Than %d Texts Refused, Connection Closed, Id: %s",
                        maxTexts_, pipeId_.GetString());
    return 0;
  }
  if (outcome == pipeSocket::ReceiveOutcome::kTooLarge) {
    KES_LOG(KesLogLevelError)
        .message.Format(u"Pipe Message Above %d Bytes Refused, Connection Closed, Id: %s",
                        static_cast<int>(kMaxMessageBytes), pipeId_.GetString());
    return 0;
  }
  if (outcome != pipeSocket::ReceiveOutcome::kReceived) {
    return 0;
  }
  message.FromBytes(bytes.data(), bytes.size());
  return 1;
}

// Loops on the receive thread: waits up to one slice for a hang-up or the wake, then drops
// whatever is queued, adding the count to |dropped|. A wake or a failure ends the loop at once
// without draining. A hang-up ends it after one last drain; otherwise the loop continues only
// while the drain reports kReceived.
uint64_t KesAsyncNamedPipe::WaitForHangUp(KesTask& task, uint32_t drainMs) {
  if (KesTaskManager::CurrentThreadKey() == kKesThreadKeyNone) {
    KES_LOG(KesLogLevelError).message = u"WaitForHangUp outside a managed thread";
    return 0;
  }
  const std::shared_ptr<Connection> connection = connection_;
  int fd;
  int wake;
  int receiveKey;
  {
    std::lock_guard<std::mutex> guard(connection->lock);
    fd = connection->fd;
    wake = connection->wakeFd;
    receiveKey = connection->receiveKey;
  }
  if (fd < 0 || receiveKey == 0) {
    return 0;
  }
  // kKesInfinite (or beyond what poll takes): drop only once the connection has ended.
  const int sliceMs =
      drainMs > static_cast<uint32_t>(INT_MAX) ? -1 : std::max(1, static_cast<int>(drainMs));
  uint64_t dropped = 0;
  bool tooLarge = false;
  taskUtil::tryRunOnThread(task, receiveKey, [&] {
    for (;;) {
      const pipeSocket::HangUpOutcome waited = pipeSocket::waitHangUp(fd, wake, sliceMs);
      if (waited == pipeSocket::HangUpOutcome::kWoken ||
          waited == pipeSocket::HangUpOutcome::kFailed) {
        return;
      }
      // After a hang-up too: what the other end sent before it left is still queued.
      const pipeSocket::ReceiveOutcome drained =
          pipeSocket::dropQueuedMessages(fd, kMaxMessageBytes, dropped);
      if (drained == pipeSocket::ReceiveOutcome::kTooLarge) {
        tooLarge = true;
        shutdown(fd, SHUT_RDWR);
        return;
      }
      if (waited == pipeSocket::HangUpOutcome::kHungUp ||
          drained != pipeSocket::ReceiveOutcome::kReceived) {
        return;
      }
    }
  });
  // Logged after the jump back, with the same text that ReceiveSharedMessage uses for an oversized
  // message.
  if (tooLarge) {
    KES_LOG(KesLogLevelError)
        .message.Format(u"Pipe Message Above %d Bytes Refused, Connection Closed, Id: %s",
                        static_cast<int>(kMaxMessageBytes), pipeId_.GetString());
  }
  return dropped;
}

// Acts on the shared Connection, so the close reaches every copy.
void KesAsyncNamedPipe::CloseConnection() {
  connection_->Close();
}

int KesAsyncNamedPipe::GetReceiveThreadKey() const {
  std::lock_guard<std::mutex> guard(connection_->lock);
  return connection_->receiveKey;
}

bool KesAsyncNamedPipe::IsConnected() const {
  std::lock_guard<std::mutex> guard(connection_->lock);
  return connection_->fd >= 0;
}

// Read under the lock; after Close this is a default PeerIdentity's value.
pid_t KesAsyncNamedPipe::GetPeerProcessId() const {
  std::lock_guard<std::mutex> guard(connection_->lock);
  return connection_->peer.pid;
}

uid_t KesAsyncNamedPipe::GetPeerUserId() const {
  std::lock_guard<std::mutex> guard(connection_->lock);
  return connection_->peer.uid;
}

// Built from the socket layer's folder and the file name for the name's UTF-8 form; no socket is
// created.
KesString KesAsyncNamedPipe::ServerPath(const char16_t* pipeName) {
  const std::string folder = pipeSocket::serverFolder();
  return wideOf(folder + "/" + pipeSocket::socketFileName(nativeName(pipeName)));
}

// An invalid name gives an empty list, the same case in which ConnectAsClient fails without trying
// any path.
std::vector<KesString> KesAsyncNamedPipe::ClientPaths(const char16_t* pipeName) {
  const std::string name = nativeName(pipeName);
  std::vector<KesString> paths;
  if (pipeSocket::isValidName(name)) {
    for (const std::string& path : pipeSocket::clientPaths(name)) {
      paths.push_back(wideOf(path));
    }
  }
  return paths;
}

}  // namespace kes
