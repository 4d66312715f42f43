// TrayIconContextMenu: the menu of the tray icon's right click.
//
// Items, in order: 1 "打开主界面" (open the main window), 5 "切换帐户" (switch account; only
// while signed in), 9 "版本信息" (version information), 10 "退出" (exit). It opens at the
// pointer, on the side away from the taskbar: the work area of the screen under the pointer
// tells where the taskbar is (right: the menu's bottom-right corner at the pointer; top: its
// top-left corner; otherwise its bottom-left corner).
//
// A click on an item:
//   1  shows the sign-in dialog (activated) when there is one and, while signed in, executes
//      UICommandShowUpMainDialog on "KesmCommunication";
//   5  signs out to the sign-in dialog (TrayIconActions::SignOutToDialog);
//   9  queues UIShowAboutDialog on "KesmConfiguration";
//   10 asks the framework to end the program (KesFrameworkV3::QueueAppExit).
// A module that is not there is logged and the command dropped.
//
//   auto* menu = new TrayIconContextMenu(actions, module, frameworkPublisherLookup());
//   menu->CreateTavMenu();
//   menu->ShowTavMenu();
//
// Ownership: created with new and left to the toolkit, which deletes it after its window is
// gone (TavPopupMenu). |actions| must outlive it.
// Thread: UI thread (key 1) only.
#pragma once

#include <QPoint>
#include <QRect>
#include <optional>

#include "TavPopupMenu.h"
#include "TavResources.h"
#include "TrayIconActions.h"

namespace kesm {

// Where the pointer is and the screen it is on, in screen coordinates.
struct TrayMenuPlacement {
  QPoint cursor;
  QRect screen;    // the whole screen
  QRect workArea;  // the screen without the panels and docks
};

class TrayIconContextMenu : public tav::TavPopupMenu {
 public:
  enum ItemId : uint32_t {
    kItemOpenMain = 1,
    kItemSwitchAccount = 5,
    kItemVersion = 9,
    kItemExit = 10,
  };

  // |module| carries the menu's images; |placement|, when given, stands for the pointer and
  // its screen.
  TrayIconContextMenu(TrayIconActions& actions,
                      tav::TavModuleHandle module,
                      TrayPublisherLookup lookup,
                      std::optional<TrayMenuPlacement> placement = std::nullopt);

  // The anchor for a menu opened at |placement|.
  static tav::TavPopupMenuLayout LayoutFor(const TrayMenuPlacement& placement);
  // The pointer now and the screen under it (the primary screen when none is).
  static TrayMenuPlacement CurrentPlacement();

  void OnTavCreate() override;
  void OnTavMenuCommand(const tav::TavPopupMenuCommand& command) override;

 private:
  TrayIconActions& actions_;
  tav::TavModuleHandle module_;
  TrayPublisherLookup lookup_;
  std::optional<TrayMenuPlacement> placement_;
};

}  // namespace kesm
