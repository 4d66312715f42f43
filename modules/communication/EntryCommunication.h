// EntryCommunication: the communication module's entry. It keeps the module's one floating
// panel, the push session (ZimUserManager, with ZimWakeWatcher for sleep and network), the
// reminder polling (UserManager with its sounds and the desktop's Do Not Disturb state) and
// the three listeners of the sign-in module's events, created once per process.
//
// Launch (UICommandLaunchMain, after a successful sign-in): the panel opens with its show
// animation; with "KesmSignIn" present the push session starts on thread 2 with the user's
// status and the client settings, the portrait is shown, the listeners are subscribed and
// the polling starts. Leaving the signed-in state signs the push session off and closes the
// panel, which ends the polling.
//
// Exit: OnAppExit destroys the panel, ends the polling and answers that all work is done
// only while no push connection is signed on; a signed-on connection is signed off then (an
// exit chosen on the panel leaves the user signed in), and the countdown answers the same,
// so the exit waits (up to the framework's limit) until the push channel has signed off.
//
// Thread: thread 1, except GetPublisher (any).
#pragma once

#include <memory>

#include "KesComponentEntry.h"
#include "PublisherCommunication.h"
#include "QnMainDialog.h"
#include "RemindEnvironment.h"

namespace kesm {

class DesktopDoNotDisturb;
class FrameworkZimSessionHost;
class QtRemindSoundPlayer;
class UserManager;
class ZimUserManager;
class ZimWakeWatcher;

class EntryCommunication : public kes::KesComponentEntry,
                           public FrameworkRemindEnvironment,
                           public QnPanelHost {
 public:
  EntryCommunication();
  ~EntryCommunication() override;

  // KesComponentEntry.
  kes::KesPublisherV3* GetPublisher() override { return &publisher_; }
  void OnLoaded() override {}
  void OnAppExit(int* allWorkDone) override;
  void OnAppExitCountDown(int remainMs, int* allWorkDone) override;

  // The commands.
  void LaunchMain();
  void ShowUpMainDialog();

  // The listeners.
  void OnSignInStatusChange(int oldStatus, int newStatus);
  void OnAuthTicketChange(const kes::KesString& ticketID,
                          const kes::KesString& ticket,
                          const kes::KesString& aesKey);
  void OnMyPortraitReloaded(int size);

  // RemindEnvironment (the framework's publishers and folder come from the base).
  std::shared_ptr<RemindPanel> CurrentPanel() override;
  void DestroyPanel(const std::shared_ptr<RemindPanel>& panel) override;

  // QnPanelHost.
  kes::KesPublisherV3* FindPublisher(const char16_t* moduleName) override;
  void PanelGone(QnMainDialog* panel) override;
  void PanelSignsOut(QnMainDialog* panel, int exitApp) override;
  void RequestAppExit() override;

  int Connected() const;

 private:
  // What the polling holds of the panel: a new panel is a new link, and a link whose panel
  // went shows nothing.
  class PanelLink : public RemindPanel {
   public:
    explicit PanelLink(QnMainDialog* panel) : panel_(panel) {}
    void ShowCounts(const RemindCounts& counts) override;
    void RaiseAfterSound() override;
    QnMainDialog* Panel() const { return panel_; }
    void Forget() { panel_ = nullptr; }

   private:
    QnMainDialog* panel_;
  };

  void StartServices();
  void ShowPortraitIfKnown(kes::KesPublisherV3* signIn);
  void SubscribeListenersOnce(kes::KesPublisherV3* signIn);
  // Forgets the current panel (the panel itself goes on to its end).
  void ForgetPanel();

  PublisherCommunication publisher_;
  std::shared_ptr<PanelLink> panel_;
  std::shared_ptr<FrameworkZimSessionHost> sessionHost_;
  std::shared_ptr<ZimUserManager> session_;
  std::unique_ptr<ZimWakeWatcher> wakeWatcher_;
  std::unique_ptr<QtRemindSoundPlayer> player_;
  std::unique_ptr<DesktopDoNotDisturb> doNotDisturb_;
  std::shared_ptr<UserManager> polling_;
  bool listenersSubscribed_ = false;
};

}  // namespace kesm
