// ZimClient: one TCP connection to a push access point, direct or tunnelled through an
// HTTP proxy with CONNECT, carrying two streams:
//   - the positive stream: RequestAsync sends a request and waits (at most 30 s) for the
//     response with the same message key;
//   - the passive stream: WaitRequestAsync hands out the requests the server sends, which
//     SendResponseAsync answers.
//
// Threads. The owner thread is the managed thread on which the client was created; every
// public operation is called there, the async ones by cooperative tasks (KesTask). Only the
// owner thread touches the pending map, the response map, the passive queue and the flags,
// so no lock guards them. Blocking calls never run on it: the connect, the proxy dialogue
// and every send run on the client's own send thread ("KesAsyncSocketSend", a dynamic task
// thread), to which tasks jump and from which they come back; receiving runs on the
// client's receiving thread, which hands what it read to the owner thread as queued work.
//
// Ownership. A client is always held through a shared reference (Create). The receiving
// thread and every piece of work queued to the owner thread hold one too, so the object
// outlives the connection's last event. One client serves one connection: after a failed
// connect or CloseSocket, make a new client for the next attempt.
//
//   auto client = ZimClient::Create();                      // on the owner thread
//   KesTaskManager::QueueTaskRunnable(owner, new KesTaskFunctionalRunnable([=](KesTask& t) {
//     if (!client->ConnectAsync(t, u"10.0.0.5", 8000)) { return; }
//     std::shared_ptr<ZimResponse> response;
//     if (client->RequestAsync(t, client->NewRequest(kZimTypeKeepAlive), response) == 0) {
//       ... response->Type() ...
//     }
//     client->CloseSocket();
//   }));
//
// Hosts are dotted IPv4 addresses; no name resolution is done.

#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "KesString.h"
#include "KesTask.h"
#include "ZimMessage.h"

namespace kes {

// How long RequestAsync waits for its response.
inline constexpr uint32_t kZimRequestTimeoutMs = 30000;
// The most the proxy's reply headers may take before the connect gives up.
inline constexpr size_t kZimMaxProxyReply = 64 * 1024;

class ZimClient : public std::enable_shared_from_this<ZimClient> {
 public:
  // A client owned by the calling managed thread. An empty |proxyAddress| connects
  // directly; otherwise it is "host:port" of an HTTP proxy, and a non-empty |proxyUser|
  // makes the CONNECT request carry Basic authorization with |proxyPassword|.
  static std::shared_ptr<ZimClient> Create(const KesString& proxyAddress = KesString(),
                                           const KesString& proxyUser = KesString(),
                                           const KesString& proxyPassword = KesString());
  ~ZimClient();

  ZimClient(const ZimClient&) = delete;
  ZimClient& operator=(const ZimClient&) = delete;

  // Connects to |host| (dotted IPv4) and |port|, through the proxy when there is one.
  // Returns 1 when connected, 0 otherwise (also at once when called elsewhere than in a
  // task on the owner thread, or a second time).
  int ConnectAsync(KesTask& task, const KesString& host, int port);

  // Sends |request| and waits for its response. Returns 0 with |response| set, or 1 when
  // not connected, the connection has closed, the send failed or no response came within
  // kZimRequestTimeoutMs.
  int RequestAsync(KesTask& task,
                   const std::shared_ptr<ZimRequest>& request,
                   std::shared_ptr<ZimResponse>& response);

  // Takes the next request the server sent, waiting without limit while there is none.
  // Returns 0 with |request| set, or 1 when not connected or once the connection closed.
  // One task at a time may wait.
  int WaitRequestAsync(KesTask& task, std::shared_ptr<ZimRequest>& request);

  // Sends |response| (to a server request). Returns 1 when every byte went out, else 0.
  int SendResponseAsync(KesTask& task, const std::shared_ptr<ZimResponse>& response);

  // Closes the connection, stops the send thread, gives the receiving thread up to 500 ms
  // to end and fails every waiting request and the passive waiter. Safe to call more than
  // once, and while ConnectAsync is in progress (the connect then fails).
  void CloseSocket();

  // A request of |type| with the next sequence number (1 for the first one).
  std::shared_ptr<ZimRequest> NewRequest(uint8_t type);

  int ClientNumber() const { return number_; }
  int OwnerThreadKey() const { return ownerKey_; }
  // 0 while there is no send thread.
  int SendThreadKey() const { return sendKey_; }
  bool IsConnected() const { return connected_ != 0; }
  // The receiving side has seen the connection end (or an invalid stream).
  bool IsClosed() const { return closed_ != 0; }

  // Test seams. The hook runs on the send thread after each complete send.
  void SetAfterSendHookForTesting(std::function<void()> hook) { afterSend_ = std::move(hook); }
  // Owner thread: requests waiting for their response, responses stored and not taken.
  size_t WaitingRequestCountForTesting() const;
  size_t StoredResponseCountForTesting() const { return responses_.size(); }

 private:
  struct ReceiverEnd;

  ZimClient(const KesString& proxyAddress,
            const KesString& proxyUser,
            const KesString& proxyPassword);

  bool OnOwnerThread(const char* function) const;
  // Send thread: the connect (and the proxy dialogue); the socket stays open either way.
  bool ConnectDirect(int fd, const KesString& host, int port);
  bool ConnectThroughProxy(int fd, const KesString& host, int port, std::string& leftover);
  bool ProxyDialogue(int fd, const KesString& host, int port, std::string& leftover);
  // Owner thread: jumps to the send thread, sends |bytes| and comes back. A failure is
  // logged under |function| with |errorFormat| filled with the system error.
  bool SendOnSendThread(KesTask& task,
                        const KesBuffer& bytes,
                        const char* function,
                        const char16_t* errorFormat);
  void StopSendThread();

  static void ReceivingThreadProc(std::shared_ptr<ZimClient> client,
                                  int fd,
                                  std::string leftover,
                                  std::shared_ptr<ReceiverEnd> end);
  // Owner thread handlers of what the receiving thread saw.
  void DoReceiveMessages(const std::vector<std::shared_ptr<ZimMessage>>& messages);
  void DoReceiveInvalidStream();
  void DoReceiveClosed();

  const KesString proxyAddress_;
  const KesString proxyUser_;
  const KesString proxyPassword_;
  int socket_ = -1;
  const int ownerKey_;
  int sendKey_ = 0;
  std::thread receivingThread_;
  std::shared_ptr<ReceiverEnd> receiverEnd_;
  uint64_t sequence_ = 0;
  int connected_ = 0;
  const int number_;
  int closed_ = 0;
  int passiveWaiting_ = 0;
  std::deque<std::shared_ptr<ZimRequest>> passive_;
  std::map<KesString, KesString> pending_;
  std::map<KesString, std::shared_ptr<ZimResponse>> responses_;

  // The socket while ConnectAsync is on the send thread, so that CloseSocket can abort a
  // blocking connect or proxy dialogue by shutting it down. Owner thread only.
  int connectingSocket_ = -1;
  bool connectStarted_ = false;
  // Set by CloseSocket; read on the send thread before the connect starts.
  std::atomic<bool> closeRequested_{false};
  std::function<void()> afterSend_;
};

}  // namespace kes
