// The commands this module sends to "KesmCommunication": the launch of the floating panel
// after a successful sign-in, and bringing the panel up while signed in. Their layouts are
// the ones the receiving module serves.
#pragma once

#include <cstdint>

namespace kesm {

struct UICommandLaunchMain {
  static constexpr uint32_t kId = 100;
  static constexpr const char16_t* kName = u"UICommandLaunchMain";
  static constexpr int kThreadKey = 1;
};

struct UICommandShowUpMainDialog {
  static constexpr uint32_t kId = 101;
  static constexpr const char16_t* kName = u"UICommandShowUpMainDialog";
  static constexpr int kThreadKey = 1;
};

}  // namespace kesm
