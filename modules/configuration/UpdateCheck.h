// The start-up update check (command UICommandCheckUpdate).
//
// It asks the platform service over its pipe for the update description it keeps
// (KSDP_QUERY_UPDATE); when the service cannot be reached it starts it (PlatformStarter)
// and asks once more. A verified package that is waiting is offered to the user as its
// description's "method" says:
//
//   "AutoLaunch"    mandatory: "立即升级" starts the package (4), anything else refuses (5)
//   "PromptOnce"    "立即升级" starts the package (4); "暂不升级" declines this version for
//                   good (KSDP_QUERY_IGNORE_UPDATE) (6); closing postpones (6)
//   "PromptAlways"  "立即升级" starts the package (4); anything else postpones (6)
//   other           postponed without asking (6)
//
// A version declined earlier ("Ignore"), a package file that is gone or an unusable answer
// is nothing to do (0). After 0 or 6 the check opens the listener link on thread 2, which
// ends the client when the service goes away. Codes: CheckUpdateCode in ConfigurationApi.h.
//
//   UpdateCheck check(environment);
//   const int code = check.Run(task);   // inside a task on thread 1
//
// Thread: Run and DoCheckUpdate inside a task on the UI thread (key 1), where the prompts
// run their modal loops; the listener link is opened after a jump to thread 2 ("KesIO"),
// and the task comes back to thread 1 before Run returns. The pipe waits block only the
// pipe's receive thread.
#pragma once

#include <functional>
#include <memory>

#include "KesString.h"
#include "PlatformStarter.h"
#include "UpdatePromptView.h"

namespace kes {
class KesTask;
}

namespace kesm {

// The update-check methods of the platform pipe.
inline constexpr uint8_t kKsdpQueryUpdate = 1;
inline constexpr uint8_t kKsdpQueryUpdateResult = 2;
inline constexpr uint8_t kKsdpQueryIgnoreUpdate = 3;
inline constexpr uint8_t kKsdpQueryIgnoreUpdateResult = 4;

struct UpdateCheckEnvironment {
  // Asks the user; null answers every prompt with kUpdatePromptClosed (logged).
  std::shared_ptr<UpdatePromptView> view;
  PlatformStartSystem platform = PlatformStartSystem::Real();
  // Starts the verified package (PackageLauncher.h by default).
  std::function<bool(kes::KesTask& task, const kes::KesString& path)> startPackage;
  // Opens the listener link on the task's current thread (PlatformListenerLink.h by default).
  std::function<int(kes::KesTask& task)> startListener;
  int listenerThreadKey = 2;
};

class UpdateCheck {
 public:
  explicit UpdateCheck(UpdateCheckEnvironment environment);

  // The whole command: query, platform start, error dialog 01, listener link.
  int Run(kes::KesTask& task);
  // One query of the service and the prompt it leads to.
  int DoCheckUpdate(kes::KesTask& task);

 private:
  int Prompt(const UpdatePrompt& prompt);
  int StartPackage(kes::KesTask& task, const kes::KesString& path);

  UpdateCheckEnvironment environment_;
};

}  // namespace kesm
