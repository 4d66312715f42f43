// What the tray icon and its menu ask of the sign-in module, and how they reach the other
// modules.
//
// The sign-in module's entry implements TrayIconActions and hands it to TrayIconHost; the
// menu calls it when the user chooses an item. Commands for "KesmCommunication" and
// "KesmConfiguration" go through a TrayPublisherLookup, the framework host's FindPublisher
// unless a test gives its own.
//
// Ownership: the actions object must outlive the tray icon and every menu it opened (the
// module's entry is a static object, so it does).
// Thread: UI thread (key 1) only.
#pragma once

#include <functional>

#include "KesPublisherV3.h"

namespace kesm {

class TrayIconActions {
 public:
  virtual ~TrayIconActions() = default;

  // The sign-in status (kesm::SignInStatus).
  virtual int SignInStatus() const = 0;
  // Shows the sign-in dialog and activates it, when there is one; nothing otherwise.
  virtual void ShowSignInDialogActivated() = 0;
  // Signs out without ending the program: the floating panel closes and the sign-in dialog
  // opens with the sign-out progress.
  virtual void SignOutToDialog() = 0;
};

// The publisher of the named module, or null when the module is not there.
using TrayPublisherLookup = std::function<kes::KesPublisherV3*(const char16_t* moduleName)>;

// The framework host's FindPublisher.
TrayPublisherLookup frameworkPublisherLookup();

}  // namespace kesm
