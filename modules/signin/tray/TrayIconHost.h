// TrayIconHost: the sign-in module's icon in the desktop's tray (a StatusNotifierItem, or an
// XEmbed icon on older desktops), from the launch of the sign-in until the program ends.
//
// The icon shows the module's icon 101 while signed in or signing in and 102 (the offline
// look) otherwise, with the tip "Quillon桌面版". Its clicks arrive as the mouse messages of a
// tray callback (message 4325, icon id 1 as wParam, the mouse message as lParam): the
// activations of QSystemTrayIcon map to 514 (left button up: Trigger), 515 (left double
// click: DoubleClick), 517 (right button up: Context) and 520 (middle button up:
// MiddleClick). Only 514 and 517 do something:
//   514 brings the program forward (ShowUp): the sign-in dialog, activated, while not signed
//       in; otherwise UICommandShowUpMainDialog queued on "KesmCommunication";
//   517 opens the TrayIconContextMenu at the pointer.
// Where the desktop has no tray (QSystemTrayIcon::isSystemTrayAvailable() false, as on GNOME
// without an extension for it) CreateTrayIcon logs that once and makes nothing; the program
// is then brought forward by starting it again (UICommandShowUp, which calls ShowUp).
//
//   TrayIconHost tray(entryActions, tavCurrentModule());
//   tray.CreateTrayIcon();                       // at UICommandLaunchSignIn
//   tray.OnSignInStatusChange(newStatus);        // whenever the status changes
//   tray.RemoveTrayIcon();                       // at OnAppExit
//
// Ownership: the host owns its QSystemTrayIcon; menus it opens belong to the toolkit.
// |actions| must outlive the host and its menus.
// Thread: UI thread (key 1) only.
#pragma once

#include <QSystemTrayIcon>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "TavResources.h"
#include "TrayIconActions.h"
#include "TrayIconContextMenu.h"

namespace kesm {

class TrayIconHost {
 public:
  // The tray callback's message and values.
  static constexpr uint32_t kTrayCallbackMessage = 4325;
  static constexpr int32_t kTrayIconId = 1;
  static constexpr int32_t kLeftButtonUp = 514;
  static constexpr int32_t kLeftButtonDoubleClick = 515;
  static constexpr int32_t kRightButtonUp = 517;
  static constexpr int32_t kMiddleButtonUp = 520;

  // The icons in the sign-in module.
  static constexpr int kOnlineIcon = 101;
  static constexpr int kOfflineIcon = 102;

  // Whether the desktop shows tray icons; QSystemTrayIcon::isSystemTrayAvailable by default.
  using TrayAvailability = std::function<bool()>;

  // |module| carries the icons and the menu's images.
  TrayIconHost(TrayIconActions& actions, tav::TavModuleHandle module);
  TrayIconHost(TrayIconActions& actions,
               tav::TavModuleHandle module,
               TrayPublisherLookup lookup,
               TrayAvailability trayAvailable);
  ~TrayIconHost();
  TrayIconHost(const TrayIconHost&) = delete;
  TrayIconHost& operator=(const TrayIconHost&) = delete;

  // Puts the icon into the tray; a second call while it is there does nothing.
  void CreateTrayIcon();
  // Takes the icon out of the tray.
  void RemoveTrayIcon();

  // The tray callback: logs every message of |message| kTrayCallbackMessage and acts on
  // 514 and 517 in |lParam|.
  void HostWndProc(uint32_t message, int32_t wParam, int32_t lParam);
  // The left click's work, also without an icon.
  void ShowUp();
  // The icon's look for |status| (kesm::SignInStatus).
  void OnSignInStatusChange(int status);

  // The mouse message that stands for |reason|.
  static int32_t MouseMessageOf(QSystemTrayIcon::ActivationReason reason);

  // The icon while it is in the tray, else null.
  QSystemTrayIcon* SystemTrayIcon() const { return icon_.get(); }
  // Where right-click menus open; the pointer and its screen when not set.
  void SetMenuPlacementForTesting(std::optional<TrayMenuPlacement> placement) {
    menuPlacement_ = std::move(placement);
  }

 private:
  QIcon IconFor(int status) const;
  void OpenContextMenu();

  TrayIconActions& actions_;
  tav::TavModuleHandle module_;
  TrayPublisherLookup lookup_;
  TrayAvailability trayAvailable_;
  std::unique_ptr<QSystemTrayIcon> icon_;
  bool unavailableLogged_ = false;
  std::optional<TrayMenuPlacement> menuPlacement_;
};

}  // namespace kesm
