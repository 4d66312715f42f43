#include "UserManager.h"

#include <string>
#include <utility>

#include "ConfigurationApi.h"
#include "KesAsyncHttpWorker.h"
#include "KesHttpResult.h"
#include "KesLogger.h"
#include "KesTask.h"
#include "KesTaskManager.h"
#include "KesTaskRunnable.h"
#include "KesTickSource.h"
#include "RemindAnswer.h"
#include "SignInApi.h"

namespace kesm {
namespace {

using kes::KesString;

constexpr const char* kTaskFunction = "UserManager::TaskOfHttpGetRemindGlobalInfo";
constexpr const char* kLogFile = "UserManager";
constexpr int kHeavyThreadKey = 3;

}  // namespace

UserManager::UserManager(RemindEnvironment* environment,
                         RemindSoundPlayer* player,
                         DoNotDisturb* doNotDisturb)
    : environment_(environment), player_(player), doNotDisturb_(doNotDisturb) {}

void UserManager::StartPolling() {
  KES_DCHECK_CALLED_ON_VALID_THREAD(thread_);
  const uint64_t generation = ++generation_;
  // A task of an earlier start that waits ends now (its generation is over), which also
  // leaves the wake-up key to the new task.
  WakeUp();
  // The new task polls at once anyway; a wake-up that found no task waiting is spent.
  wakePending_ = false;
  auto self = shared_from_this();
  kes::KesTaskManager::RunTaskRunnable(
      new kes::KesTaskFunctionalRunnable([self, generation](kes::KesTask& task) {
        self->TaskOfHttpGetRemindGlobalInfo(task, generation);
      }));
}

void UserManager::WakeUp() {
  // A task between two waits (fetching, or handling an answer) would miss the wake-up; it
  // is kept for the task's next wait, so that a change announced meanwhile is not left for
  // the next interval.
  if (kes::KesTaskManager::YieldTask(kRemindWakeChannel, kRemindWakeName) != 1) {
    wakePending_ = true;
  }
}

void UserManager::QueueWakeUp() {
  kes::KesTaskManager::QueueRunnable(1, new kes::KesFunctionalRunnable([] { WakeUp(); }));
}

void UserManager::Close() {
  KES_DCHECK_CALLED_ON_VALID_THREAD(thread_);
  closed_ = true;
  ++generation_;
  WakeUp();
}

UserManager::Settings UserManager::QuerySettings() {
  Settings settings;
  kes::KesPublisherV3* config = environment_->FindPublisher(u"KesmConfiguration");
  if (config == nullptr) {
    KES_LOG(kes::KesLogLevelWarn).message =
        u"KesmConfiguration is missing; reminders cannot be fetched.";
    return settings;
  }
  auto client = kes::Execute<SyncQueryClientSettingResult>(
      config, nullptr, kes::KesCommandV3<SyncQueryClientSetting>());
  auto server = kes::Execute<SyncQueryServerSettingResult>(
      config, nullptr, kes::KesCommandV3<SyncQueryServerSetting>());
  settings.versionNumber = client.data.versionNumber;
  settings.serverBaseUrl = server.data.webServer;
  return settings;
}

bool UserManager::StillCurrent(const std::weak_ptr<RemindPanel>& noted, uint64_t generation) {
  if (closed_ || generation != generation_) {
    return false;
  }
  const std::shared_ptr<RemindPanel> current = environment_->CurrentPanel();
  return current != nullptr && noted.lock() == current;
}

void UserManager::WaitForWakeUp(kes::KesTask& task, uint32_t ms) {
  if (wakePending_) {
    wakePending_ = false;
    return;
  }
  if (task.AwaitYield(kRemindWakeChannel, kRemindWakeName, ms) == kes::kKesWaitRefused) {
    // Another task holds the key: wait out the time all the same, so that no poll follows
    // at once.
    task.AwaitTimeOut(ms);
  }
}

void UserManager::TaskOfHttpGetRemindGlobalInfo(kes::KesTask& task, uint64_t generation) {
  KES_DCHECK_CALLED_ON_VALID_THREAD(thread_);
  std::weak_ptr<RemindPanel> noted = environment_->CurrentPanel();
  if (noted.expired() || !StillCurrent(noted, generation)) {
    return;
  }
  const Settings settings = QuerySettings();
  const KesString url = KesString::FormatString(
      u"%s/P/GlobalInfo/GetRemindGlobalInfo?feedID=%d&_vn=%d", settings.serverBaseUrl.GetString(),
      0, static_cast<int>(settings.versionNumber));

  int failures = 0;
  for (;;) {
    if (!StillCurrent(noted, generation)) {
      return;
    }
    kes::KesAsyncHttpWorker worker;
    worker.SetFullUrl(url);
    worker.SetUsePoolCookie(1);
    // The same route as the sign-in: where the system proxy is the only way out, a direct
    // poll would fail three times and take the user offline right after signing in.
    worker.SetUseAutoProxy(1);
    kes::KesHttpResult result;
    ++polls_;
    const int requestResult = worker.RequestAsync(task, result);
    if (!StillCurrent(noted, generation)) {
      return;
    }

    RemindAnswer answer;
    if (requestResult == 1 && result.GetStatusCode() == 200) {
      const kes::KesBuffer& body = result.GetRawBody();
      const std::string text(body.GetCharBuffer(), body.Size());
      KES_LOG_AS(kes::KesLogLevelInfo, kTaskFunction, kLogFile)
          .message.Format(u"GetRemindGlobalInfo Response, Json: %s",
                          KesString::FromUtf8(text).GetString());
      answer = remindAnswer::read(text);
    }
    if (answer.kind == RemindAnswerKind::kNotJson) {
      KES_LOG(kes::KesLogLevelWarn)
          .message.Format(u"Reminder poll failed (%d in a row), Succ: %d Code: %d ErrorExtInfo: %s",
                          failures + 1, requestResult, static_cast<int>(result.GetStatusCode()),
                          result.GetErrorExtInfo().GetString());
      WaitForWakeUp(task, kRemindRetryWaitMs);
      if (!StillCurrent(noted, generation)) {
        return;
      }
      if (++failures >= kRemindFailuresToOffline) {
        GoOffline(task, noted, generation);
        return;
      }
      continue;
    }
    if (answer.kind == RemindAnswerKind::kRefused) {
      KES_LOG_AS(kes::KesLogLevelWarn, kTaskFunction, kLogFile).message =
          u"GetRemindGlobalInfo Loop Break";
      GoOffline(task, noted, generation);
      return;
    }

    const uint32_t start = kes::tickSource::tickCount();
    ProcessWithRemindGlobalInfo(task, std::move(answer.counts), noted, generation);
    KES_LOG_AS(kes::KesLogLevelInfo, kTaskFunction, kLogFile)
        .message.Format(u"ProcessWithRemindGlobalInfo Time: %d",
                        static_cast<int>(kes::tickSource::tickCount() - start));
    WaitForWakeUp(task, kRemindPollIntervalMs);
    failures = 0;
  }
}

UserManager::Sound UserManager::DecideSound(const RemindCounts& counts) const {
  bool shortMessage = false;
  bool notification = false;
  for (const auto& [key, count] : counts) {
    bool grown;
    if (lastCounts_.empty()) {
      grown = count > 0;
    } else {
      const auto last = lastCounts_.find(key);
      grown = last != lastCounts_.end() && count > last->second;
    }
    if (grown) {
      (key == kRemindKeyShortMessages ? shortMessage : notification) = true;
    }
  }
  return shortMessage ? Sound::kShortMessage : notification ? Sound::kNotification : Sound::kNone;
}

void UserManager::ProcessWithRemindGlobalInfo(kes::KesTask& task,
                                              RemindCounts counts,
                                              const std::weak_ptr<RemindPanel>& noted,
                                              uint64_t generation) {
  const Sound sound = DecideSound(counts);
  lastCounts_ = std::move(counts);
  if (std::shared_ptr<RemindPanel> panel = noted.lock()) {
    panel->ShowCounts(lastCounts_);
  }
  if (sound == Sound::kNone) {
    return;
  }

  // The desktop's state is read off the UI thread: the bus may be slow to answer.
  task.JumpThread(kHeavyThreadKey);
  const bool quiet = doNotDisturb_ != nullptr && doNotDisturb_->IsOn();
  task.JumpThread(1);
  if (!StillCurrent(noted, generation)) {
    return;
  }
  if (quiet) {
    KES_LOG(kes::KesLogLevelInfo).message = u"Do Not Disturb is on: no reminder sound.";
    return;
  }
  const char16_t* file = sound == Sound::kShortMessage ? kShortMessageSound : kNotificationSound;
  // One line per grown count, whether or not a device plays it: what the user was told.
  KES_LOG(kes::KesLogLevelInfo).message.Format(u"Reminder sound %s, panel raised", file);
  player_->Play(environment_->AbsolutePathFromRelative(file));
  if (std::shared_ptr<RemindPanel> panel = noted.lock()) {
    panel->RaiseAfterSound();
  }
}

void UserManager::GoOffline(kes::KesTask& task,
                            const std::weak_ptr<RemindPanel>& noted,
                            uint64_t generation) {
  if (kes::KesPublisherV3* signIn = environment_->FindPublisher(u"KesmSignIn")) {
    kes::Execute<kes::KesEmptyCommandResultV3>(signIn, &task,
                                               kes::KesCommandV3<UICommandOffline>());
  }
  if (StillCurrent(noted, generation)) {
    environment_->DestroyPanel(noted.lock());
  }
}

}  // namespace kesm
