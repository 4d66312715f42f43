// The commands "KesmCommunication" serves to other modules: the launch of the floating panel
// after a successful sign-in, and bringing the panel up (the tray icon's left click, a
// second copy of the program). Both run on thread 1 and return nothing.
//
//   kes::KesPublisherV3* communication =
//       kes::globalFrameworkV3()->FindPublisher(u"KesmCommunication");
//   kes::QueueExecute(communication, kes::KesCommandV3<kesm::UICommandShowUpMainDialog>(),
//                     nullptr);
#pragma once

#include <cstdint>

namespace kesm {

// Opens the floating panel, starts the push session and the reminder polling; nothing when
// a panel is open already.
struct UICommandLaunchMain {
  static constexpr uint32_t kId = 100;
  static constexpr const char16_t* kName = u"UICommandLaunchMain";
  static constexpr int kThreadKey = 1;
};

// Shows and activates the panel when there is one and brings it to the front.
struct UICommandShowUpMainDialog {
  static constexpr uint32_t kId = 101;
  static constexpr const char16_t* kName = u"UICommandShowUpMainDialog";
  static constexpr int kThreadKey = 1;
};

}  // namespace kesm
