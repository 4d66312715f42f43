/*
 * Runs the update daemon's side of a pool of five named-pipe instances: clients query the cached
 * update offer, decline it, fetch notification details or stay connected as listeners that receive
 * heartbeats. Start loads the installed version and the stored policy, queues the pipe tasks and
 * the first update check on the daemon thread, and arms a periodic timer whose OnTimer either
 * checks again or, outside service mode, reports idleness once nobody listens. A check that finds
 * a newer version downloads and verifies the package, stores it as current_, writes the policy and
 * may launch the notification program on the launch thread. The servers_ and listeners_ maps,
 * nextPipe_ and the stopping_, exiting_, checking_, showing_ and delayWaiting_ flags are shared by
 * all of these paths. Stop wakes every suspended task, and NoteStopProgress calls the stop
 * callback once the last pipe task and the delayed wait have ended.
 */
#include "DaemonManager.h"

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include "KesAsyncHttpDownloader.h"
#include "KesAsyncHttpWorker.h"
#include "KesFileUtil.h"
#include "KesLogger.h"
#include "KesRegUtil.h"
#include "KesRunnable.h"
#include "KesStringUtil.h"
#include "KesTask.h"
#include "KesTaskManager.h"
#include "KesTaskRunnable.h"
#include "KesTickSource.h"
#include "UserProcess.h"

// posix_spawn in desktop mode passes this so the notification program inherits the daemon's own
// environment.
extern char** environ;

