// The commands "KesmConfiguration" serves to other modules: the start-up update check, the
// two settings queries and the about dialog. The check carries thread key 1: the program executes
// it inside its first task on the UI thread, and it may show dialogs and wait for the platform
// service there. The settings queries carry thread key 0, so a caller executes them
// synchronously on whatever thread it runs; the settings are computed once and kept, and
// the answers are copies.
#pragma once

#include <cstdint>

#include "KesString.h"

namespace kesm {

struct UICommandCheckUpdate {
  static constexpr uint32_t kId = 1;
  static constexpr const char16_t* kName = u"UICommandCheckUpdate";
  static constexpr int kThreadKey = 1;
};

// What the start-up check ended with. The program goes on only with
// kCheckUpdateNothingToDo or kCheckUpdatePostponed.
enum CheckUpdateCode : int {
  // No update, an update declined earlier, its package file gone, or an unusable answer.
  kCheckUpdateNothingToDo = 0,
  // The platform service could not be reached, even after starting it (error dialog 01).
  kCheckUpdatePlatformUnreachable = 1,
  // The platform service misbehaved (error dialog 02 or 03).
  kCheckUpdatePlatformFailed = 2,
  // The user chose to upgrade and the package was started.
  kCheckUpdatePackageStarted = 4,
  // A mandatory update was refused.
  kCheckUpdateMandatoryRefused = 5,
  // The user postponed or declined the update.
  kCheckUpdatePostponed = 6,
};

struct UICommandCheckUpdateResult {
  int code = kCheckUpdateNothingToDo;
};

struct SyncQueryServerSetting {
  static constexpr uint32_t kId = 100;
  static constexpr const char16_t* kName = u"SyncQueryServerSetting";
  static constexpr int kThreadKey = 0;
};

struct SyncQueryServerSettingResult {
  // The web server's address ("http://host[:port]"), never empty.
  kes::KesString webServer;
  // Always empty; kept for the layout callers expect.
  kes::KesString reserved;
};

struct SyncQueryClientSetting {
  static constexpr uint32_t kId = 110;
  static constexpr const char16_t* kName = u"SyncQueryClientSetting";
  static constexpr int kThreadKey = 0;
};

struct SyncQueryClientSettingResult {
  // The fourth number of the program's version stamp (0 without a stamp).
  uint16_t versionNumber = 0;
  // "%d.%d.%d.%d" of the stamp, and the same without its last number.
  kes::KesString version;
  kes::KesString shortVersion;
  // 32 hexadecimal digits, created on the first run and kept in the settings.
  kes::KesString deviceId;
};

// Shows the about dialog (no payload, no result: execute it with a KesEmptyCommandResultV3
// or queue it without one). It carries thread key 1 and returns once the dialog is closed;
// asked again while the dialog is open, it brings that dialog to the front and returns at
// once.
struct UIShowAboutDialog {
  static constexpr uint32_t kId = 200;
  static constexpr const char16_t* kName = u"UIShowAboutDialog";
  static constexpr int kThreadKey = 1;
};

}  // namespace kesm
