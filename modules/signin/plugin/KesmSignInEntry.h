// KesmSignInEntry: the sign-in module's entry (KesEntry returns its one static object). It
// owns the publisher, the sign-in manager and the making of sign-in dialogs, answers the
// launch and show-up commands, and signs the user off when the program exits.
//
// The tray icon drives the module through the public operations below: the status, bringing
// the sign-in dialog forward and signing out to the dialog.
//
// Thread: everything on thread 1 except GetPublisher.
#pragma once

#include <memory>

#include "KesComponentEntry.h"
#include "PublisherSignIn.h"
#include "SignInEnvironment.h"
#include "SignInManager.h"
#include "SignInView.h"
#include "TrayIconHost.h"

namespace kesm {

class KesmSignInEntry : public kes::KesComponentEntry, public SignInViewFactory {
 public:
  KesmSignInEntry();
  ~KesmSignInEntry() override;

  kes::KesPublisherV3* GetPublisher() override { return &publisher_; }
  void OnLoaded() override;
  void OnAppExit(int* allWorkDone) override;
  void OnAppExitCountDown(int remainMs, int* allWorkDone) override;

  // The sign-in status (SignInStatus).
  int Status() const;
  // Shows and activates the sign-in dialog if there is one; false when there is none.
  bool ShowSignInDialogActivated();
  // Signs out and shows the sign-in dialog with the sign-out progress (a task, started now).
  void SignOutToDialog();
  // UICommandShowUp, and the tray's left click: the sign-in dialog while not signed in,
  // otherwise the floating panel of "KesmCommunication" (queued, when that module exists).
  void ShowUp();

  SignInManager& Manager() { return *manager_; }

  // A new sign-in dialog on script 107 (SignInViewFactory).
  SignInView* CreateSignInView(bool atStart) override;

  // The module's own status event: the tray icon's look follows it.
  void OnSignInStatusChange(int newStatus);

 private:
  class TrayActions;

  void LaunchSignIn();

  PublisherSignIn publisher_;
  FrameworkSignInEnvironment environment_;
  std::shared_ptr<SignInManager> manager_;
  // From the launch until the process ends; the icon itself leaves the tray at exit.
  std::unique_ptr<TrayActions> trayActions_;
  std::unique_ptr<TrayIconHost> tray_;
};

}  // namespace kesm
