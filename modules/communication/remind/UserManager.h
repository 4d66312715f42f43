// UserManager: the reminder polling. While the floating panel that was open at its start
// exists, a cooperative task on thread 1 asks the service for the user's waiting counts every
// 25 s (at once after a wake-up), hands them to the panel's badges, plays a sound and raises
// the panel when a count grew, and takes the user offline when the service refuses the user
// or cannot be reached three times in a row.
//
//   auto manager = std::make_shared<kesm::UserManager>(&environment, &player, &doNotDisturb);
//   manager->StartPolling();                 // on thread 1, after the panel opened
//   ...
//   kesm::UserManager::QueueWakeUp();        // from the push session (any thread)
//
// The counts of an answer and the keys they carry: RemindAnswer.h.
//
// Sounds: on the first answer every key above 0 counts as grown; later, a key grows when it
// was present before and its count rose. -10001 growing plays "Asset/shortmessage.wav",
// anything else growing "Asset/notification.wav" (the short message wins), and the panel is
// raised. While the desktop is in Do Not Disturb the counts still update, but no sound plays
// and the panel stays where it is.
//
// One manager serves the module: the last counts, against which growth is judged, outlive a
// panel and its task (a new sign-in compares with what the previous session saw).
//
// Thread: thread 1 for everything but QueueWakeUp; the task and the processing interleave
// with other work of thread 1 only at their waits and jumps. The Do Not Disturb query runs on
// thread 3 ("KesHeavy"), which must be running. The tasks hold the manager alive
// (make_shared); the environment, the player and the Do Not Disturb source must outlive it.
#pragma once

#include <cstdint>
#include <memory>

#include "DoNotDisturb.h"
#include "KesString.h"
#include "KesThreadChecker.h"
#include "RemindAnswer.h"
#include "RemindEnvironment.h"
#include "RemindPanel.h"
#include "RemindSoundPlayer.h"

namespace kes {
class KesTask;
}  // namespace kes

namespace kesm {

inline constexpr uint32_t kRemindPollIntervalMs = 25000;
inline constexpr uint32_t kRemindRetryWaitMs = 5000;
inline constexpr int kRemindFailuresToOffline = 3;
inline constexpr const char16_t* kRemindWakeChannel = u"KesmCommunication";
inline constexpr const char16_t* kRemindWakeName = u"NextGetRemindGlobalInfo";
inline constexpr const char16_t* kShortMessageSound = u"Asset/shortmessage.wav";
inline constexpr const char16_t* kNotificationSound = u"Asset/notification.wav";

class UserManager : public std::enable_shared_from_this<UserManager> {
 public:
  UserManager(RemindEnvironment* environment,
              RemindSoundPlayer* player,
              DoNotDisturb* doNotDisturb);
  UserManager(const UserManager&) = delete;
  UserManager& operator=(const UserManager&) = delete;

  // Starts the polling task at once for the current panel; a task of an earlier start ends
  // at its next step.
  void StartPolling();
  // Ends the current wait of the polling task; on thread 1. When the task is not waiting
  // (it is fetching or handling an answer), its next wait ends at once instead.
  static void WakeUp();
  // The same from any thread: queued to thread 1.
  static void QueueWakeUp();
  // The module is going away: a running task ends at its next step without touching the
  // panel, the host or the counts.
  void Close();

  // The counts of the last successful answer (empty before the first).
  const RemindCounts& LastCounts() const { return lastCounts_; }
  // How many polls have been sent (for diagnostics and tests).
  uint32_t Polls() const { return polls_; }

 private:
  struct Settings {
    kes::KesString serverBaseUrl;
    uint16_t versionNumber = 0;
  };
  enum class Sound { kNone, kShortMessage, kNotification };

  void TaskOfHttpGetRemindGlobalInfo(kes::KesTask& task, uint64_t generation);
  void ProcessWithRemindGlobalInfo(kes::KesTask& task,
                                   RemindCounts counts,
                                   const std::weak_ptr<RemindPanel>& noted,
                                   uint64_t generation);
  Settings QuerySettings();
  bool StillCurrent(const std::weak_ptr<RemindPanel>& noted, uint64_t generation);
  void WaitForWakeUp(kes::KesTask& task, uint32_t ms);
  void GoOffline(kes::KesTask& task, const std::weak_ptr<RemindPanel>& noted, uint64_t generation);
  Sound DecideSound(const RemindCounts& counts) const;

  RemindEnvironment* environment_;
  RemindSoundPlayer* player_;
  DoNotDisturb* doNotDisturb_;
  RemindCounts lastCounts_;
  uint64_t generation_ = 0;
  bool closed_ = false;
  uint32_t polls_ = 0;
  kes::KesThreadChecker thread_{1};
  // A wake-up that came while no task waited (thread 1 only).
  static inline bool wakePending_ = false;
};

}  // namespace kesm
