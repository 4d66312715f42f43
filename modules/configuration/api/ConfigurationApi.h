// The commands "KesmConfiguration" serves to other modules: the two settings queries.
// Both carry thread key 0, so a caller executes them synchronously on whatever thread it
// runs; the settings are computed once and kept, and the answers are copies.
#pragma once

#include <cstdint>

#include "KesString.h"

namespace kesm {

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

}  // namespace kesm
