#include "EntryCommunication.h"

#include <QCoreApplication>

#include "CommunicationApi.h"
#include "ConfigurationApi.h"
#include "DoNotDisturb.h"
#include "KesCommandV3.h"
#include "KesEventV3.h"
#include "KesFrameworkV3.h"
#include "KesLogger.h"
#include "RemindSoundPlayer.h"
#include "SignInApi.h"
#include "UserManager.h"
#include "ZimUserManager.h"
#include "ZimWakeWatcher.h"

namespace kesm {
namespace {

using kes::KesArgumentV3;
using kes::KesEventListenerV3;
using kes::KesString;
using kes::KesSubscriptionV3;

constexpr int kPortraitSize = 50;

// The push session's announcements reach the polling through its wake-up, which keeps one
// that comes while the poll is busy.
class CommunicationSessionHost : public FrameworkZimSessionHost {
 public:
  void WakeReminderPoll() override { UserManager::WakeUp(); }
};

class SignInStatusChangeListener : public KesEventListenerV3<UIEventSignInStatusChangeArgs> {
 public:
  explicit SignInStatusChangeListener(EntryCommunication* entry) : entry_(entry) {}
  void OnEvent(KesArgumentV3<UIEventSignInStatusChangeArgs>* args) override {
    entry_->OnSignInStatusChange(args->data.oldStatus, args->data.newStatus);
  }

 private:
  EntryCommunication* entry_;
};

class AuthTicketChangeListener : public KesEventListenerV3<UIEventAuthTicketChangeArgs> {
 public:
  explicit AuthTicketChangeListener(EntryCommunication* entry) : entry_(entry) {}
  void OnEvent(KesArgumentV3<UIEventAuthTicketChangeArgs>* args) override {
    entry_->OnAuthTicketChange(args->data.ticketID, args->data.ticket, args->data.aesKey);
  }

 private:
  EntryCommunication* entry_;
};

class MyPortraitReloadedListener : public KesEventListenerV3<UIEventMyPortraitReloadedArgs> {
 public:
  explicit MyPortraitReloadedListener(EntryCommunication* entry) : entry_(entry) {}
  void OnEvent(KesArgumentV3<UIEventMyPortraitReloadedArgs>* args) override {
    entry_->OnMyPortraitReloaded(args->data.size1);
  }

