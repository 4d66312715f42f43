// ZimUserManager: keeps the signed-in user present on the push channel. It walks the list of
// push access points, connects (ZimClient), proves the user's ticket in the two-step
// sign-on, keeps the connection alive, answers the server's requests and turns change
// notifications into an immediate reminder poll. A dropped connection is reconnected at
// once and the list is walked again; when no access point can be reached any more the
// sign-in module is asked to go offline. Leaving the signed-in state signs off.
//
// Beyond that, the session reconnects at once when the machine wakes from sleep or the
// network comes back (QueueSystemWake, fed by ZimWakeWatcher), instead of waiting for the
// dead connection to be noticed, and asks for one reminder poll.
//
//   auto manager = ZimUserManager::Create(host);             // once per module
//   manager->QueueRunZimLoop(status, clientSettings);          // after the panel's launch
//   manager->QueuePendingTicket({ticketID, ticket, aesKey});   // on a renewed ticket
//   manager->QueueSignOffZim();                                // on leaving the signed-in state
//
// Threads. Everything runs as cooperative tasks on the session thread (key 2, "KesIO"),
// which owns every ZimClient the manager creates; the Queue* operations may be called from
// any thread and hand their data over by queuing work there. The effects meant for the user
// interface (the connected flag, the reminder poll's wake-up) are queued to the UI thread
// (key 1). The session state is touched only on the session thread, so no lock guards it.
//
// Ownership. The manager is held through a shared reference; the tasks it starts hold one
// too, so it outlives its last loop. It shares the host, so that work it queued to the UI
// thread never meets a host that is gone.
//
// Registry. At the start of every session loop the machine's "SOFTWARE\Quillon" values
// "NoZim" (a number: not 0 disables the push channel) and "NypHostAndPort" (a text: replaces
// the access points of the sign-in answer) are read.

#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "ConfigurationApi.h"
#include "KesPublisherV3.h"
#include "KesString.h"
#include "KesTask.h"
#include "SignInApi.h"
#include "ZimClient.h"
#include "ZimMessage.h"

namespace kesm {

inline constexpr int kZimSessionThreadKey = 2;
inline constexpr int kZimUiThreadKey = 1;
// How long the keep-alive loop waits between two keep-alive requests.
inline constexpr uint32_t kZimKeepAliveIntervalMs = 40000;
// The waits before the next attempt: after a failed connect or an unanswered sign-on step,
// and after a refused sign-on step.
inline constexpr uint32_t kZimRetryWaitMs = 1000;
inline constexpr uint32_t kZimRefusedWaitMs = 3000;
// Attempts per access point, and again after each signed-on connection ended.
inline constexpr int kZimAttemptsPerEntry = 2;

// A ticket handed over by the sign-in module's renewal, not yet taken by the session loop.
struct ZimAuthTicket {
  kes::KesString ticketID;
  kes::KesString ticket;
  kes::KesString aesKey;
};

// The user of one session loop.
struct ZimUserInfo {
  // "%d:%s@%s": employee number, personal account, enterprise account.
  kes::KesString identity;
  kes::KesString deviceId;
  kes::KesString ticketID;
  kes::KesString ticket;
  // Kept for the session, not used on this channel.
  kes::KesString aesKey;
};

enum class ZimWakeReason {
  // The machine woke from sleep.
  kResume,
  // A default route appeared: the network came back.
  kNetworkReturn,
};

// What the session needs of the module around it.
class ZimSessionHost {
 public:
  virtual ~ZimSessionHost() = default;
  // UI thread: 1 while a connection is signed on, 0 otherwise.
  virtual void SetConnected(int connected) = 0;
  // Any thread: the publisher of another module, or null.
  virtual kes::KesPublisherV3* FindPublisher(const char16_t* moduleName) = 0;
  // UI thread: a change was announced; the reminder poll fetches the counts at once. By
  // default the poll's wait ("KesmCommunication" / "NextGetRemindGlobalInfo") is ended.
  virtual void WakeReminderPoll();
};

// The host inside the framework: publishers through the framework host; the connected flag
// is kept here for the module's exit check.
class FrameworkZimSessionHost : public ZimSessionHost {
 public:
  void SetConnected(int connected) override { connected_ = connected; }
  kes::KesPublisherV3* FindPublisher(const char16_t* moduleName) override;
  // UI thread.
  int Connected() const { return connected_; }

 private:
  int connected_ = 0;
};

class ZimUserManager : public std::enable_shared_from_this<ZimUserManager> {
 public:
  static std::shared_ptr<ZimUserManager> Create(std::shared_ptr<ZimSessionHost> host);

  ZimUserManager(const ZimUserManager&) = delete;
  ZimUserManager& operator=(const ZimUserManager&) = delete;

