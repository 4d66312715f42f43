// The commands this module sends to other modules: the two settings queries of
// "KesmConfiguration" and the launch of the floating panel on "KesmCommunication".
// Their layouts are those the receiving modules serve.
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
  kes::KesString webServer;
  kes::KesString reserved;
};

struct SyncQueryClientSetting {
  static constexpr uint32_t kId = 110;
  static constexpr const char16_t* kName = u"SyncQueryClientSetting";
  static constexpr int kThreadKey = 0;
};

struct SyncQueryClientSettingResult {
  uint16_t versionNumber = 0;
  kes::KesString version;
  kes::KesString shortVersion;
  kes::KesString deviceId;
};

struct UICommandLaunchMain {
  static constexpr uint32_t kId = 100;
  static constexpr const char16_t* kName = u"UICommandLaunchMain";
  static constexpr int kThreadKey = 1;
};

}  // namespace kesm