 private:
  EntryCommunication* entry_;
};

class UIEventSignInStatusChange : public KesSubscriptionV3<UIEventSignInStatusChangeArgs> {
 public:
  explicit UIEventSignInStatusChange(KesEventListenerV3<UIEventSignInStatusChangeArgs>* listener)
      : KesSubscriptionV3(kUIEventSignInStatusChange, u"UIEventSignInStatusChange", 1, listener) {}
};

class UIEventAuthTicketChange : public KesSubscriptionV3<UIEventAuthTicketChangeArgs> {
 public:
  explicit UIEventAuthTicketChange(KesEventListenerV3<UIEventAuthTicketChangeArgs>* listener)
      : KesSubscriptionV3(kUIEventAuthTicketChange, u"UIEventAuthTicketChange", 1, listener) {}
};

class UIEventMyPortraitReloaded : public KesSubscriptionV3<UIEventMyPortraitReloadedArgs> {
 public:
  explicit UIEventMyPortraitReloaded(KesEventListenerV3<UIEventMyPortraitReloadedArgs>* listener)
      : KesSubscriptionV3(kUIEventMyPortraitReloaded, u"UIEventMyPortraitReloaded", 1, listener) {}
};

}  // namespace

EntryCommunication::EntryCommunication() : publisher_(this) {}

EntryCommunication::~EntryCommunication() {
  if (wakeWatcher_) {
    wakeWatcher_->Stop();
  }
  // Sound effects are Qt objects, which must not outlive the application object; at the
  // process end after it is gone they are left to the system.
  if (QCoreApplication::instance() == nullptr) {
    (void)player_.release();
  }
}

void EntryCommunication::PanelLink::ShowCounts(const RemindCounts& counts) {
  if (panel_ != nullptr) {
    panel_->ShowCounts(counts);
  }
}

void EntryCommunication::PanelLink::RaiseAfterSound() {
  if (panel_ != nullptr) {
    panel_->RaiseWithoutFocus();
  }
}

kes::KesPublisherV3* EntryCommunication::FindPublisher(const char16_t* moduleName) {
  return FrameworkRemindEnvironment::FindPublisher(moduleName);
}

int EntryCommunication::Connected() const {
  return sessionHost_ ? sessionHost_->Connected() : 0;
}

void EntryCommunication::StartServices() {
  if (session_) {
    return;
  }
  sessionHost_ = std::make_shared<CommunicationSessionHost>();
  session_ = ZimUserManager::Create(sessionHost_);
  std::weak_ptr<ZimUserManager> weak = session_;
  wakeWatcher_ = std::make_unique<ZimWakeWatcher>([weak](ZimWakeReason reason) {
    if (auto session = weak.lock()) {
      session->QueueSystemWake(reason);
    }
  });
  if (!wakeWatcher_->Start()) {
    KES_LOG(kes::KesLogLevelWarn).message =
        u"Neither sleep nor network changes can be watched; the push session reconnects when "
        u"it notices a dead connection";
  }
  player_ = std::make_unique<QtRemindSoundPlayer>();
  doNotDisturb_ = std::make_unique<DesktopDoNotDisturb>();
  polling_ = std::make_shared<UserManager>(this, player_.get(), doNotDisturb_.get());
}

void EntryCommunication::LaunchMain() {
  if (panel_ && panel_->Panel() != nullptr) {
    return;
  }
  auto* panel = new QnMainDialog(this);
  if (panel->CreateTavWindow(tav::TavDialogFlagTool | tav::TavDialogFlagTopmost) != 1) {
    KES_LOG(kes::KesLogLevelError).message = u"Panel window not created";
    panel->DestroyTavDialog(0);
    return;
  }
  panel_ = std::make_shared<PanelLink>(panel);
  panel->QueueAnimation(u"_showAnime", kPanelAnimationMs, 0);
  StartServices();

  kes::KesPublisherV3* signIn = FindPublisher(u"KesmSignIn");
  if (signIn == nullptr) {
    KES_LOG(kes::KesLogLevelWarn).message =
        u"KesmSignIn not found: the panel has no status, portrait, push session or polling";
    return;
  }
  const UICommandQueryStatusResult status =
      kes::Execute<UICommandQueryStatusResult>(signIn, nullptr,
                                               kes::KesCommandV3<UICommandQueryStatus>())
          .data;
  SyncQueryClientSettingResult clientSettings;
  if (kes::KesPublisherV3* configuration = FindPublisher(u"KesmConfiguration")) {
    clientSettings = kes::Execute<SyncQueryClientSettingResult>(
                         configuration, nullptr, kes::KesCommandV3<SyncQueryClientSetting>())
                         .data;
  }
  session_->QueueRunZimLoop(status, clientSettings);
  ShowPortraitIfKnown(signIn);
  SubscribeListenersOnce(signIn);
  polling_->StartPolling();
}

void EntryCommunication::ShowPortraitIfKnown(kes::KesPublisherV3* signIn) {
  if (!panel_ || panel_->Panel() == nullptr || signIn == nullptr) {
    return;
  }
  const UICommandQueryMyPortraitResult portrait =
      kes::Execute<UICommandQueryMyPortraitResult>(signIn, nullptr,
                                                   kes::KesCommandV3<UICommandQueryMyPortrait>())
          .data;
  if (portrait.size == kPortraitSize && portrait.image.Size() != 0) {
    panel_->Panel()->ShowPortrait(portrait.image);
  }
}

void EntryCommunication::SubscribeListenersOnce(kes::KesPublisherV3* signIn) {
  if (listenersSubscribed_) {
    return;
  }
  listenersSubscribed_ = true;
  kes::SubscribeEvent(signIn, UIEventSignInStatusChange(new SignInStatusChangeListener(this)));
  kes::SubscribeEvent(signIn, UIEventAuthTicketChange(new AuthTicketChangeListener(this)));
  kes::SubscribeEvent(signIn, UIEventMyPortraitReloaded(new MyPortraitReloadedListener(this)));
}

void EntryCommunication::ShowUpMainDialog() {
  if (panel_ && panel_->Panel() != nullptr) {
    panel_->Panel()->ShowUp();
  }
}

void EntryCommunication::OnSignInStatusChange(int oldStatus, int /*newStatus*/) {
  if (oldStatus != SignInStatusSignedIn) {
    return;
  }
  if (session_) {
    session_->QueueSignOffZim();
  }
  if (panel_ && panel_->Panel() != nullptr) {
    QnMainDialog* panel = panel_->Panel();
    ForgetPanel();
    panel->CloseWithAnimation();
  }
  // The poll wakes, finds its panel gone and ends.
  UserManager::WakeUp();
}

void EntryCommunication::OnAuthTicketChange(const KesString& ticketID,
                                            const KesString& ticket,
                                            const KesString& aesKey) {
  if (session_) {
    session_->QueuePendingTicket({ticketID, ticket, aesKey});
  }
}

void EntryCommunication::OnMyPortraitReloaded(int size) {
  if (size == kPortraitSize) {
    ShowPortraitIfKnown(FindPublisher(u"KesmSignIn"));
  }
}

std::shared_ptr<RemindPanel> EntryCommunication::CurrentPanel() {
  return panel_ && panel_->Panel() != nullptr ? panel_ : nullptr;
}

void EntryCommunication::DestroyPanel(const std::shared_ptr<RemindPanel>& panel) {
  if (!panel_ || panel != panel_ || panel_->Panel() == nullptr) {
    return;
  }
  QnMainDialog* dialog = panel_->Panel();
  ForgetPanel();
  dialog->DestroyTavDialog(0);
}

void EntryCommunication::ForgetPanel() {
  if (panel_) {
    panel_->Forget();
    panel_.reset();
  }
}

void EntryCommunication::PanelGone(QnMainDialog* panel) {
  if (panel_ && panel_->Panel() == panel) {
    ForgetPanel();
  }
}

void EntryCommunication::PanelSignsOut(QnMainDialog* panel, int exitApp) {
  PanelGone(panel);
  kes::KesPublisherV3* signIn = FindPublisher(u"KesmSignIn");
  if (signIn == nullptr) {
    KES_LOG(kes::KesLogLevelWarn).message = u"KesmSignIn not found: no sign-out";
    if (exitApp) {
      RequestAppExit();
    }
    return;
  }
  UICommandSignOut signOut;
  signOut.exitApp = exitApp;
  kes::QueueExecute(signIn, kes::KesCommandV3<UICommandSignOut>(signOut), nullptr);
}

void EntryCommunication::RequestAppExit() {
  kes::globalFrameworkV3()->QueueAppExit();
}

void EntryCommunication::OnAppExit(int* allWorkDone) {
  if (panel_ && panel_->Panel() != nullptr) {
    QnMainDialog* dialog = panel_->Panel();
    ForgetPanel();
    dialog->DestroyTavDialog(0);
  }
  if (polling_) {
    polling_->Close();
  }
  if (wakeWatcher_) {
    wakeWatcher_->Stop();
  }
  // An exit chosen on the panel leaves the user signed in: the push channel signs off
  // here, which is what the exit waits for.
  if (Connected() != 0 && session_) {
    session_->QueueSignOffZim();
  }
  *allWorkDone = Connected() == 0 ? 1 : 0;
}

void EntryCommunication::OnAppExitCountDown(int /*remainMs*/, int* allWorkDone) {
  *allWorkDone = Connected() == 0 ? 1 : 0;
}

}  // namespace kesm

KES_DEFINE_MODULE_ENTRY(kesm::EntryCommunication)