  // Any thread: start RunZimLoop as a task on the session thread with copies of the sign-in
  // status and the client settings.
  void QueueRunZimLoop(const UICommandQueryStatusResult& status,
                       const SyncQueryClientSettingResult& clientSettings);
  // Any thread: start SignOffZim as a task on the session thread.
  void QueueSignOffZim();
  // Any thread: make |ticket| the pending ticket, replacing an earlier one not yet taken.
  void QueuePendingTicket(const ZimAuthTicket& ticket);
  // Any thread: reconnect at once and ask for one reminder poll. Several calls before the
  // session thread gets to them count once.
  void QueueSystemWake(ZimWakeReason reason);

  // Session thread, in a task: the session loop. Returns when the list of access points is
  // used up or the session was replaced or signed off.
  void RunZimLoop(kes::KesTask& task,
                  const UICommandQueryStatusResult& status,
                  const SyncQueryClientSettingResult& clientSettings);
  // Session thread, in a task: ends the current session and signs the connection off.
  void SignOffZim(kes::KesTask& task);
  // Session thread.
  void SetPendingTicket(const ZimAuthTicket& ticket);
  void OnSystemWake(ZimWakeReason reason);

  // The proof of the ticket for the nonces n1 (ours) and n2 (the server's); logs the inputs
  // with the ticket value masked.
  static kes::KesString HashTicket(const kes::KesString& ticketID,
                                   const kes::KesString& ticket,
                                   const kes::KesString& n1,
                                   const kes::KesString& n2);
  // A fresh n1: 16 random bytes as 32 upper-case hexadecimal digits; empty when the system's
  // random source fails.
  static kes::KesString MakeNonce();

  // Session thread; for tests.
  bool HasCurrentSessionForTesting() const { return currentSession_ != nullptr; }
  bool HasCurrentClientForTesting() const { return currentClient_ != nullptr; }
  int RunningLoopsForTesting() const { return runningLoops_; }

 private:
  // What one attempt at an access point came to.
  enum class AttemptEnd {
    kFailed,     // connect or sign-on failed (the wait is done)
    kSignedOff,  // was signed on; the connection ended
  };

  // The access points of one loop: the working list grows while it is walked.
  struct AccessPoints {
    std::vector<kes::KesString> initial;
    std::vector<kes::KesString> working;
    size_t index = 0;
  };

  explicit ZimUserManager(std::shared_ptr<ZimSessionHost> host);

  AttemptEnd RunAttempt(kes::KesTask& task,
                        const std::shared_ptr<ZimUserInfo>& session,
                        int serial,
                        const kes::KesString& host,
                        int port,
                        AccessPoints& points);
  // Sends the two sign-on steps. On a failure the client is closed and the wait before the
  // next attempt is over when it returns false.
  bool SignOn(kes::KesTask& task,
              const std::shared_ptr<kes::ZimClient>& client,
              const ZimUserInfo& user,
              int serial);
  void RunSignedOn(kes::KesTask& task,
                   const std::shared_ptr<ZimUserInfo>& session,
                   const std::shared_ptr<kes::ZimClient>& client);
  void RunZimPassiveLoop(kes::KesTask& task,
                         const std::shared_ptr<ZimUserInfo>& session,
                         const std::shared_ptr<kes::ZimClient>& client);
  void RunZimKeepAliveLoop(kes::KesTask& task, const std::shared_ptr<kes::ZimClient>& client);
  // Waits |ms| before the next attempt; a system wake ends the wait early, and an attempt
  // that a system wake cut short does not wait at all.
  void WaitBeforeRetry(kes::KesTask& task, int serial, uint32_t ms);
  void QueueConnectedFlag(int connected);
  void QueueReminderWakeUp();
  void QueueOffline(const std::shared_ptr<ZimUserInfo>& session);

  const std::shared_ptr<ZimSessionHost> host_;
  // Session loops that have not returned yet.
  int runningLoops_ = 0;
  std::shared_ptr<ZimUserInfo> currentSession_;
  // The serial number of the current session's loop, naming its retry wait.
  int currentSerial_ = 0;
  int nextSerial_ = 0;
  std::shared_ptr<kes::ZimClient> currentClient_;
  // The client of an attempt still connecting or signing on.
  std::shared_ptr<kes::ZimClient> attemptClient_;
  std::shared_ptr<ZimAuthTicket> pendingTicket_;
  // The number of the latest attempt, and of the latest one a system wake cut short.
  uint64_t attempts_ = 0;
  uint64_t wokenAttempt_ = 0;
  // Set by QueueSystemWake (any thread) until the session thread handles the wake.
  std::atomic<bool> wakePending_{false};
};

}  // namespace kesm