namespace quil {

using kes::KesLogLevelError;
using kes::KesLogLevelInfo;
using kes::KesLogLevelWarn;
using kes::KesSharedMessage;
using kes::KesString;
using kes::KesTask;
using kes::KesTaskManager;

namespace {

// Log readers know the entries by these names.
constexpr char kFile[] = "DaemonManager";
constexpr char kRunOnePipe[] = "DaemonManager::RunOnePipe";
constexpr char kLoadAppVersionInfo[] = "DaemonManager::LoadAppVersionInfo";
constexpr char kDoCheckUpdateConfig[] = "DaemonManager::DoCheckUpdateConfig";
constexpr char kDoDownloadPackage[] = "DaemonManager::DoDownloadPackage";

// The wait keys of a listener ("DaemonListenerPipe-<id>") and of the delayed notification.
constexpr const char16_t* kListenerWaitFirst = u"DaemonListenerPipe";
// Together these two strings form the key the delayed-notification task waits on and that Stop
// yields to wake it early.
constexpr const char16_t* kDelayWaitFirst = u"DaemonDelayNotify";
constexpr const char16_t* kDelayWaitSecond = u"Start";

// Callers only subtract two ticks as unsigned values, so an elapsed time stays right across a wrap
// of the counter as long as it is under 2^32.
uint32_t now() {
  return kes::tickSource::tickCount();
}

// A reply with a method code and no payload, used for acknowledgements, heartbeats and KSDP_NONE.
KesSharedMessage plainReply(uint8_t method) {
  return KesSharedMessage(method, kes::SharedMessageTypePlain);
}

// A reply carrying exactly one text, such as the policy XML or a notification's details.
KesSharedMessage textReply(uint8_t method, const KesString& text) {
  KesSharedMessage reply(method, kes::SharedMessageTypeTexts);
  reply.AppendText(text.GetString());
  return reply;
}

// Service mode keeps the policy per machine and other modes per user; LoadPolicy and WritePolicy
// both go through here, so a written policy is read back from the same hive.
kes::KesRegHive policyHive(kes::KesRunMode mode) {
  return mode == kes::KesRunModeService ? kes::KesRegHiveLocalMachine : kes::KesRegHiveCurrentUser;
}

// The user of the active session of seat0 (logind); false when nobody is active there.
bool activeSeatUser(uid_t& uid, std::string& session) {
  // sd_seat_get_active allocates the session id; it is freed on both paths, and free on a null
  // pointer does nothing.
  char* id = nullptr;
  uid_t user = 0;
  if (sd_seat_get_active("seat0", &id, &user) < 0 || id == nullptr) {
    free(id);
    return false;
  }
  session = id;
  free(id);
  uid = user;
  return true;
}

}  // namespace

// Dividing every period by the variable speeds the whole daemon up evenly, e.g. with a divisor of
// 10 a 1000 ms period becomes 100 ms; integer division can bring small periods down to 0.
DaemonTimings DaemonTimings::FromEnvironment() {
  DaemonTimings timings;
  const char* text = getenv("QUILLON_PLATFORM_TIME_DIVISOR");
  if (text == nullptr) {
    return timings;
  }
  char* end = nullptr;
  const long divisor = strtol(text, &end, 10);
  // Text such as "10x", an empty value, "0" or anything above 1000 leaves all defaults untouched
  // rather than scaling partly.
  if (end == text || *end != '\0' || divisor < 1 || divisor > 1000) {
    return timings;
  }
  const auto scale = [divisor](uint32_t ms) { return static_cast<uint32_t>(ms / divisor); };
  timings.timerPeriodMs = scale(timings.timerPeriodMs);
  timings.idleLimitMs = scale(timings.idleLimitMs);
  timings.checkSpacingMs = scale(timings.checkSpacingMs);
  timings.heartbeatMs = scale(timings.heartbeatMs);
  timings.secondMs = scale(timings.secondMs);
  timings.firstRequestMs = scale(timings.firstRequestMs);
  return timings;
}

// Per-connection state held through shared_ptr, so the pipe task, the sweep, Stop and a listener
// can each keep it alive after it leaves servers_.
struct DaemonManager::Server {
  kes::KesAsyncNamedPipe pipe;
  // Initialised from pipe, which must therefore stay declared before this member.
  kes::KesString id = pipe.GetPipeId();
  bool connected = false;
  // Set on accept; CloseSilentConnections measures the first-request limit from here.
  uint32_t acceptedTick = 0;
  // Set by the first message; until then the first-request limit runs.
  bool requested = false;
  // Set when a newer connection of the same process registers this listener's id.
  bool takenOver = false;
  // Stay -1 until a client connects; RunListener refuses a listener while peerPid is not positive.
  pid_t peerPid = -1;
  uid_t peerUid = static_cast<uid_t>(-1);
};

// Timings are read from the environment once here and stay fixed for the manager's life.
DaemonManager::DaemonManager(kes::KesRunMode mode,
                             KesString commonDataFolder,
                             std::function<void()> onIdle)
    : mode_(mode),
      commonDataFolder_(std::move(commonDataFolder)),
      onIdle_(std::move(onIdle)),
      timings_(DaemonTimings::FromEnvironment()) {}

// Order matters: the launch thread must exist before anything can queue a notification, the
// installed version must be known before LoadPolicy compares the stored policy with it, and the
// update folder must be in place before a check can download into it.
void DaemonManager::Start() {
  startTick_ = now();
  lastActivityTick_ = startTick_;
  KesTaskManager::StartTaskThread(kLaunchThreadKey, "LaunchNoti");

  updateFolder_ = commonDataFolder_;
  updateFolder_.Append(u"/Update");
  // The update folder holds what the service downloads and later offers to start: nobody
  // else may place or replace files in it.
  kes::folderUtil::createFolderPath(updateFolder_, 0700);
  // lstat does not follow links, so a symlink at this path fails S_ISDIR and is not chmodded; a
  // folder already present with looser bits is narrowed to 0700 here.
  struct stat info {};
  if (lstat(updateFolder_.ToUtf8().c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
      info.st_uid == geteuid()) {
    chmod(updateFolder_.ToUtf8().c_str(), 0700);
  }

  LoadAppVersionInfo();
  LoadPolicy();
  StartPipeServers();
  QueueCheck();
  // The timer holds only a weak pointer to the manager and calls OnTimer every timerPeriodMs.
  timer_ = KesTaskManager::AddTimer(
      new kes::KesWeakRunnable<DaemonManager>(weak_.GetWeakPtr(),
                                              [](DaemonManager& manager) { manager.OnTimer(); }),
      timings_.timerPeriodMs);
}

// The sweep runs only while a connection waits for its first request: an idle service
// must not wake every second to find nothing to close.
void DaemonManager::ArmSilentSweep() {
  // Keeps at most one sweep timer and arms none once stopping has begun.
  if (sweepTimer_ != nullptr || stopping_) {
    return;
  }
  sweepTimer_ = KesTaskManager::AddTimer(
      new kes::KesWeakRunnable<DaemonManager>(
          weak_.GetWeakPtr(), [](DaemonManager& manager) { manager.CloseSilentConnections(); }),
      timings_.secondMs > 0 ? timings_.secondMs : 1);
}

// onStopped is kept until NoteStopProgress finds no open pipe, no queued pipe task and no delayed
// wait left.
void DaemonManager::Stop(std::function<void()> onStopped) {
  stopping_ = true;
  onStopped_ = std::move(onStopped);
  for (kes::KesTimer** timer : {&timer_, &sweepTimer_}) {
    if (*timer != nullptr) {
      KesTaskManager::RemoveTimer(*timer);
      *timer = nullptr;
    }
  }
  KesTaskManager::StopTaskThread(kLaunchThreadKey, 0);
  // A task suspended when the thread ends would never finish: wake every one. Listeners
  // resume here and end; closing a pipe ends its wait for a client or its read, and the
  // task comes back through the queue to end.
  if (delayWaiting_) {
    KesTaskManager::YieldTask(kDelayWaitFirst, kDelayWaitSecond);
  }
  // Listeners are copied first so the loop does not rely on listeners_ staying unchanged while
  // their tasks are woken.
  std::vector<std::pair<uint32_t, std::shared_ptr<Server>>> listeners(listeners_.begin(),
                                                                      listeners_.end());
  for (const auto& [id, server] : listeners) {
    const KesString idText = KesString::FormatString(u"%u", id);
    KesTaskManager::YieldTask(kListenerWaitFirst, idText.GetString());
  }
  // Collected first for the same reason: closing a pipe sends its task down the path that erases
  // it from servers_.
  std::vector<std::shared_ptr<Server>> open;
  for (const auto& [id, server] : servers_) {
    open.push_back(server);
  }
  for (const std::shared_ptr<Server>& server : open) {
    server->connected = false;
    server->pipe.CloseConnection();
  }
  // When nothing was open, this finishes the stop at once.
  NoteStopProgress();
}

// Every path that ends a pipe task or the delayed wait calls this; it only proceeds on the last
// one. The callback is moved out and cleared before it runs, so it fires at most once.
void DaemonManager::NoteStopProgress() {
  if (!stopping_ || !onStopped_ || !servers_.empty() || nextPipe_ > 0 || delayWaiting_) {
    return;
  }
  KES_LOG_AS(KesLogLevelInfo, kRunOnePipe, kFile).message = u"QuilPlatform Pipes Ended";
  std::function<void()> onStopped = std::move(onStopped_);
  onStopped_ = nullptr;
  onStopped();
}

// Service mode never exits. Another mode stays alive while any listener remains or activity is
// more recent than idleLimitMs. Example: desktop mode, 0 listeners and sinceActivityMs at or above
// idleLimitMs gives Exit even when a check is due; otherwise Check comes only once sinceCheckMs
// reaches checkSpacingMs.
TimerDecision decideOnTimer(kes::KesRunMode mode,
                            size_t listeners,
                            uint32_t sinceActivityMs,
                            uint32_t sinceCheckMs,
                            const DaemonTimings& timings) {
  if (mode == kes::KesRunModeService || listeners > 0 || sinceActivityMs < timings.idleLimitMs) {
    return sinceCheckMs >= timings.checkSpacingMs ? TimerDecision::Check : TimerDecision::Nothing;
  }
  return TimerDecision::Exit;
}

void DaemonManager::OnTimer() {
  const uint32_t tick = now();
  switch (decideOnTimer(mode_, listeners_.size(), tick - lastActivityTick_, tick - lastCheckTick_,
                        timings_)) {
    case TimerDecision::Check:
      // Skips queueing while a check runs; DoCheckUpdateConfig also refuses a second concurrent
      // run.
      if (!checking_) {
        QueueCheck();
      }
      break;
    case TimerDecision::Exit:
      // exiting_ makes onIdle_ run once and also makes the pipe loops leave at their next step.
      if (!exiting_) {
        exiting_ = true;
        if (onIdle_) {
          onIdle_();
        }
      }
      break;
    case TimerDecision::Nothing:
      break;
  }
}

// The check runs as a task on the daemon thread so its HTTP request can suspend the task while
// waiting.
void DaemonManager::QueueCheck() {
  KesTaskManager::QueueTaskRunnable(
      kDaemonThreadKey,
      new kes::KesTaskFunctionalRunnable([weak = weak_.GetWeakPtr()](KesTask& task) {
        if (DaemonManager* manager = weak.Get()) {
          manager->DoCheckUpdateConfig(task);
        }
      }));
}

// ---- pipe servers ----

void DaemonManager::StartPipeServers() {
  // Keeps open servers plus queued pipe tasks at five: with 3 open and 1 queued, count starts at 4
  // and one more task is queued. nextPipe_ counts tasks queued but not yet started.
  for (int count = static_cast<int>(servers_.size()) + nextPipe_; count < 5; ++count) {
    ++nextPipe_;
    KesTaskManager::QueueTaskRunnable(
        kDaemonThreadKey,
        new kes::KesTaskFunctionalRunnable([weak = weak_.GetWeakPtr()](KesTask& task) {
          if (DaemonManager* manager = weak.Get()) {
            manager->RunOnePipe(task);
          }
        }));
  }
}

void DaemonManager::RunOnePipe(KesTask& task) {
  // This task has started, so it no longer counts as pending for StartPipeServers or
  // NoteStopProgress.
  --nextPipe_;
  if (stopping_) {
    NoteStopProgress();
    return;
  }
  auto server = std::make_shared<Server>();
  server->pipe.SetMaxTexts(kMaxRequestTexts);
  const KesString id = server->id;
  // Registered before waiting for a client, so Stop can find and close the pipe and end that wait.
  servers_[id] = server;
  KES_LOG_AS(KesLogLevelInfo, kRunOnePipe, kFile)
      .message.Format(u"QuilPlatform Pipe Created, Id: %s", id.GetString());
  // Suspends the task until a client connects; a failure is expected when Stop closes the pipe
  // meanwhile.
  if (!server->pipe.ConnectAsServer(task, kPlatformPipeName, 1)) {
    servers_.erase(id);
    if (stopping_) {
      KES_LOG_AS(KesLogLevelInfo, kRunOnePipe, kFile)
          .message.Format(u"QuilPlatform Pipe Closed, Id: %s", id.GetString());
      NoteStopProgress();
      return;
    }
    KES_LOG_AS(KesLogLevelError, kRunOnePipe, kFile)
        .message.Format(u"QuilPlatform Pipe Connect Error, Id: %s", id.GetString());
    return;
  }
  server->connected = true;
  server->acceptedTick = now();
  // This connection now waits for its first request, so the sweep must run.
  ArmSilentSweep();
  server->peerPid = server->pipe.GetPeerProcessId();
  server->peerUid = server->pipe.GetPeerUserId();
  KES_LOG_AS(KesLogLevelInfo, kRunOnePipe, kFile)
      .message.Format(u"QuilPlatform Pipe Connected, Id: %s, User: %u", id.GetString(),
                      static_cast<unsigned>(server->peerUid));
  // A refused peer skips the loop and falls through to the close below.
  const bool admitted = AdmitPeer(*server);
  while (admitted && !stopping_) {
    if (exiting_) {
      KES_LOG_AS(KesLogLevelWarn, kRunOnePipe, kFile)
          .message.Format(u"QuilPlatform Pipe Should Cancel When Desktop Mode Exiting, Id: %s",
                          id.GetString());
      break;
    }
    // Marks activity before the receive suspends the task, so a connected client counts as recent
    // activity for the idle decision.
    lastActivityTick_ = now();
    KesSharedMessage request;
    const int received = server->pipe.ReceiveSharedMessage(task, request);
    // Flags are tested again after the receive because Stop or the idle exit may have happened
    // while the task was suspended.
    if (stopping_) {
      break;
    }
    if (exiting_) {
      KES_LOG_AS(KesLogLevelWarn, kRunOnePipe, kFile)
          .message.Format(u"QuilPlatform Pipe Should Cancel When Desktop Mode Exiting, Id: %s",
                          id.GetString());
      break;
    }
    if (!received) {
      break;
    }
    server->requested = true;
    lastActivityTick_ = now();
    // A peer decides how much it sends: the line shows a bounded part of it.
    KES_LOG_AS(KesLogLevelInfo, kRunOnePipe, kFile)
        .message.Format(u"QuilPlatform Pipe Message Received, Id: %s, User: %u\r\n%s",
                        id.GetString(), static_cast<unsigned>(server->peerUid),
                        request.BoundedDescription(kLoggedTexts, kLoggedTextChars).GetString());
    // A listen request keeps the connection inside RunListener until the listener ends; the
    // connection then closes instead of reading another request.
    bool listener = false;
    Dispatch(task, server, request, listener);
    if (listener) {
      break;
    }
  }
  server->connected = false;
  server->pipe.CloseConnection();
  KES_LOG_AS(KesLogLevelInfo, kRunOnePipe, kFile)
      .message.Format(u"QuilPlatform Pipe Closed, Id: %s", id.GetString());
  servers_.erase(id);
  // Outside stopping and exiting, the freed slot is refilled so the pool returns to five.
  if (stopping_) {
    NoteStopProgress();
  } else if (!exiting_) {
    StartPipeServers();
  }
}

// Five instances serve everyone: one user (other than root and the service's own) may hold
// only some of them at once.
bool DaemonManager::AdmitPeer(const Server& server) const {
  const uid_t uid = server.peerUid;
  if (uid == 0 || uid == geteuid()) {
    return true;
  }
  int held = 0;
  for (const auto& [id, other] : servers_) {
    if (other.get() != &server && other->connected && other->peerUid == uid) {
      ++held;
    }
  }
  if (held < kMaxInstancesPerUser) {
    return true;
  }
  KES_LOG_AS(KesLogLevelWarn, kRunOnePipe, kFile)
      .message.Format(u"QuilPlatform Pipe Refused, Id: %s, User: %u, Connections Held: %d",
                      server.id.GetString(), static_cast<unsigned>(uid), held);
  return false;
}

// Runs every second while a connection waits for its first request: one that has not sent
// it within the limit gives its instance back. Once none waits, the sweep stops.
void DaemonManager::CloseSilentConnections() {
  // Silent connections are gathered first and closed after the scan, so closing does not alter
  // servers_ while it is being iterated.
  const uint32_t tick = now();
  std::vector<std::shared_ptr<Server>> silent;
  bool waiting = false;
  for (const auto& [id, server] : servers_) {
    if (server->connected && !server->requested) {
      // Unsigned tick difference, so a wrapped counter still yields the elapsed time.
      if (tick - server->acceptedTick >= timings_.firstRequestMs) {
        silent.push_back(server);
      } else {
        waiting = true;
      }
    }
  }
  // Connections closed in this pass no longer count as waiting, so the timer goes once only those
  // remain.
  if (!waiting && sweepTimer_ != nullptr) {
    KesTaskManager::RemoveTimer(sweepTimer_);
    sweepTimer_ = nullptr;
  }
  for (const std::shared_ptr<Server>& server : silent) {
    server->connected = false;
    KES_LOG_AS(KesLogLevelWarn, kRunOnePipe, kFile)
        .message.Format(u"QuilPlatform Pipe Closed Without Request, Id: %s, User: %u",
                        server->id.GetString(), static_cast<unsigned>(server->peerUid));
    // Ends the receive its task waits in; the task then closes as for a client gone.
    server->pipe.CloseConnection();
  }
}

// The send never waits. A full queue means the peer is not reading, so the connection is closed
// and any receive or listener loop on it ends. Both that case and a plain failure return false,
// which makes a listener stop.
bool DaemonManager::Reply(Server& server, const KesSharedMessage& reply) {
  switch (server.pipe.TrySendSharedMessage(reply)) {
    case kes::KesAsyncNamedPipe::SendResultSent:
      return true;
    case kes::KesAsyncNamedPipe::SendResultQueueFull:
      KES_LOG_AS(KesLogLevelWarn, kRunOnePipe, kFile)
          .message.Format(u"QuilPlatform Pipe Send Queue Full, Connection Closed, Id: %s, User: %u",
                          server.id.GetString(), static_cast<unsigned>(server.peerUid));
      server.connected = false;
      server.pipe.CloseConnection();
      return false;
    case kes::KesAsyncNamedPipe::SendResultFailed:
      break;
  }
  return false;
}

// Accepts root and the process's real user id. In service mode the user of the active seat0
// session is also accepted; in other modes nobody else is.
bool DaemonManager::MayChangePolicy(uid_t peer) const {
  if (peer == getuid() || peer == 0) {
    return true;
  }
  // The system service's policy belongs to the machine: besides root, the user sitting at
  // the machine may decline an update for it.
  uid_t active = 0;
  std::string session;
  return mode_ == kes::KesRunModeService && activeSeatUser(active, session) && active == peer;
}

// Every request gets at most one reply here; an unknown method is answered with KSDP_NONE.
void DaemonManager::Dispatch(KesTask& task,
                             const std::shared_ptr<Server>& server,
                             const KesSharedMessage& request,
                             bool& listener) {
  switch (request.GetMethod()) {
    case KSDP_QUERY_UPDATE:
      // With no cached policy the reply carries an empty text.
      Reply(*server,
            textReply(KSDP_QUERY_UPDATE_RESULT, current_ ? current_->ToXml() : KesString()));
      break;
    case KSDP_QUERY_IGNORE_UPDATE: {
      // The acknowledgement is sent before any test, so the client gets the same reply whether or
      // not the ignore is applied. It applies only when both parameters match the cached offer, so
      // declining a stale offer changes nothing.
      Reply(*server, plainReply(KSDP_QUERY_IGNORE_UPDATE_RESULT));
      if (current_ &&
          current_->localCurrentVersionNumber == static_cast<int>(request.GetWParam()) &&
          current_->updateVersionNumber == request.GetLParam()) {
        // The peer's user id is read from the pipe again at the moment of the request.
        const uid_t peer = server->pipe.GetPeerUserId();
        if (!MayChangePolicy(peer)) {
          KES_LOG_AS(KesLogLevelWarn, kRunOnePipe, kFile)
              .message.Format(u"Ignore Update Refused For User: %u", static_cast<unsigned>(peer));
          break;
        }
        // Changes the shared cached config in place, so later QUERY_UPDATE replies also carry the
        // hint before it is written.
        current_->localPromptHint = u"Ignore";
        WritePolicy(*current_, kRunOnePipe);
      }
      break;
    }
    case KSDP_QUERY_NOTIFICATION_DETAIL: {
      if (request.CountOfTexts() < 1) {
        KES_LOG_AS(KesLogLevelError, kRunOnePipe, kFile).message =
            u"KSDP_QUERY_NOTIFICATION_DETAIL Missing NotificationId";
        Reply(*server, plainReply(KSDP_NONE));
        break;
      }
      // details_ holds an entry only while its notification program runs; the entry is erased once
      // the launch returns.
      const auto found = details_.find(request.GetText(0));
      if (found == details_.end()) {
        KES_LOG_AS(KesLogLevelError, kRunOnePipe, kFile).message =
            u"KSDP_QUERY_NOTIFICATION_DETAIL NotificationId Not Found";
        Reply(*server, plainReply(KSDP_NONE));
        break;
      }
      Reply(*server, textReply(KSDP_QUERY_NOTIFICATION_DETAIL_RESULT, found->second));
      break;
    }
    case KSDP_LISTEN_START:
      listener = true;
      // Blocks this task until the listener is refused, taken over, fails a heartbeat or sees stop
      // or exit.
      RunListener(task, server, request.GetWParam());
      break;
    default:
      Reply(*server, plainReply(KSDP_NONE));
      break;
  }
}

void DaemonManager::RunListener(KesTask& task, const std::shared_ptr<Server>& server, uint32_t id) {
  // The id is the client's process id: only that process may register it, so nobody can
  // take another's id.
  if (server->peerPid <= 0 || static_cast<uint32_t>(server->peerPid) != id) {
    KES_LOG_AS(KesLogLevelWarn, kRunOnePipe, kFile)
        .message.Format(u"KSDP_LISTEN_START Refused, Id: %s, User: %u, Listener: %u, Process: %d",
                        server->id.GetString(), static_cast<unsigned>(server->peerUid), id,
                        static_cast<int>(server->peerPid));
    return;
  }
  const KesString idText = KesString::FormatString(u"%u", id);
  const auto older = listeners_.find(id);
  // Wakes the older link's wait under the shared key; once takenOver is set its loop breaks and
  // closes that connection.
  if (older != listeners_.end() && older->second != server) {
    // A reconnecting client: its newer link takes the id over and the older one closes.
    KES_LOG_AS(KesLogLevelInfo, kRunOnePipe, kFile)
        .message.Format(u"Listener %u Taken Over, Id: %s, Older: %s", id, server->id.GetString(),
                        older->second->id.GetString());
    older->second->takenOver = true;
    KesTaskManager::YieldTask(kListenerWaitFirst, idText.GetString());
  }
  // Overwrites any older entry, so the map keeps only the newest link per process id.
  listeners_[id] = server;
  if (Reply(*server, plainReply(KSDP_LISTEN_STARTED))) {
    for (;;) {
      // Waits up to heartbeatMs: a timeout sends a heartbeat, while a yield from Stop or a
      // takeover leads to the flag checks below.
      const uint32_t result =
          task.AwaitYield(kListenerWaitFirst, idText.GetString(), timings_.heartbeatMs);
      lastActivityTick_ = now();
      // A refused wait did not wait: leave, never loop on it.
      if (result == kes::kKesWaitRefused) {
        KES_LOG_AS(KesLogLevelError, kRunOnePipe, kFile)
            .message.Format(u"Listener Wait Refused, Id: %s, Listener: %u", server->id.GetString(),
                            id);
        break;
      }
      if (exiting_ || stopping_ || server->takenOver) {
        break;
      }
      if (result == kes::kKesWaitTimeout && !Reply(*server, plainReply(KSDP_LISTEN_HEARTBEAT))) {
        break;
      }
    }
  }
  // Erases only its own entry, so a link that was taken over cannot remove its successor's
  // registration.
  const auto entry = listeners_.find(id);
  if (entry != listeners_.end() && entry->second == server) {
    listeners_.erase(entry);
  }
}

// ---- version, policy, update check and download ----

void DaemonManager::LoadAppVersionInfo() {
  // With no registration, or an unreadable binary under a registered path, innerVersion_ stays 0
  // and currentVersion_ empty, which makes DoCheckUpdateConfig stop before asking the server.
  KesString location;
  const bool registered = kes::regUtil::readRegValue(kes::KesRegHiveLocalMachine, kUninstallKey,
                                                     u"InstallLocation", location) != 0;
  if (!registered) {
    // Without a registration the client is taken to sit beside the service.
    location = kes::fileUtil::executableFolder();
  }
  KesString path = location;
  // Appends a separator only when one is missing: "/opt/q" and "/opt/q/" both give
  // "/opt/q/Quillon".
  if (!path.IsEmpty() && path.GetString()[path.GetLength() - 1] != u'/') {
    path.AppendChar(u'/');
  }
  path.Append(u"Quillon");
  uint16_t major = 0, minor = 0, build = 0, revision = 0;
  KesString version;
  if (!kes::fileUtil::retrieveExecutableFileVersion(path.GetString(), version, major, minor, build,
                                                    revision)) {
    if (!registered) {
      KES_LOG_AS(KesLogLevelError, kLoadAppVersionInfo, kFile).message = u"Lost Registration";
      return;
    }
  } else {
    currentVersion_ = version;
    // Only the revision part of the file version serves as the numeric version sent to the server
    // and compared with offers.
    innerVersion_ = revision;
  }
  KES_LOG_AS(KesLogLevelInfo, kLoadAppVersionInfo, kFile)
      .message.Format(u"Current Version: %s, Inner Version: %d\r\nApp Path: %s",
                      currentVersion_.GetString(), innerVersion_, path.GetString());
}

// DelayNotifyOnStart is counted in timing seconds: 30 with a secondMs of 1000 waits 30000 ms. A
// stored policy made for another installed version is ignored, so an installed update drops the
// old offer.
void DaemonManager::LoadPolicy() {
  uint32_t delay = 0;
  if (kes::regUtil::readRegValue(kes::KesRegHiveLocalMachine, kQuillonKey, u"DelayNotifyOnStart",
                                 delay)) {
    delayNotifyOnStart_ = delay;
  }
  KesString xml;
  if (!kes::regUtil::readRegValue(policyHive(mode_), kPolicyKey, u"UpgradePolicy", xml)) {
    return;
  }
  auto config = std::make_shared<UpdateConfig>();
  if (!UpdateConfig::FromXml(xml, *config) || config->localCurrentVersionNumber != innerVersion_) {
    return;
  }
  current_ = config;
  if (config->trigger.Compare(u"Immediately") == 0) {
    // Multiplied in 64 bits so a large registry value cannot overflow; the wait below is then
    // capped to fit its 32-bit argument.
    const uint64_t waitMs = static_cast<uint64_t>(delayNotifyOnStart_) * timings_.secondMs;
    KesTaskManager::QueueTaskRunnable(
        kDaemonThreadKey,
        new kes::KesTaskFunctionalRunnable([weak = weak_.GetWeakPtr(), waitMs](KesTask& task) {
          DaemonManager* manager = weak.Get();
          if (manager == nullptr || manager->stopping_) {
            return;
          }
          if (waitMs == 0) {
            manager->ShowNotification();
            return;
          }
          // A wait that Stop can end, unlike a sleep.
          manager->delayWaiting_ = true;
          task.AwaitYield(kDelayWaitFirst, kDelayWaitSecond,
                          static_cast<uint32_t>(waitMs > 0xFFFFFFF0u ? 0xFFFFFFF0u : waitMs));
          // The manager may have gone while the task waited.
          manager = weak.Get();
          if (manager == nullptr) {
            return;
          }
          manager->delayWaiting_ = false;
          if (manager->stopping_) {
            manager->NoteStopProgress();
            return;
          }
          manager->ShowNotification();
        }));
  }
}

// function only names the log entry, so writes are logged under the caller's name.
void DaemonManager::WritePolicy(const UpdateConfig& config, const char* function) {
  const KesString xml = config.ToXml();
  if (kes::regUtil::writeRegValue(policyHive(mode_), kPolicyKey, u"UpgradePolicy", xml)) {
    KES_LOG_AS(KesLogLevelInfo, function, kFile)
        .message.Format(u"Write Registry of Policy Success.\r\n%s", xml.GetString());
  } else {
    KES_LOG_AS(KesLogLevelError, function, kFile)
        .message.Format(u"Write Registry of Policy Failed.\r\n%s", xml.GetString());
  }
}

void DaemonManager::DoCheckUpdateConfig(KesTask& task) {
  // No check runs while a notification is showing, so the cached offer cannot change under it.
  if (checking_ || showing_) {
    return;
  }
  checking_ = true;
  struct Done {
    DaemonManager* self;
    // Runs on every return below, so failures also clear checking_ and restart the spacing that
    // OnTimer measures from lastCheckTick_.
    ~Done() {
      self->checking_ = false;
      self->lastCheckTick_ = now();
    }
  } done{this};

  KesString url;
  if (!kes::regUtil::readRegValue(kes::KesRegHiveLocalMachine, kQuillonKey, u"UpgradeUrl", url) ||
      url.IsEmpty()) {
    // A missing or empty registry value falls back to the built-in URL.
    url = kDefaultUpgradeUrl;
  }
  if (innerVersion_ == 0 && currentVersion_.IsEmpty()) {
    KES_LOG_AS(KesLogLevelError, kDoCheckUpdateConfig, kFile).message =
        u"无法获取当前软件的版本号，停止检查更新";
    return;
  }
  // With innerVersion_ 42 the request goes to the URL followed by "?versionNumber=42".
  url.AppendFormat(u"?versionNumber=%d", innerVersion_);
  kes::KesAsyncHttpWorker worker;
  worker.SetFullUrl(url);
  kes::KesHttpResult result;
  if (!worker.RequestAsync(task, result)) {
    KES_LOG_AS(KesLogLevelWarn, kDoCheckUpdateConfig, kFile)
        .message.Format(u"Check Update Config Unknown Error, Url: %s", url.GetString());
    return;
  }
  if (result.GetStatusCode() != 200) {
    KES_LOG_AS(KesLogLevelWarn, kDoCheckUpdateConfig, kFile)
        .message.Format(u"Check Update Config Fail, Status: %d, Url: %s",
                        static_cast<int>(result.GetStatusCode()), url.GetString());
    return;
  }
  KesString body;
  body.FromUTF8(result.GetRawBody());
  KES_LOG_AS(KesLogLevelInfo, kDoCheckUpdateConfig, kFile)
      .message.Format(u"Check Update Config Success, Url: %s\r\n%s", url.GetString(),
                      body.GetString());
  auto config = std::make_shared<UpdateConfig>();
  if (!UpdateConfig::FromXml(body, *config)) {
    KES_LOG_AS(KesLogLevelWarn, kDoCheckUpdateConfig, kFile)
        .message.Format(u"Parse Update Config Error, Url: %s\r\n%s", url.GetString(),
                        body.GetString());
    return;
  }
  // The local fields come from the running install, never from the server's answer.
  config->localCurrentVersionNumber = innerVersion_;
  config->localCurrentVersion = currentVersion_;
  if (config->updateVersionNumber == 0) {
    KES_LOG_AS(KesLogLevelInfo, kDoCheckUpdateConfig, kFile).message =
        u"Update Version Number: 0, No Update.";
    return;
  }
  if (config->updateVersion.IsEmpty()) {
    KES_LOG_AS(KesLogLevelInfo, kDoCheckUpdateConfig, kFile).message =
        u"Update Version Text Empty, No Update.";
    return;
  }
  // An offer equal to the cached one is neither downloaded nor announced again.
  if (current_ && current_->updateVersionNumber == config->updateVersionNumber) {
    KES_LOG_AS(KesLogLevelInfo, kDoCheckUpdateConfig, kFile)
        .message.Format(u"Use Cached Policy, Update Version Number: %d",
                        config->updateVersionNumber);
    return;
  }
  // An offer older than the installed version is rejected; an equal or higher number goes on to
  // download.
  if (config->updateVersionNumber < innerVersion_) {
    KES_LOG_AS(KesLogLevelError, kDoCheckUpdateConfig, kFile)
        .message.Format(u"Update Config Error For Lesser Version Number: %d, Current: %d",
                        config->updateVersionNumber, innerVersion_);
    return;
  }
  DoDownloadPackage(task, config);
}

void DaemonManager::DoDownloadPackage(KesTask& task, const UpdateConfigPtr& config) {
  // The version text names the file: only a plain version may, so that no server text
  // can lead the download out of the update folder.
  if (!isPlainVersionText(config->updateVersion)) {
    KES_LOG_AS(KesLogLevelError, kDoDownloadPackage, kFile)
        .message.Format(u"Refused Update Version Text: %s", config->updateVersion.GetString());
    return;
  }
  // Files in the update folder are created and read by name: that is only safe while
  // nobody else can place links or files there.
  struct stat folder {};
  if (lstat(updateFolder_.ToUtf8().c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode) ||
      folder.st_uid != geteuid() || (folder.st_mode & 077) != 0) {
    KES_LOG_AS(KesLogLevelError, kDoDownloadPackage, kFile)
        .message.Format(u"Update Folder Not Private: %s", updateFolder_.GetString());
    return;
  }
  KesString target = updateFolder_;
  // The file takes the version text as part of its name: version "1.2.3" gives
  // ".../Update/QnUpdate.1.2.3.qndown" while downloading.
  target.Append(u"/QnUpdate.");
  target.Append(config->updateVersion.GetString());
  target.Append(u".qndown");
  KES_LOG_AS(KesLogLevelInfo, kDoDownloadPackage, kFile)
      .message.Format(u"Start Download File: %s\r\nUrl: %s", target.GetString(),
                      config->packageUrl.GetString());
  const std::string targetPath = target.ToUtf8();
  // Removes a leftover file of the same name before the new download; a missing file just makes
  // unlink fail.
  unlink(targetPath.c_str());

  kes::KesAsyncHttpDownloader downloader;
  downloader.SetFullUrl(config->packageUrl);
  downloader.SetTargetFilePath(target);
  kes::KesHttpResult result;
  kes::KesHttpDownloadProgress progress;
  const int requested = downloader.RequestAsync(task, result, progress);
  // A status of 0 returns without a log line.
  if (result.GetStatusCode() == 0) {
    return;
  }
  if (!requested || result.GetStatusCode() != 200) {
    KES_LOG_AS(KesLogLevelWarn, kDoDownloadPackage, kFile)
        .message.Format(u"Download Package Fail, Url: %s, Status: %d, Win32Error: %d",
                        config->packageUrl.GetString(),
                        static_cast<int32_t>(result.GetStatusCode()),
                        static_cast<int32_t>(result.GetWin32Error()));
    return;
  }
  KES_LOG_AS(KesLogLevelInfo, kDoDownloadPackage, kFile)
      .message.Format(u"Download Package, Url: %s, Status: 200, Content Length: %u",
                      config->packageUrl.GetString(), progress.GetBytesOfTotal());
  // Continues while the downloader reports 1, i.e. more data to fetch.
  while (downloader.ContinueDownloadAsync(task, progress) == 1) {
  }
  // Success is judged only by the received byte count equalling the announced total.
  if (progress.GetBytesOfProgress() != progress.GetBytesOfTotal()) {
    KES_LOG_AS(KesLogLevelWarn, kDoDownloadPackage, kFile)
        .message.Format(u"Download Package Fail, Url: %s, Total: %d, Downloaded: %d",
                        config->packageUrl.GetString(), progress.GetBytesOfTotal(),
                        progress.GetBytesOfProgress());
    return;
  }
  KES_LOG_AS(KesLogLevelInfo, kDoDownloadPackage, kFile)
      .message.Format(u"Download Package Complete, Url: %s, Total: %d, Downloaded: %d",
                      config->packageUrl.GetString(), progress.GetBytesOfTotal(),
                      progress.GetBytesOfProgress());

  const char16_t* extension = packageFileExtension(config->packageType);
  if (extension == nullptr) {
    KES_LOG_AS(KesLogLevelWarn, kDoDownloadPackage, kFile)
        .message.Format(u"Unknown Package Type: %s", config->packageType.GetString());
    return;
  }
  // ReverseFind finds the dot before "qndown", so ".../QnUpdate.1.2.3.qndown" becomes
  // ".../QnUpdate.1.2.3" plus the package type's extension.
  KesString package = target.Left(target.ReverseFind(u'.'));
  package.Append(extension);
  const std::string packagePath = package.ToUtf8();
  // The fresh download replaces an older file of the name, so that what is verified next
  // is what was just fetched.
  if (rename(targetPath.c_str(), packagePath.c_str()) != 0) {
    KES_LOG_AS(KesLogLevelError, kDoDownloadPackage, kFile)
        .message.Format(u"Rename Package Failed: %s", package.GetString());
    return;
  }
  struct stat info {};
  KesString md5;
  // lstat with S_ISREG rejects anything at the final path that is not a plain file, such as a
  // link, before its MD5 is compared with the one the server announced.
  if (lstat(packagePath.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
      !kes::fileUtil::md5OfFile(package.GetString(), md5) ||
      md5.Compare(config->packageMd5.GetString()) != 0) {
    KES_LOG_AS(KesLogLevelError, kDoDownloadPackage, kFile)
        .message.Format(u"MD5验证失败，Expect: %s, Actual: %s", config->packageMd5.GetString(),
                        md5.GetString());
    // An unverified package must not stay where it could be taken for a good one.
    unlink(packagePath.c_str());
    return;
  }
  // Only a verified package becomes current_ and reaches the stored policy.
  config->localPackagePath = package;
  current_ = config;
  KES_LOG_AS(KesLogLevelInfo, kDoDownloadPackage, kFile)
      .message.Format(u"Saved Package: %s", package.GetString());
  WritePolicy(*config, kDoDownloadPackage);
  if (config->trigger.Compare(u"Immediately") == 0) {
    ShowNotification();
  }
}

// ---- notification ----

void DaemonManager::ShowNotification() {
  // At most one notification runs at a time. Its details sit under a fresh id that the program
  // receives as its argument and can query over the pipe. The launch thread runs the program, then
  // hands cleanup back to the daemon thread, so details_ and showing_ are only touched there.
  if (showing_ || !current_) {
    return;
  }
  showing_ = true;
  const KesString id = kes::stringUtil::UuidString();
  details_[id] = current_->ToXml();
  KesTaskManager::QueueRunnable(
      kLaunchThreadKey,
      new kes::KesWeakRunnable<DaemonManager>(weak_.GetWeakPtr(), [id](DaemonManager& manager) {
        manager.LaunchNotification(id);
        KesTaskManager::QueueRunnable(
            kDaemonThreadKey, new kes::KesWeakRunnable<DaemonManager>(manager.weak_.GetWeakPtr(),
                                                                      [id](DaemonManager& done) {
                                                                        done.details_.erase(id);
                                                                        done.showing_ = false;
                                                                      }));
      }));
}

void DaemonManager::LaunchNotification(const KesString& id) {
  // The program is expected beside the daemon's executable.
  KesString program = kes::fileUtil::executableFolder();
  program.Append(u"/QuillonNotification");
  const std::string path = program.ToUtf8();
  std::string argument = id.ToUtf8();
  // The command line holds at most 260 characters with its terminator.
  if (std::string("QuillonNotification ").size() + argument.size() + 1 > 260) {
    argument.clear();
  }
  std::vector<char*> argv;
  std::string name = "QuillonNotification";
  argv.push_back(name.data());
  if (!argument.empty()) {
    argv.push_back(argument.data());
  }
  argv.push_back(nullptr);

  pid_t child = -1;
  // In service mode the program runs as the active seat0 user with that session's display and
  // type; with no active session or no account, nothing is launched. Other modes spawn it directly
  // with the daemon's environment.
  if (mode_ == kes::KesRunModeService) {
    uid_t uid = 0;
    std::string session;
    if (!activeSeatUser(uid, session)) {
      KES_LOG(KesLogLevelInfo).message = u"No Active Session For Notification";
      return;
    }
    userProcess::Account account;
    if (!userProcess::lookUp(uid, account)) {
      KES_LOG(KesLogLevelWarn)
          .message.Format(u"No Account For User: %u", static_cast<unsigned>(uid));
      return;
    }
    char* display = nullptr;
    char* type = nullptr;
    // Return values are ignored; a missing display or type becomes an empty string.
    sd_session_get_display(session.c_str(), &display);
    sd_session_get_type(session.c_str(), &type);
    const std::vector<std::string> env = userProcess::sessionEnvironment(
        account, display != nullptr ? display : "", type != nullptr ? type : "");
    free(display);
    free(type);
    std::vector<std::string> arguments = {name};
    if (!argument.empty()) {
      arguments.push_back(argument);
    }
    child = userProcess::spawnAs(account, path, arguments, env);
  } else {
    if (posix_spawn(&child, path.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
      child = -1;
    }
  }
  // The launch thread waits until the program exits, retrying on EINTR, so showing_ stays set for
  // as long as the notification is open.
  if (child > 0) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace quil
