// DaemonManager: the platform service's daemon, shared by service and desktop mode. It
// serves the "QuilPlatform" pipe, checks for client updates, downloads and verifies the
// packages, keeps the update policy and launches the notification program.
//
// Everything here runs on the task thread "KesIO" (key 2) as cooperative tasks, except the
// notification launch, which blocks on the thread "LaunchNoti" (key 10001).
//
// Times may be shortened for tests by the variable QUILLON_PLATFORM_TIME_DIVISOR (a whole
// number from 1 to 1000): every period and limit of the daemon is divided by it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "KesAsyncNamedPipe.h"
#include "KesKnownFolders.h"
#include "KesString.h"
#include "KesWeakPtr.h"
#include "UpdateConfig.h"

namespace kes {
class KesTask;
class KesTimer;
}  // namespace kes

namespace quil {

inline constexpr int kDaemonThreadKey = 2;
inline constexpr int kLaunchThreadKey = 10001;

enum PlatformMethod : uint8_t {
  KSDP_NONE = 0,
  KSDP_QUERY_UPDATE = 1,
  KSDP_QUERY_UPDATE_RESULT = 2,
  KSDP_QUERY_IGNORE_UPDATE = 3,
  KSDP_QUERY_IGNORE_UPDATE_RESULT = 4,
  KSDP_QUERY_NOTIFICATION_DETAIL = 97,
  KSDP_QUERY_NOTIFICATION_DETAIL_RESULT = 98,
  KSDP_LISTEN_START = 129,
  KSDP_LISTEN_STARTED = 130,
  KSDP_LISTEN_HEARTBEAT = 144,
};

inline constexpr const char16_t* kPlatformPipeName = u"QuilPlatform";
inline constexpr const char16_t* kPolicyKey = u"SOFTWARE\\Quillon\\QuilPlatformV1";
inline constexpr const char16_t* kQuillonKey = u"SOFTWARE\\Quillon";
inline constexpr const char16_t* kUninstallKey =
    u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Quillon";
inline constexpr const char16_t* kDefaultUpgradeUrl =
    u"http://127.0.0.1:18080/p/Authorize/CheckUpgrade";

// What one client may hold and send. Every local user can reach the pipe of the system
// service, so each limit keeps one of them from locking the others out.
inline constexpr int kMaxInstancesPerUser = 3;  // connected instances of one peer uid
inline constexpr int kMaxRequestTexts = 64;     // texts of one request; more is refused
inline constexpr int kLoggedTexts = 16;         // texts of a request that its log line shows
inline constexpr int kLoggedTextChars = 256;    // characters of each of them

struct DaemonTimings {
  uint32_t timerPeriodMs = 5000;
  uint32_t idleLimitMs = 10001;
  uint32_t checkSpacingMs = 300001;
  uint32_t heartbeatMs = 3000;
  uint32_t secondMs = 1000;  // one second of DelayNotifyOnStart
  // A connection without a request this long after it was accepted is closed.
  uint32_t firstRequestMs = 10000;

  static DaemonTimings FromEnvironment();
};

// What a timer tick does.
enum class TimerDecision {
  Nothing,
  Check,  // queue an update check
  Exit,   // desktop mode is idle: stop
};

// The timer rule: the service, a registered listener or pipe activity within the idle limit
// keep the daemon running, and then a check is due once the last one ended at least the
// check spacing ago; otherwise desktop mode stops. Tick differences wrap like the clock.
TimerDecision decideOnTimer(kes::KesRunMode mode,
                            size_t listeners,
                            uint32_t sinceActivityMs,
                            uint32_t sinceCheckMs,
                            const DaemonTimings& timings);

class DaemonManager {
 public:
  // |onIdle| is called on thread 2 when desktop mode decides to stop.
  DaemonManager(kes::KesRunMode mode,
                kes::KesString commonDataFolder,
                std::function<void()> onIdle);
  DaemonManager(const DaemonManager&) = delete;
  DaemonManager& operator=(const DaemonManager&) = delete;

  // The daemon start; queue it to thread 2.
  void Start();
  // On thread 2: stops the timers, ends every pipe task (a wait for a client, a read and a
  // listener's wait end at once) and the delayed notification's wait. |onStopped| is called
  // on thread 2 once none of those tasks is left, at once when none runs; after it the
  // thread may be stopped without leaving any of them suspended.
  void Stop(std::function<void()> onStopped);

 private:
  struct Server;

  void StartPipeServers();
  void RunOnePipe(kes::KesTask& task);
  bool AdmitPeer(const Server& server) const;
  void RunListener(kes::KesTask& task, const std::shared_ptr<Server>& server, uint32_t id);
  void Dispatch(kes::KesTask& task,
                const std::shared_ptr<Server>& server,
                const kes::KesSharedMessage& request,
                bool& listener);
  // Sends without waiting; a peer whose queue is full has its connection closed.
  bool Reply(Server& server, const kes::KesSharedMessage& reply);
  void ArmSilentSweep();
  void CloseSilentConnections();
  bool MayChangePolicy(uid_t peer) const;
  void OnTimer();
  void QueueCheck();
  // Calls the stop's callback once the last task Stop waits for has ended.
  void NoteStopProgress();

  void LoadAppVersionInfo();
  void LoadPolicy();
  void WritePolicy(const UpdateConfig& config, const char* function);
  void DoCheckUpdateConfig(kes::KesTask& task);
  void DoDownloadPackage(kes::KesTask& task, const UpdateConfigPtr& config);

  void ShowNotification();
  void LaunchNotification(const kes::KesString& id);

  kes::KesRunMode mode_;
  kes::KesString commonDataFolder_;
  kes::KesString updateFolder_;
  std::function<void()> onIdle_;
  DaemonTimings timings_;

  uint32_t startTick_ = 0;
  uint32_t lastActivityTick_ = 0;
  uint32_t lastCheckTick_ = 0;
  bool exiting_ = false;
  bool checking_ = false;
  bool showing_ = false;
  // Set by Stop: pipe tasks end and nothing new starts.
  bool stopping_ = false;
  std::function<void()> onStopped_;
  // The task that waits out DelayNotifyOnStart, while it waits.
  bool delayWaiting_ = false;
  kes::KesTimer* timer_ = nullptr;
  kes::KesTimer* sweepTimer_ = nullptr;
  int nextPipe_ = 0;

  kes::KesString currentVersion_;
  int innerVersion_ = 0;
  uint32_t delayNotifyOnStart_ = 60;

  std::map<kes::KesString, std::shared_ptr<Server>> servers_;
  std::map<uint32_t, std::shared_ptr<Server>> listeners_;
  UpdateConfigPtr current_;
  std::map<kes::KesString, kes::KesString> details_;

  // Work posted to threads 2 and 10001 and the timers hold the manager weakly, checked on the
  // thread where the work runs; the last member, so that it goes first.
  kes::KesWeakPtrFactory<DaemonManager> weak_{this, kes::KesWeakThread::kAny};
};

}  // namespace quil
