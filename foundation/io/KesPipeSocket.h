// pipeSocket: the operating-system side of KesAsyncNamedPipe. A named pipe is a Unix
// domain socket of type SOCK_SEQPACKET (message boundaries kept) named
// "KesAsyncNamedPipe_<name>" in the pipe folder:
//
//   $XDG_RUNTIME_DIR/quillon        when the variable holds an absolute path
//   /run/quillon                    for root without one (the system service)
//   <runtime folder>/quillon        otherwise (folderUtil::runtimeFolder())
//
// A client looks in its own folder first and then in /run/quillon, so that a user's
// program reaches the system service. QUILLON_SYSTEM_PIPE_FOLDER (an absolute path) stands
// for /run/quillon in both roles, so that tests never meet a service running on the machine.
//
// Server instances. All instances of one name in this process share one listening
// socket, kept in a process-wide table; the socket file exists while at least one
// instance does and is removed with the last. A lock file beside it
// ("KesAsyncNamedPipe_<name>.lock", held with flock) tells a live server of another
// process, whose name is never taken over, from the stale socket file of a dead one,
// which is replaced.
//
// Waiting versus busy. A connecting client sits in the listening socket's queue until an
// instance accepts it. The accepting instance sends one greeting byte at once; the client
// reads it before it reports "connected" and callers never see it. A client that gets no
// greeting within its time-out (and a short grace that covers the scheduling of a
// waiting instance) gives up as busy; an instance that later takes the abandoned
// connection finds its greeting refused and waits on.
//
// Internal to KesFoundation. Thread: any; the table is guarded by its own lock. Every
// blocking call also watches a wake descriptor (an eventfd), whose signal ends it.

#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

namespace kes::pipeSocket {

inline constexpr int kMaxInstances = 32;
// The largest message a pipe carries; a larger one is refused and ends the connection.
inline constexpr size_t kMaxMessageBytes = 1024 * 1024;
inline constexpr unsigned char kGreeting = 0x06;
// How long a client gives a waiting instance to greet it beyond its own time-out.
inline constexpr int kGreetingGraceMs = 100;

// The folder in which this process creates its servers, without trailing "/"; empty
// when there is none.
std::string serverFolder();
// The socket paths a client tries for |name|, in order.
std::vector<std::string> clientPaths(const std::string& name);
std::string socketFileName(const std::string& name);

// A name is one file-name part: not empty, not "." or "..", no "/" and no zero. Whether
// the whole path fits a socket address shows when the socket is made.
bool isValidName(const std::string& name);

struct Listener;

struct PeerIdentity {
  pid_t pid = -1;
  uid_t uid = static_cast<uid_t>(-1);
};

// Adds one server instance of |name| (creating the listening socket for the first one).
// |everyone|: socket mode 0666 in a folder everyone may enter; otherwise 0600. On
// failure returns null and sets |error| (an errno value: EBUSY for too many instances,
// EADDRINUSE for a live server of another process). |path| receives the socket path.
std::shared_ptr<Listener> addServerInstance(const std::string& name,
                                            bool everyone,
                                            std::string& path,
                                            int& error);
// Ends one instance; the last one closes and removes the socket.
void removeServerInstance(const std::shared_ptr<Listener>& listener);

// Blocks until a client is accepted and greeted (returns its descriptor) or |wakeFd| is
// signalled or the listener fails (returns -1).
int acceptClient(const Listener& listener, int wakeFd, PeerIdentity& peer);

enum class ConnectOutcome {
  kConnected,
  kFailed,
  kBusy,
};

// Connects to the first of |paths| that has a server and waits to be greeted, for up to
// |timeoutMs| of the tick source (kKesInfinite: without limit) plus the grace. |fd|
// receives the connected descriptor.
ConnectOutcome connectClient(const std::vector<std::string>& paths,
                             uint32_t timeoutMs,
                             int wakeFd,
                             int& fd,
                             PeerIdentity& peer);

enum class ReceiveOutcome {
  kReceived,
  // The other end closed the connection (or sent an empty message).
  kClosed,
  kTooLarge,
  kFailed,
};

// Receives one message whole into |out|, after learning its size; one above |maxBytes|
// is left unread and reported.
ReceiveOutcome receiveMessage(int fd, std::vector<unsigned char>& out, size_t maxBytes);
// Reads and drops, without waiting, every whole message already queued on |fd|, and adds
// their number to |dropped|. kReceived: the queue is empty and the connection still open;
// kClosed: the other end has closed it; kTooLarge: the next message is above |maxBytes|
// (left unread).
ReceiveOutcome dropQueuedMessages(int fd, size_t maxBytes, uint64_t& dropped);

enum class HangUpOutcome {
  // The connection ended (the other end closed it or went away, or it was shut down here).
  kHungUp,
  kWoken,
  kTimedOut,
  kFailed,
};

// Waits up to |ms| (negative: without limit) for the connection on |fd| to end or |wakeFd|
// to be signalled. Only the end of the connection is waited for, never readable data, so
// messages arriving meanwhile do not wake the waiting thread.
HangUpOutcome waitHangUp(int fd, int wakeFd, int ms);

enum class SendWait {
  kWait,
  // Fails with EAGAIN instead of waiting when the socket's send buffer has no room.
  kNoWait,
};

// Sends one message; true when all of it went out.
bool sendMessage(int fd, const unsigned char* data, size_t size, SendWait wait, int& error);

// A wake descriptor (an eventfd), or -1.
int newWake();
// Makes |wakeFd| readable for good.
void signalWake(int wakeFd);

}  // namespace kes::pipeSocket
