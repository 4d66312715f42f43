/*
 * Keeps a push channel to the server open for a signed-in user and turns its notifications into
 * reminder polls. Queued tasks run the loop, sign-off and wake handling on the session thread.
 * RunZimLoop walks the access points and calls RunAttempt, which connects and signs on in two
 * steps with a SHA-512 ticket proof. RunSignedOn then answers server requests in a passive loop
 * while a keep-alive loop runs on the client's owner thread. The loops share currentSession_,
 * currentSerial_, currentClient_ and attemptClient_ with SignOffZim and OnSystemWake, which close
 * sockets and yield named waits so that a loop notices at once. A loop that ends queues an offline
 * command, unless a newer session has taken its place.
 */
#include "ZimUserManager.h"

#include <string>
#include <utility>

#include <openssl/rand.h>
#include <openssl/sha.h>

#include "FrameworkUtility.h"
#include "KesBuffer.h"
#include "KesFrameworkV3.h"
#include "KesHttpResult.h"
#include "KesLogger.h"
#include "KesRegUtil.h"
#include "KesTaskManager.h"
#include "ZimProtocol.h"

namespace kesm {

using kes::KesBuffer;
using kes::KesString;
using kes::KesTask;
using kes::KesTaskManager;

namespace {

// Registry key under the local machine hive, from which the NoZim switch and the NypHostAndPort
// list are read.
constexpr const char16_t* kRegPath = u"SOFTWARE\\Quillon";
// The channel of the manager's own waits: the retry wait of a loop and the keep-alive wait
// of a connection, each under a name of its own.
constexpr const char16_t* kWaitChannel = u"ZimUserManager";

// Ties a loop's retry wait to its serial, so SignOffZim and OnSystemWake can wake that loop's wait
// alone; serial 3 gives "Retry(3)".
KesString retryWaitName(int serial) {
  return KesString::FormatString(u"Retry(%d)", serial);
}

// Keyed by the client number, so RunSignedOn can end the keep-alive wait of its own connection
// without touching any other.
KesString keepAliveWaitName(const kes::ZimClient& client) {
  return KesString::FormatString(u"KeepAlive(%d)", client.ClientNumber());
}

// "host:port" with a decimal port; anything else is not an access point.
bool parseAccessPoint(const KesString& entry, KesString& host, int& port) {
  // A host containing further colons splits into more than two parts and is rejected.
  const kes::KesArray<KesString> parts = entry.Split(u":");
  if (parts.GetCount() != 2) {
    return false;
  }
  const std::u16string& digits = parts[1].Str();
  // The five-digit cap keeps value within int before the range check. "h:8080" gives port 8080,
  // "h:" fails on empty digits, and "h:70000" passes this check but fails the one below.
  if (digits.empty() || digits.size() > 5) {
    return false;
  }
  int value = 0;
  for (const char16_t ch : digits) {
    if (ch < u'0' || ch > u'9') {
      return false;
    }
    value = value * 10 + (ch - u'0');
  }
  if (value > 65535) {
    return false;
  }
  host = parts[0];
  port = value;
  return true;
}

// Hashes the bytes as given and returns the Base64 text of the 64-byte digest, which is 88
// characters with padding.
KesString base64Sha512(const std::string& text) {
  unsigned char digest[SHA512_DIGEST_LENGTH];
  SHA512(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return KesBuffer(digest, SHA512_DIGEST_LENGTH).GetBase64();
}

const char16_t* wakeReasonText(ZimWakeReason reason) {
  // Every reason other than kResume is logged as a network return.
  return reason == ZimWakeReason::kResume ? u"Resumed From Sleep" : u"Network Returned";
}

}  // namespace

kes::KesPublisherV3* FrameworkZimSessionHost::FindPublisher(const char16_t* moduleName) {
  return kes::globalFrameworkV3()->FindPublisher(moduleName);
}

std::shared_ptr<ZimUserManager> ZimUserManager::Create(std::shared_ptr<ZimSessionHost> host) {
  // The queued methods call shared_from_this and weak_from_this, which need the object to be owned
  // by a shared_ptr; Create supplies one.
  return std::shared_ptr<ZimUserManager>(new ZimUserManager(std::move(host)));
}

ZimUserManager::ZimUserManager(std::shared_ptr<ZimSessionHost> host) : host_(std::move(host)) {}

void ZimUserManager::QueueRunZimLoop(const UICommandQueryStatusResult& status,
                                     const SyncQueryClientSettingResult& clientSettings) {
  // The strong reference keeps the manager alive for the whole loop, and runningLoops_ counts the
  // loops in flight.
  auto self = shared_from_this();
  KesTaskManager::QueueTaskRunnable(
      kZimSessionThreadKey,
      new kes::KesTaskFunctionalRunnable([self, status, clientSettings](KesTask& task) {
        ++self->runningLoops_;
        self->RunZimLoop(task, status, clientSettings);
        --self->runningLoops_;
      }));
}

void ZimUserManager::QueueSignOffZim() {
  auto self = shared_from_this();
  KesTaskManager::QueueTaskRunnable(
      kZimSessionThreadKey,
      new kes::KesTaskFunctionalRunnable([self](KesTask& task) { self->SignOffZim(task); }));
}

void ZimUserManager::QueuePendingTicket(const ZimAuthTicket& ticket) {
  // A weak reference, so a ticket arriving after the manager is gone is dropped. The ticket is
  // stored on the session thread, the same thread on which RunAttempt reads it.
  std::weak_ptr<ZimUserManager> weak = weak_from_this();
  KesTaskManager::QueueRunnable(kZimSessionThreadKey,
                                new kes::KesFunctionalRunnable([weak, ticket] {
                                  if (auto self = weak.lock()) {
                                    self->SetPendingTicket(ticket);
                                  }
                                }));
}

void ZimUserManager::QueueSystemWake(ZimWakeReason reason) {
  // Coalesces wakes: only the first one since the last OnSystemWake queues a runnable, because
  // OnSystemWake clears the flag.
  if (wakePending_.exchange(true)) {
    return;
  }
  std::weak_ptr<ZimUserManager> weak = weak_from_this();
  KesTaskManager::QueueRunnable(kZimSessionThreadKey,
                                new kes::KesFunctionalRunnable([weak, reason] {
                                  if (auto self = weak.lock()) {
                                    self->OnSystemWake(reason);
                                  }
                                }));
}

void ZimUserManager::SetPendingTicket(const ZimAuthTicket& ticket) {
  pendingTicket_ = std::make_shared<ZimAuthTicket>(ticket);
}

void ZimUserManager::RunZimLoop(KesTask& task,
                                const UICommandQueryStatusResult& status,
                                const SyncQueryClientSettingResult& clientSettings) {
  // An absent NoZim value or a zero one lets the loop run.
  uint32_t noZim = 0;
  if (kes::regUtil::readRegValue(kes::KesRegHiveLocalMachine, kRegPath, u"NoZim", noZim) &&
      noZim != 0) {
    KES_LOG(kes::KesLogLevelInfo).message = u"NoZim Set, Push Channel Not Used";
    return;
  }
  KesString list;
  // A non-empty registry list takes precedence over the access points that the status supplies.
  if (!kes::regUtil::readRegValue(kes::KesRegHiveLocalMachine, kRegPath, u"NypHostAndPort", list) ||
      list.IsEmpty()) {
    list = status.nypIPs;
  }
  if (list.IsEmpty()) {
    KES_LOG(kes::KesLogLevelWarn).message = u"No Push Access Point";
    return;
  }

  // Each loop gets a fresh session object. Older loops compare currentSession_ with their own
  // object and stop once it has been replaced.
  auto session = std::make_shared<ZimUserInfo>();
  session->identity.Format(u"%d:%s@%s", status.employeeID, status.account.GetString(),
                           status.enterprise.GetString());
  session->deviceId = clientSettings.deviceId;
  session->ticketID = status.ticketID;
  session->ticket = status.ticket;
  session->aesKey = status.aesKey;
  currentSession_ = session;
  const int serial = ++nextSerial_;
  currentSerial_ = serial;
  // The old client is moved out first, so its keep-alive loop already sees currentClient_ changed
  // when CloseSocket wakes it.
  if (currentClient_ != nullptr) {
    // A connection of a replaced session would otherwise stay open until the server spoke.
    auto old = std::move(currentClient_);
    currentClient_.reset();
    old->CloseSocket();
  }

  AccessPoints points;
  // Entries are separated by "|", as in "a:1|b:2".
  const kes::KesArray<KesString> parts = list.Split(u"|");
  for (int i = 0; i < parts.GetCount(); ++i) {
    points.initial.push_back(parts[i]);
  }
  points.working = points.initial;
  KES_LOG(kes::KesLogLevelInfo)
      .message.Format(u"Zim Loop Started, Access Points: %s", list.GetString());

  // The index lives in points, so RunAttempt can rebuild the working list and reset the position
  // during the walk.
  for (points.index = 0; points.index < points.working.size(); ++points.index) {
    KesString host;
    int port = 0;
    if (!parseAccessPoint(points.working[points.index], host, port)) {
      KES_LOG(kes::KesLogLevelWarn)
          .message.Format(u"Illegal Access Point: %s", points.working[points.index].GetString());
      continue;
    }
    // Each entry gets kZimAttemptsPerEntry tries. A sign-on that later drops refills the count, so
    // only consecutive failures move the loop to the next entry. The loop stops when the session
    // is replaced or signed off, and ends once every entry has run out of tries.
    for (int attemptsLeft = kZimAttemptsPerEntry; attemptsLeft > 0 && currentSession_ == session;) {
      --attemptsLeft;
      if (RunAttempt(task, session, serial, host, port, points) == AttemptEnd::kSignedOff) {
        attemptsLeft = kZimAttemptsPerEntry;
      }
    }
  }

  KES_LOG(kes::KesLogLevelInfo).message = u"Zim Loop Ended";
  QueueOffline(session);
}

ZimUserManager::AttemptEnd ZimUserManager::RunAttempt(KesTask& task,
                                                      const std::shared_ptr<ZimUserInfo>& session,
                                                      int serial,
                                                      const KesString& host,
                                                      int port,
                                                      AccessPoints& points) {
  // Numbers each attempt so WaitBeforeRetry can tell whether a wake happened during this attempt.
  ++attempts_;
  kes::KesHttpProxy proxy;
  const bool withProxy = kes::FrameworkUtility::QuerySystemHttpProxy(proxy) != 0;
  // A ticket queued by QueuePendingTicket replaces the session's credentials here and is used only
  // once.
  if (pendingTicket_ != nullptr) {
    session->ticketID = pendingTicket_->ticketID;
    session->ticket = pendingTicket_->ticket;
    session->aesKey = pendingTicket_->aesKey;
    pendingTicket_.reset();
  }
  auto client = withProxy ? kes::ZimClient::Create(proxy.proxy, proxy.userName, proxy.password)
                          : kes::ZimClient::Create();
  // Published so SignOffZim and OnSystemWake can close a connection that is still signing on.
  attemptClient_ = client;
  if (!client->ConnectAsync(task, host, port)) {
    attemptClient_.reset();
    WaitBeforeRetry(task, serial, kZimRetryWaitMs);
    return AttemptEnd::kFailed;
  }
  const bool signedOn = SignOn(task, client, *session, serial);
  // SignOffZim may already have taken attemptClient_, so it is cleared only while it is still this
  // client.
  if (attemptClient_ == client) {
    attemptClient_.reset();
  }
  if (!signedOn) {
    return AttemptEnd::kFailed;
  }
  if (currentSession_ != session) {
    // Signed off or replaced while signing on: nobody wants this connection any more.
    client->CloseSocket();
    return AttemptEnd::kFailed;
  }

  // Every access point is tried again after a later drop. The entries already walked are
  // dropped at the same time, so that a long-lived session's list does not grow.
  const size_t remaining = points.working.size() - points.index;
  if (remaining < points.initial.size()) {
    points.working.erase(points.working.begin(),
                         points.working.begin() + static_cast<std::ptrdiff_t>(points.index));
    points.index = 0;
    points.working.insert(points.working.end(), points.initial.begin(), points.initial.end());
  }
  // Blocks until the connection drops or the session is replaced.
  RunSignedOn(task, session, client);
  return AttemptEnd::kSignedOff;
}

bool ZimUserManager::SignOn(KesTask& task,
                            const std::shared_ptr<kes::ZimClient>& client,
                            const ZimUserInfo& user,
                            int serial) {
  // n1 goes to the server in the first request, and the server's acceptance carries n2 in its
  // body.
  const KesString n1 = MakeNonce();
  if (n1.IsEmpty()) {
    KES_LOG(kes::KesLogLevelError).message = u"No Random Bytes for the Sign-On";
    client->CloseSocket();
    WaitBeforeRetry(task, serial, kZimRetryWaitMs);
    return false;
  }
  auto first = client->NewRequest(kes::kZimTypeSignOnFirst);
  std::shared_ptr<kes::ZimResponse> response;
  if (!first->AddTextHeader(kes::kZimKeyUser, user.identity) || !first->AddTextBody(n1) ||
      client->RequestAsync(task, first, response) != 0) {
    client->CloseSocket();
    WaitBeforeRetry(task, serial, kZimRetryWaitMs);
    return false;
  }
  if (response->Type() != kes::kZimTypeAccepted) {
    // A refusal waits kZimRefusedWaitMs, whereas transport failures wait kZimRetryWaitMs.
    WaitBeforeRetry(task, serial, kZimRefusedWaitMs);
    client->CloseSocket();
    return false;
  }
  const KesString n2 = response->GetFirstBodyString();

  // The proof is built from the ticket, n2, n1 and ticketID, in the order that the server checks.
  const KesString proof = HashTicket(user.ticketID, user.ticket, n1, n2);
  auto second = client->NewRequest(kes::kZimTypeSignOnSecond);
  response.reset();
  // The second body carries deviceId, ticketID and proof, in that order.
  if (!second->AddTextHeader(kes::kZimKeyUser, user.identity) ||
      !second->AddTextBody(user.deviceId) || !second->AddTextBody(user.ticketID) ||
      !second->AddTextBody(proof) || client->RequestAsync(task, second, response) != 0) {
    WaitBeforeRetry(task, serial, kZimRetryWaitMs);
    client->CloseSocket();
    return false;
  }
  if (response->Type() != kes::kZimTypeAccepted) {
    WaitBeforeRetry(task, serial, kZimRefusedWaitMs);
    client->CloseSocket();
    return false;
  }
  return true;
}

void ZimUserManager::RunSignedOn(KesTask& task,
                                 const std::shared_ptr<ZimUserInfo>& session,
                                 const std::shared_ptr<kes::ZimClient>& client) {
  KES_LOG(kes::KesLogLevelInfo)
      .message.Format(u"Zim Signed On, Client ( %d ), Identity: %s", client->ClientNumber(),
                      session->identity.GetString());
  // Set before the keep-alive loop is queued, because that loop ends as soon as currentClient_ is
  // not its client.
  currentClient_ = client;
  QueueConnectedFlag(1);
  auto self = shared_from_this();
  // The keep-alive runs on the client's owner thread, alongside the passive loop.
  KesTaskManager::QueueTaskRunnable(client->OwnerThreadKey(),
                                    new kes::KesTaskFunctionalRunnable([self, client](KesTask& t) {
                                      self->RunZimKeepAliveLoop(t, client);
                                    }));
  RunZimPassiveLoop(task, session, client);
  QueueConnectedFlag(0);
  // A sign-off or a newer session may already have replaced currentClient_, so it is cleared only
  // while it is still this client.
  if (currentClient_ == client) {
    currentClient_.reset();
  }
  client->CloseSocket();
  // The keep-alive loop ends now instead of at its next keep-alive.
  KesTaskManager::YieldTask(kWaitChannel, keepAliveWaitName(*client));
}

void ZimUserManager::RunZimPassiveLoop(KesTask& task,
                                       const std::shared_ptr<ZimUserInfo>& session,
                                       const std::shared_ptr<kes::ZimClient>& client) {
  for (;;) {
    std::shared_ptr<kes::ZimRequest> request;
    const int failed = client->WaitRequestAsync(task, request);
    // The session is checked before the result, so a replaced or signed-off session leaves quietly
    // without logging a closed connection.
    if (currentSession_ != session) {
      return;
    }
    if (failed != 0) {
      KES_LOG_AS(kes::KesLogLevelWarn, "ZimUserManager::RunZimPassiveLoop", "ZimUserManager")
          .message = u"Passive Loop Receive Conn Closed";
      return;
    }
    std::shared_ptr<kes::ZimResponse> answer;
    // Every notification is accepted, but only these two events wake the reminder poll. Any other
    // request type is answered as unsupported.
    if (request->Type() == kes::kZimTypeNotification) {
      const KesString event = request->FindHeaderString(kes::kZimKeyEvent);
      if (event.Compare(u"ChangeRemind") == 0 || event.Compare(u"RemindMessage") == 0) {
        QueueReminderWakeUp();
      }
      answer = kes::ZimResponse::Create(kes::kZimTypeAccepted, *request);
    } else {
      answer = kes::ZimResponse::Create(kes::kZimTypeUnsupported, *request);
    }
    client->SendResponseAsync(task, answer);
  }
}

void ZimUserManager::RunZimKeepAliveLoop(KesTask& task,
                                         const std::shared_ptr<kes::ZimClient>& client) {
  const KesString waitName = keepAliveWaitName(*client);
  for (;;) {
    // Returns after the interval or earlier when RunSignedOn yields this wait. A failed keep-alive
    // does not end the loop; only a change of currentClient_ does.
    task.AwaitYield(kWaitChannel, waitName, kZimKeepAliveIntervalMs);
    if (currentClient_ != client) {
      return;
    }
    std::shared_ptr<kes::ZimResponse> response;
    client->RequestAsync(task, client->NewRequest(kes::kZimTypeKeepAlive), response);
    if (currentClient_ != client) {
      return;
    }
  }
}

void ZimUserManager::SignOffZim(KesTask& task) {
  KES_LOG(kes::KesLogLevelInfo).message = u"Zim Sign Off";
  // Cleared first, so every loop of this session sees that it is no longer current.
  currentSession_.reset();
  // The serial is taken before it is zeroed, so the loop's retry wait can still be woken below.
  const int serial = currentSerial_;
  currentSerial_ = 0;
  if (attemptClient_ != nullptr) {
    // Not signed on yet: there is nothing to sign off.
    auto connecting = std::move(attemptClient_);
    attemptClient_.reset();
    connecting->CloseSocket();
  }
  if (currentClient_ != nullptr) {
    auto client = std::move(currentClient_);
    currentClient_.reset();
    std::shared_ptr<kes::ZimResponse> response;
    // The sign-off is sent only over a signed-on connection, and its response is ignored.
    client->RequestAsync(task, client->NewRequest(kes::kZimTypeSignOff), response);
    client->CloseSocket();
  }
  if (serial != 0) {
    // Wakes a pending retry wait, so the loop ends now instead of after the delay.
    KesTaskManager::YieldTask(kWaitChannel, retryWaitName(serial));
  }
}

void ZimUserManager::OnSystemWake(ZimWakeReason reason) {
  // Cleared first, so a wake that arrives while this runs queues another handler.
  wakePending_.store(false);
  KES_LOG(kes::KesLogLevelInfo)
      .message.Format(u"%s, Zim Reconnects at Once", wakeReasonText(reason));
  QueueReminderWakeUp();
  if (currentSession_ == nullptr) {
    return;
  }
  // A connection from before the sleep or over the old network is most likely dead; the
  // loop reconnects as soon as it sees it closed, without the wait of a failed attempt.
  wokenAttempt_ = attempts_;
  if (attemptClient_ != nullptr) {
    auto connecting = attemptClient_;
    connecting->CloseSocket();
  }
  if (currentClient_ != nullptr) {
    auto client = currentClient_;
    client->CloseSocket();
  }
  if (currentSerial_ != 0) {
    // Also ends a retry wait that is already in progress.
    KesTaskManager::YieldTask(kWaitChannel, retryWaitName(currentSerial_));
  }
}

void ZimUserManager::WaitBeforeRetry(KesTask& task, int serial, uint32_t ms) {
  if (wokenAttempt_ != attempts_) {
    task.AwaitYield(kWaitChannel, retryWaitName(serial), ms);
  }
}

void ZimUserManager::QueueConnectedFlag(int connected) {
  // The copy keeps the host alive inside the runnable, and SetConnected runs on the UI thread.
  std::shared_ptr<ZimSessionHost> host = host_;
  KesTaskManager::QueueRunnable(kZimUiThreadKey, new kes::KesFunctionalRunnable([host, connected] {
                                  host->SetConnected(connected);
                                }));
}

void ZimSessionHost::WakeReminderPoll() {
  // Yields the reminder poll's named wait, so the next poll runs now instead of at its scheduled
  // time.
  KesTaskManager::YieldTask(u"KesmCommunication", u"NextGetRemindGlobalInfo");
}

void ZimUserManager::QueueReminderWakeUp() {
  auto host = host_;
  KesTaskManager::QueueRunnable(
      kZimUiThreadKey, new kes::KesFunctionalRunnable([host] { host->WakeReminderPoll(); }));
}

void ZimUserManager::QueueOffline(const std::shared_ptr<ZimUserInfo>& session) {
  // Only this loop's own session is cleared; a newer one is left running.
  if (currentSession_ == session) {
    currentSession_.reset();
    currentSerial_ = 0;
  }
  if (currentSession_ != nullptr) {
    // A newer session runs: going offline now would end the new sign-in.
    KES_LOG(kes::KesLogLevelInfo).message = u"Zim Loop Replaced, Offline Not Requested";
    return;
  }
  kes::KesPublisherV3* signIn = host_->FindPublisher(u"KesmSignIn");
  if (signIn == nullptr) {
    KES_LOG(kes::KesLogLevelWarn).message = u"KesmSignIn Not Found, Offline Not Requested";
    return;
  }
  // Queues the offline command to the sign-in publisher without a completion callback.
  kes::QueueExecute(signIn, kes::KesCommandV3<UICommandOffline>(), nullptr);
}

KesString ZimUserManager::HashTicket(const KesString& ticketID,
                                     const KesString& ticket,
                                     const KesString& n1,
                                     const KesString& n2) {
  // The proof is Base64(SHA512(h2 + ticketID)), where h2 = Base64(SHA512(h1 + n1)) and h1 =
  // Base64(SHA512(ticket + n2)). Each step concatenates UTF-8 bytes with no separator, so swapping
  // any two inputs changes the result.
  const KesString h1 = base64Sha512(ticket.ToUtf8() + n2.ToUtf8());
  const KesString h2 = base64Sha512(h1.ToUtf8() + n1.ToUtf8());
  const KesString proof = base64Sha512(h2.ToUtf8() + ticketID.ToUtf8());
  // The ticket itself never goes to the log.
  KES_LOG_AS(kes::KesLogLevelInfo, "ZimUserManager::HashTicket", "ZimUserManager")
      .message.Format(
          u"Hash Compute\r\n Final: %s\r\n TicketId: %s\r\n TicketValue: %s\r\n n1: "
          u"%s\r\n n2: %s\r\n",
          proof.GetString(), ticketID.GetString(), u"***", n1.GetString(), n2.GetString());
  return proof;
}

KesString ZimUserManager::MakeNonce() {
  unsigned char bytes[16];
  // Returns an empty string when OpenSSL cannot supply randomness, and SignOn treats that as a
  // failed sign-on.
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    return KesString();
  }
  // Sixteen bytes give 32 hexadecimal characters.
  return KesBuffer(bytes, sizeof bytes).GetHexString();
}

}  // namespace kesm
