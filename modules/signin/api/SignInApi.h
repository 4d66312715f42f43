// The sign-in module's public commands and events, for the modules that talk to
// "KesmSignIn" through its publisher.
//
//   kes::KesPublisherV3* signIn = kes::globalFrameworkV3()->FindPublisher(u"KesmSignIn");
//   auto status = kes::Execute<kesm::UICommandQueryStatusResult>(
//       signIn, &task, kes::KesCommandV3<kesm::UICommandQueryStatus>());
//   if (status.data.status == kesm::SignInStatusSignedIn) { ... status.data.ticket ... }
//
// Every command and event of the module carries thread key 1.
#pragma once

#include <cstdint>

#include "KesBuffer.h"
#include "KesString.h"

namespace kesm {

enum SignInStatus {
  SignInStatusSignedOut = 0,
  SignInStatusSigningIn = 1,
  SignInStatusSignedIn = 2,
  SignInStatusSigningOut = 3,
};

// Shows the tray icon and the sign-in dialog.
struct UICommandLaunchSignIn {
  static constexpr uint32_t kId = 10;
  static constexpr const char16_t* kName = u"UICommandLaunchSignIn";
  static constexpr int kThreadKey = 1;
};

// Brings the program forward, as a left click on the tray icon does: the sign-in dialog
// (activated) while not signed in, otherwise the floating panel. Sent by a second copy of
// the program, and the way back to the program where the desktop shows no tray icons.
struct UICommandShowUp {
  static constexpr uint32_t kId = 11;
  static constexpr const char16_t* kName = u"UICommandShowUp";
  static constexpr int kThreadKey = 1;
};

// Signs out; exitApp 1 then ends the application, 0 shows the sign-in dialog.
struct UICommandSignOut {
  static constexpr uint32_t kId = 15;
  static constexpr const char16_t* kName = u"UICommandSignOut";
  static constexpr int kThreadKey = 1;
  int exitApp = 0;
};

// The service can no longer be reached: show the offline message in the sign-in dialog.
struct UICommandOffline {
  static constexpr uint32_t kId = 16;
  static constexpr const char16_t* kName = u"UICommandOffline";
  static constexpr int kThreadKey = 1;
};

struct UICommandQueryStatus {
  static constexpr uint32_t kId = 20;
  static constexpr const char16_t* kName = u"UICommandQueryStatus";
  static constexpr int kThreadKey = 1;
};

// The session fields stay empty (and employeeID 0) before the first successful sign-in.
struct UICommandQueryStatusResult {
  int status = SignInStatusSignedOut;
  kes::KesString enterprise;
  kes::KesString account;
  kes::KesString enterpriseName;
  int32_t employeeID = 0;
  kes::KesString name;
  kes::KesString fullName;
  kes::KesString ticketID;
  kes::KesString ticket;
  kes::KesString aesKey;
  kes::KesString nypIPs;
};

struct UICommandQueryMyPortrait {
  static constexpr uint32_t kId = 30;
  static constexpr const char16_t* kName = u"UICommandQueryMyPortrait";
  static constexpr int kThreadKey = 1;
};

// size 50 with the image, or 0 when no portrait is known.
struct UICommandQueryMyPortraitResult {
  int size = 0;
  kes::KesString fileName;
  kes::KesBuffer image;
};

inline constexpr uint32_t kUIEventSignInStatusChange = 100;
inline constexpr uint32_t kUIEventAuthTicketChange = 200;
inline constexpr uint32_t kUIEventMyPortraitReloaded = 1000;

// Emitted on every status change, also when old and new are equal.
struct UIEventSignInStatusChangeArgs {
  int oldStatus = 0;
  int newStatus = 0;
};

// Emitted after every successful ticket renewal.
struct UIEventAuthTicketChangeArgs {
  kes::KesString ticketID;
  kes::KesString ticket;
  kes::KesString aesKey;
};

// The portrait sizes that were reloaded (50, 0, 0).
struct UIEventMyPortraitReloadedArgs {
  int size1 = 0;
  int size2 = 0;
  int size3 = 0;
};

}  // namespace kesm
