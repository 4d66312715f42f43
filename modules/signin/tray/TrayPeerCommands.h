// The commands the tray icon and its menu send to the other modules. They carry no payload;
// the receiving modules serve them under these identifiers.
#pragma once

#include <cstdint>

namespace kesm {

// Brings the floating panel up ("KesmCommunication").
struct UICommandShowUpMainDialog {
  static constexpr uint32_t kId = 101;
  static constexpr const char16_t* kName = u"UICommandShowUpMainDialog";
  static constexpr int kThreadKey = 1;
};

// Shows the about dialog ("KesmConfiguration").
struct UIShowAboutDialog {
  static constexpr uint32_t kId = 200;
  static constexpr const char16_t* kName = u"UIShowAboutDialog";
  static constexpr int kThreadKey = 1;
};

}  // namespace kesm
