// QnMainDialog: the floating panel of a signed-in user. It shows the portrait and the full
// name, six buttons with count badges and four drop panels with finer buttons and badges;
// every button opens the matching page of the service's web site in the user's browser
// through a single-sign-on address. Its look is the module's script 9, which runs the
// layouts 10 to 14 (the badge row and the drop panels).
//
//   auto* panel = new QnMainDialog(host);
//   panel->CreateTavWindow(tav::TavDialogFlagTool | tav::TavDialogFlagTopmost);
//   panel->QueueAnimation(u"_showAnime", 200, 0);
//
// Badges: each shows the sum of its count keys (ShowCounts). 1 to 9 show the number on
// picture 1, 10 to 99 the number on picture 0, 100 and more "N" on picture 1; 0 or less
// hides the badge. For assistive technology the six picture buttons of the badge row are
// named by what they count ("短消息", "回复", ...; the drop panels' buttons by their texts),
// and every counted button carries its sum as its description ("0" when none).
//
// Settings, under the user's sub key "<account>@<enterprise>" of the program's settings:
// "MainDialogTopMost" (1 when absent), "MainDialogXButtonChoice" (0 ask, 1 hide, 2 exit) and
// the panel's place, "MainDialogLeft" and "MainDialogTop", stored when the panel is hidden
// or goes and used again at the next start when that point is on a screen.
//
// Lifecycle: created with new by the module, deleted by the toolkit after its window is
// gone. The host hears of the window going (PanelGone) so that it never keeps a dangling
// pointer; when the user chose to exit, the window going ends the program.
//
// UI thread only.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "ConfigurationApi.h"
#include "KesPublisherV3.h"
#include "KesString.h"
#include "RemindPanel.h"
#include "TavDialog.h"

namespace tav {
class TavButton;
class TavContainer;
class TavPictureBox;
}  // namespace tav

namespace kesm {

class MainPopupMenu;
class QnMainDialog;

// What the panel needs of the module around it.
class QnPanelHost {
 public:
  virtual ~QnPanelHost() = default;
  // The other module's publisher, or null.
  virtual kes::KesPublisherV3* FindPublisher(const char16_t* moduleName) = 0;
  // The panel's window is going (after OnTavDestroy).
  virtual void PanelGone(QnMainDialog* panel) = 0;
  // The menu's "switch account" (exitApp 0) and "exit" (exitApp 1): the panel has been
  // closed and must be forgotten; the sign-in module is asked to sign out.
  virtual void PanelSignsOut(QnMainDialog* panel, int exitApp) = 0;
  // The framework's exit (the user chose to exit in the close choice).
  virtual void RequestAppExit() = 0;
};

inline constexpr int kPanelScriptId = 9;
inline constexpr int kCloseChoiceScriptId = 7;
inline constexpr int kDropPanelGrowth = 37;
inline constexpr unsigned long kPanelAnimationMs = 200;

class QnMainDialog : public tav::TavDialog {
 public:
  // Registers the layouts' image names, loads the script and queries the settings of
  // "KesmConfiguration".
  explicit QnMainDialog(QnPanelHost* host);

  // Badges: every badge shows the sum of its keys.
  void ShowCounts(const RemindCounts& counts);
  // Shows the panel without activating it, at the top of the topmost group, and out of that
  // group again unless it is set to stay on top.
  void RaiseWithoutFocus();
  // Shows and activates the panel, with the same rule for the topmost group.
  void ShowUp();
  // Shows |png| (the 50-pixel portrait) in "portrait"; empty bytes change nothing.
  void ShowPortrait(const kes::KesBuffer& png);
  // Starts the close animation, at whose end the window goes.
  void CloseWithAnimation();
  // From the panel's menu.
  void OnMenuCommand(uint32_t id);
  void MenuGone(MainPopupMenu* menu);

  int AlwaysOnTop() const { return alwaysOnTop_; }
  int CloseChoice() const { return closeChoice_; }
  const kes::KesString& UserSubKey() const { return userSubKey_; }
  // The single-sign-on address of page |rurl| with the user's current ticket.
  kes::KesString NavigationAddress(int rurl);

 protected:
  void OnTavAfterCreate() override;
  void OnTavWidgetCommand(const tav::TavWidgetCommand& command) override;
  void OnTavDestroy() override;
  void OnTavNcDestroy() override;

 private:
  struct Badge {
    kes::KesString container;  // "PushPanel" or a drop panel
    kes::KesString name;
    kes::KesString button;  // the button it counts for, in the same container
    std::vector<int> keys;
    bool inDropPanel = false;
  };

  void HandleCloseButton();
  void RunCloseChoice();
  void Navigate(int rurl);
  void OpenMenu();
  void SwitchDropPanel(const kes::KesString& button, bool open);
  void LeaveTopmostUnlessAlwaysOnTop();
  void RememberPlace();
  void RestorePlace();
  void ApplyBadge(tav::TavPictureBox* badge, int sum, bool inDropPanel);
  tav::TavWidget* FindIn(const kes::KesString& container, const kes::KesString& name) const;

  QnPanelHost* host_;
  tav::TavContainer* pushPanel_ = nullptr;
  std::map<kes::KesString, int> navigation_;
  std::map<kes::KesString, tav::TavButton*> switchButtons_;
  std::map<kes::KesString, kes::KesString> dropPanels_;
  SyncQueryServerSettingResult serverSettings_;
  SyncQueryClientSettingResult clientSettings_;
  kes::KesString userSubKey_;
  int alwaysOnTop_ = 1;
  int closeChoice_ = 0;
  int exitOnDestroy_ = 0;
  // Set once the close animation started: the window moves with its frames from then on.
  bool closing_ = false;
  std::vector<Badge> badges_;
  // The sums the badges show, in the order of |badges_|; empty until the first counts.
  std::vector<int> shownSums_;
  // The menu while it is open.
  MainPopupMenu* menu_ = nullptr;
};

}  // namespace kesm
