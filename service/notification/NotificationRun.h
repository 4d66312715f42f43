// The notification program's work, from its id to the user's choice:
//
//   1. ask the platform service for the detail of notification |id| (KSDP_QUERY_NOTIFICATION_DETAIL
//      on the pipe "QuilPlatform"): the update description whose verified package is ready;
//   2. show the update (NotificationPrompt): its version, what it brings, and two buttons;
//   3. "立即升级": start the package as the desktop client does (an elevated "dpkg -i" for a
//      Debian package); declining an update that is offered once ("PromptOnce") tells the
//      service to ignore that version (KSDP_QUERY_IGNORE_UPDATE), so neither the client nor
//      this program asks again; postponing or closing leaves the service's policy as it is.
//
// Nothing is shown for an update the user has already declined or whose package is gone.
// Every outcome is logged; the run's result is the program's exit code.
//
// Thread: inside a task on the UI thread (key 1): the pipe waits suspend the task, the
// dialog runs modally on the thread.
#pragma once

#include <functional>
#include <string>

#include "KesString.h"
#include "UpdateConfig.h"

namespace kes {
class KesTask;
}

namespace quil {

// The buttons the prompt answers with.
enum NotificationChoice : int {
  kNotificationClosed = 0,  // the close button, or no dialog at all
  kNotificationDeclined = 1,  // button 1: "稍后提醒", or "暂不升级" for an update offered once
  kNotificationUpgrade = 2,  // button 2: "立即升级"
};

// What the dialog shows; each field is handed to the script as a value.
struct NotificationTexts {
  kes::KesString title;     // header
  kes::KesString headline;  // the new version
  kes::KesString current;   // the installed version (empty: not known)
  kes::KesString details;   // the update's description, cut to kMaxDetailsChars
  kes::KesString button1;
  kes::KesString button2;
};

// The longest description shown; a longer one is cut and ends with "…".
inline constexpr int kMaxDetailsChars = 600;

NotificationTexts notificationTexts(const UpdateConfig& config);

class NotificationPrompt {
 public:
  virtual ~NotificationPrompt() = default;
  // Shows |texts| modally and returns the NotificationChoice that closed it.
  virtual int Ask(const NotificationTexts& texts) = 0;
};

struct NotificationRunEnvironment {
  NotificationPrompt* prompt = nullptr;
  // Starts the verified package; true when a command was started. Default: the desktop
  // client's package start.
  std::function<bool(kes::KesTask&, const kes::KesString&)> startPackage;
  // How long to wait for a free pipe instance.
  uint32_t connectTimeoutMs = 5000;
};

// Exit codes of the program.
enum NotificationExit : int {
  kNotificationExitDone = 0,    // shown and handled, or nothing to show
  kNotificationExitFailed = 1,  // no detail, or the choice could not be carried out
  kNotificationExitUsage = 2,   // no id
};

struct NotificationRunResult {
  int exitCode = kNotificationExitFailed;
  // The detail exchange for the record file: the id, the reply's method and its first text
  // (or a line saying what failed).
  std::string record;
};

NotificationRunResult runNotification(kes::KesTask& task,
                                      const kes::KesString& id,
                                      NotificationRunEnvironment environment);

}  // namespace quil
