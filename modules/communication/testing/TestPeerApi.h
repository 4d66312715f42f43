// The commands through which the communication module's tests steer the small stand-ins of
// "KesmSignIn" and "KesmConfiguration" (test code only). The stand-ins also serve the real
// commands: 15, 16, 20 and 30 of the sign-in module, 100 and 110 of the configuration module.
#pragma once

#include <cstdint>

#include "ConfigurationApi.h"
#include "SignInApi.h"

namespace kesm::test {

// Sign-in stand-in: what UICommandQueryStatus answers from now on.
struct PeerSetStatus {
  static constexpr uint32_t kId = 901;
  static constexpr const char16_t* kName = u"PeerSetStatus";
  static constexpr int kThreadKey = 1;
  UICommandQueryStatusResult status;
};

// Sign-in stand-in: emits UIEventSignInStatusChange (and makes |newStatus| the status).
struct PeerEmitStatusChange {
  static constexpr uint32_t kId = 902;
  static constexpr const char16_t* kName = u"PeerEmitStatusChange";
  static constexpr int kThreadKey = 1;
  int oldStatus = 0;
  int newStatus = 0;
};

// Sign-in stand-in: emits UIEventAuthTicketChange and answers the new ticket from now on.
struct PeerEmitTicketChange {
  static constexpr uint32_t kId = 903;
  static constexpr const char16_t* kName = u"PeerEmitTicketChange";
  static constexpr int kThreadKey = 1;
  UIEventAuthTicketChangeArgs ticket;
};

// Sign-in stand-in: what UICommandQueryMyPortrait answers from now on; |announce| also emits
// UIEventMyPortraitReloaded with size 50.
struct PeerSetPortrait {
  static constexpr uint32_t kId = 904;
  static constexpr const char16_t* kName = u"PeerSetPortrait";
  static constexpr int kThreadKey = 1;
  UICommandQueryMyPortraitResult portrait;
  int announce = 0;
};

// Sign-in stand-in: the commands it received.
struct PeerQueryJournal {
  static constexpr uint32_t kId = 905;
  static constexpr const char16_t* kName = u"PeerQueryJournal";
  static constexpr int kThreadKey = 1;
};

struct PeerJournal {
  int signOuts = 0;
  int lastSignOutExitApp = -1;
  int offline = 0;
};

// Configuration stand-in: the web server SyncQueryServerSetting answers.
struct PeerSetWebServer {
  static constexpr uint32_t kId = 906;
  static constexpr const char16_t* kName = u"PeerSetWebServer";
  static constexpr int kThreadKey = 0;
  kes::KesString webServer;
};

inline constexpr const char16_t* kPeerDeviceId = u"0123456789ABCDEF0123456789ABCDEF";

}  // namespace kesm::test
