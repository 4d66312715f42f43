/*
 * Implements the sign-in module's entry. The constructor hands the publisher a shared
 * SignInManager and routes the publisher's launch and show-up handlers back to LaunchSignIn and
 * ShowUp. The first LaunchSignIn creates the tray host and subscribes the entry to its own status
 * event; every launch then syncs the icon and starts the manager. Tray callbacks reach Status,
 * ShowSignInDialogActivated and SignOutToDialog through TrayActions. At exit a signed-in user is
 * signed out, and the countdown keeps the exit waiting until the status reads signed out.
 */
#include "KesmSignInEntry.h"

#include <QCoreApplication>

#include "CommunicationApi.h"
#include "KesCommandV3.h"
#include "KesEventV3.h"
#include "KesFrameworkV3.h"
#include "KesLogger.h"
#include "SignInDialog.h"
#include "TavResources.h"

namespace kesm {

// The tray icon asks the entry; the entry's own operations have the same names.
class KesmSignInEntry::TrayActions : public TrayIconActions {
 public:
  explicit TrayActions(KesmSignInEntry* entry) : entry_(entry) {}
  int SignInStatus() const override { return entry_->Status(); }
  void ShowSignInDialogActivated() override { entry_->ShowSignInDialogActivated(); }
  void SignOutToDialog() override { entry_->SignOutToDialog(); }

 private:
  KesmSignInEntry* entry_;
};

namespace {

// Forwards each status event's newStatus to the entry, which only passes it on once a tray host
// exists.
class StatusChangeListener : public kes::KesEventListenerV3<UIEventSignInStatusChangeArgs> {
 public:
  explicit StatusChangeListener(KesmSignInEntry* entry) : entry_(entry) {}
  void OnEvent(kes::KesArgumentV3<UIEventSignInStatusChangeArgs>* args) override {
    entry_->OnSignInStatusChange(args->data.newStatus);
  }

 private:
  KesmSignInEntry* entry_;
};

class StatusChangeSubscription : public kes::KesSubscriptionV3<UIEventSignInStatusChangeArgs> {
 public:
  explicit StatusChangeSubscription(StatusChangeListener* listener)
      : KesSubscriptionV3(kUIEventSignInStatusChange, u"UIEventSignInStatusChange", 1, listener) {}
};

}  // namespace

KesmSignInEntry::KesmSignInEntry()
    : manager_(std::make_shared<SignInManager>(&publisher_, &environment_, this)) {
  publisher_.SetManager(manager_);
  publisher_.SetEntryHandlers([this] { LaunchSignIn(); }, [this] { ShowUp(); });
}

KesmSignInEntry::~KesmSignInEntry() {
  // The process is ending: tasks still queued must not reach a dialog or the host.
  manager_->Close();
  publisher_.SetManager(nullptr);
  // Without the application its icon cannot be deleted any more; the process is ending.
  if (QCoreApplication::instance() == nullptr) {
    (void)tray_.release();
  }
}

void KesmSignInEntry::OnLoaded() {}

void KesmSignInEntry::LaunchSignIn() {
  // The tray icon comes first: it is the way back to a minimised sign-in dialog.
  if (!tray_) {
    trayActions_ = std::make_unique<TrayActions>(this);
    // tray_ is declared after trayActions_, so it is destroyed first and never outlives the
    // actions it refers to.
    tray_ = std::make_unique<TrayIconHost>(*trayActions_, tavCurrentModule());
    kes::SubscribeEvent(&publisher_, StatusChangeSubscription(new StatusChangeListener(this)));
  }
  tray_->CreateTrayIcon();
  // The icon takes the current status before the launch, since the subscribed event only reports
  // later changes.
  tray_->OnSignInStatusChange(manager_->Status());
  manager_->LaunchSignIn();
}

void KesmSignInEntry::OnSignInStatusChange(int newStatus) {
  if (tray_) {
    tray_->OnSignInStatusChange(newStatus);
  }
}

SignInView* KesmSignInEntry::CreateSignInView(bool atStart) {
  auto* dialog = new SignInDialog(manager_, atStart);
  // A missing script is only logged; a window that cannot be created is destroyed and null is
  // returned.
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
  // Only the start-up dialog gets the show animation here, and atStart also becomes the dialog's
  // autoSignInAllowed.
  if (atStart) {
    dialog->QueueAnimation(u"_showAnime", kSignInAnimationMs, 1);
  }
  return dialog;
}

int KesmSignInEntry::Status() const {
  return manager_->Status();
}

bool KesmSignInEntry::ShowSignInDialogActivated() {
  // View returns the interface; a view that is not a SignInDialog, or one already being destroyed,
  // yields false.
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
  // While not signed in, the result is ignored: with no dialog nothing is shown.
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
  if (tray_) {
    tray_->RemoveTrayIcon();
  }
  // The manager is told first, so it stops addressing the view before the view is destroyed.
  if (SignInView* view = manager_->View()) {
    manager_->OnViewGone(view);
    view->Destroy();
  }
  if (manager_->Status() == SignInStatusSignedIn) {
    // The sign-out is still running, so 0 makes the framework keep polling OnAppExitCountDown.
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
