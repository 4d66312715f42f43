#include "KesmSignInEntry.h"

#include "CommunicationCommands.h"
#include "KesCommandV3.h"
#include "KesFrameworkV3.h"
#include "KesLogger.h"
#include "SignInDialog.h"
#include "TavResources.h"

namespace kesm {

KesmSignInEntry::KesmSignInEntry()
    : manager_(std::make_shared<SignInManager>(&publisher_, &environment_, this)) {
  publisher_.SetManager(manager_);
  publisher_.SetEntryHandlers([this] { LaunchSignIn(); }, [this] { ShowUp(); });
}

KesmSignInEntry::~KesmSignInEntry() {
  // The process is ending: tasks still queued must not reach a dialog or the host.
  manager_->Close();
  publisher_.SetManager(nullptr);
}

void KesmSignInEntry::OnLoaded() {}

void KesmSignInEntry::LaunchSignIn() {
  // The tray icon is created here, before the sign-in dialog.
  manager_->LaunchSignIn();
}

SignInView* KesmSignInEntry::CreateSignInView(bool atStart) {
  auto* dialog = new SignInDialog(manager_, atStart);
  if (dialog->LoadTavLua(tavCurrentModule(), kSignInDialogScript) != 1) {
    KES_LOG_AS(kes::KesLogLevelError, "KesmSignInEntry::CreateSignInView", "KesmSignInEntry")
        .message = u"Sign-in dialog script missing";
  }
  if (dialog->CreateTavWindow(tav::TavDialogFlagTool | tav::TavDialogFlagTopmost) != 1) {
    KES_LOG_AS(kes::KesLogLevelError, "KesmSignInEntry::CreateSignInView", "KesmSignInEntry")
        .message = u"Sign-in dialog window not created";
    dialog->DestroyTavDialog(0);
    return nullptr;
  }
  if (atStart) {
    dialog->QueueAnimation(u"_showAnime", kSignInAnimationMs, 1);
  }
  return dialog;
}

int KesmSignInEntry::Status() const {
  return manager_->Status();
}

bool KesmSignInEntry::ShowSignInDialogActivated() {
  auto* dialog = dynamic_cast<SignInDialog*>(manager_->View());
  if (dialog == nullptr || dialog->IsDestroying()) {
    return false;
  }
  dialog->ShowTavDialog(tav::TavDialogShowNormal);
  return true;
}

void KesmSignInEntry::SignOutToDialog() {
  manager_->SignOut(0);
}

void KesmSignInEntry::ShowUp() {
  if (manager_->Status() != SignInStatusSignedIn) {
    ShowSignInDialogActivated();
    return;
  }
  kes::KesPublisherV3* communication = environment_.FindPublisher(u"KesmCommunication");
  if (communication == nullptr) {
    KES_LOG_AS(kes::KesLogLevelWarn, "KesmSignInEntry::ShowUp", "KesmSignInEntry").message =
        u"KesmCommunication not available; the floating panel cannot be shown";
    return;
  }
  kes::QueueExecute(communication, kes::KesCommandV3<UICommandShowUpMainDialog>(), nullptr);
}

void KesmSignInEntry::OnAppExit(int* allWorkDone) {
  // The tray icon is removed here.
  if (SignInView* view = manager_->View()) {
    manager_->OnViewGone(view);
    view->Destroy();
  }
  if (manager_->Status() == SignInStatusSignedIn) {
    manager_->SignOut(1);
    *allWorkDone = 0;
    return;
  }
  *allWorkDone = 1;
}

void KesmSignInEntry::OnAppExitCountDown(int /*remainMs*/, int* allWorkDone) {
  *allWorkDone = manager_->Status() == SignInStatusSignedOut ? 1 : 0;
}

}  // namespace kesm

KES_DEFINE_MODULE_ENTRY(kesm::KesmSignInEntry)
