// KesAsyncNamedPipe: one end of a local message pipe, server or client, that carries
// KesSharedMessage values between processes (the platform service and its clients).
//
// The blocking steps (waiting for a client, connecting, reading) run on a receive thread
// of the pipe's own, a managed thread named "KesAsyncNamedPipeRecv" with a dynamic key:
// the calling task jumps there for the call and back to its own thread afterwards, so the
// caller's thread keeps running its other work meanwhile. Sending is one write on the
// caller's thread.
//
// A server name has up to kMaxInstances instances in a process; each object is one
// instance that serves one client. A client that finds no instance waiting is busy
// (ClientResultBusy) unless one comes free within its time-out. The pipe lives in the
// pipe folder (see KesPipeSocket.h) as a Unix domain socket named
// "KesAsyncNamedPipe_<name>".
//
//   // server, inside a task on thread 2
//   auto pipe = std::make_shared<KesAsyncNamedPipe>();
//   if (pipe->ConnectAsServer(task, u"QuilPlatform", 1)) {
//     KesSharedMessage request;
//     while (pipe->ReceiveSharedMessage(task, request)) {
//       pipe->SendSharedMessage(answer(request));
//     }
//   }
//   pipe->CloseConnection();
//
//   // client
//   if (pipe.ConnectAsClient(task, u"QuilPlatform", 3000) == KesAsyncNamedPipe::ClientResultBusy)
//
// Messages above kMaxMessageBytes are neither sent nor received: a peer sending one has
// its connection closed, as has one sending more texts than SetMaxTexts allows.
//
// Sending. SendSharedMessage waits while the other end's unread messages fill the
// connection's outgoing queue (the socket's send buffer, room for at least one largest
// message). A thread that serves other peers too uses TrySendSharedMessage, which never
// waits: a full queue is reported as SendResultQueueFull and the caller closes the
// connection of a peer that does not read.
//
// Thread: ConnectAsServer, ConnectAsClient, ReceiveSharedMessage and WaitForHangUp only
// from inside a running KesTask on a managed thread (they fail otherwise).
// SendSharedMessage from any thread. CloseConnection from the thread whose task uses the
// pipe, where it also ends a wait or read that task is in; from another thread only while
// no connect or receive is under way. One task receives (or waits for the hang-up) on a
// pipe at a time.
// Ownership: copies share one connection, which closes on CloseConnection through any
// of them or when the last copy goes away.

#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <sys/types.h>

#include "KesExport.h"
#include "KesSharedMessage.h"
#include "KesString.h"

namespace kes {

class KesTask;

class KES_EXPORT KesAsyncNamedPipe {
 public:
  enum ClientResult {
    ClientResultConnected = 1,
    // No such pipe, or another error.
    ClientResultFailed = 2,
    // Every instance is taken and none came free within the time-out.
    ClientResultBusy = 3,
  };

  static constexpr int kMaxInstances = 32;
  static constexpr size_t kMaxMessageBytes = 1024 * 1024;

  // Records the calling thread as the owner and takes the next pipe id.
  KesAsyncNamedPipe();
  KesAsyncNamedPipe(const KesAsyncNamedPipe& other);
  KesAsyncNamedPipe& operator=(const KesAsyncNamedPipe& other);
  virtual ~KesAsyncNamedPipe();

  // Creates one server instance of |pipeName| and waits for a client. |allowEveryone|
  // nonzero lets every local user connect (socket mode 0666), otherwise only this user
  // (0600). Returns 1 with a client connected, 0 when the instance cannot be created
  // (logged) or the wait ends without a client (CloseConnection meanwhile).
  int ConnectAsServer(KesTask& task, const char16_t* pipeName, int allowEveryone);
  // Connects to a server instance of |pipeName|, waiting up to |timeoutMs| for a busy one
  // to come free (0: not at all; 0xFFFFFFFF: without limit).
  ClientResult ConnectAsClient(KesTask& task, const char16_t* pipeName, uint32_t timeoutMs);

  enum SendResult {
    SendResultSent,
    // The peer has left so much unread that the message found no room.
    SendResultQueueFull,
    // Not connected, the peer went away, or the message is too large.
    SendResultFailed,
  };

  // Writes |message| as one pipe message; 1 when it was sent, 0 otherwise.
  int SendSharedMessage(const KesSharedMessage& message);
  // The same without ever waiting (see the header comment).
  [[nodiscard]] SendResult TrySendSharedMessage(const KesSharedMessage& message);
  // A received message with more than |maxTexts| texts is refused unread: the receive
  // fails and the connection ends (0, the default: no limit). Set it before receiving.
  void SetMaxTexts(int maxTexts) { maxTexts_ = maxTexts; }
  // Reads the next message into |message|; 1 on success, 0 when the pipe is closed or
  // broken (then |message| is unchanged and the pipe should be closed).
  int ReceiveSharedMessage(KesTask& task, KesSharedMessage& message);

  // Waits, on the receive thread, for the connection to end: the other end closes it or
  // goes away, a message above kMaxMessageBytes arrives (the connection is closed), or
  // CloseConnection. Messages that arrive meanwhile do not end the wait and do not wake a
  // thread: every |drainMs| (and once the connection has ended) the ones queued are read and
  // dropped unparsed, so that a peer that sends now and then never fills the queue; choose
  // |drainMs| well below the time the peer needs to fill it. Returns the number of messages
  // dropped (0 at once when not connected or called outside a task). For a link that is
  // only kept to learn when the other end goes away.
  uint64_t WaitForHangUp(KesTask& task, uint32_t drainMs);

  // Closes the connection, or ends a wait for a client, and stops the receive thread
  // (waiting for it without limit). Does nothing when nothing is open.
  void CloseConnection();

  KesString GetPipeId() const { return pipeId_; }
  int GetOwnerThreadKey() const { return ownerThreadKey_; }
  // The receive thread's key; 0 while no connect has started one.
  int GetReceiveThreadKey() const;
  bool IsConnected() const;
  // The other end's process and user (from the socket's credentials); -1 while not
  // connected. On a server they say who the client is.
  pid_t GetPeerProcessId() const;
  uid_t GetPeerUserId() const;

  // The socket path a server of this process creates for |pipeName|.
  static KesString ServerPath(const char16_t* pipeName);
  // The socket paths a client of this process tries for |pipeName|, in order (none for a
  // name that is not valid).
  static std::vector<KesString> ClientPaths(const char16_t* pipeName);

 private:
  struct Connection;

  SendResult Send(const KesSharedMessage& message, bool wait);

  int ownerThreadKey_;
  int maxTexts_ = 0;
  KesString pipeId_;
  std::shared_ptr<Connection> connection_;
};

}  // namespace kes
