/*
 * Builds the tray icon's right-click menu and carries out the item the user clicks. OnTavCreate
 * runs when the toolkit creates the menu window: it sets the anchor and position from LayoutFor,
 * using the placement given at construction or else the live pointer. It then loads the images
 * from |module_| and adds the items, reading the sign-in status once, so a menu's item set stays
 * fixed while it is open. OnTavMenuCommand acts only on clicks, calling the TrayIconActions or
 * reaching the other modules through |lookup_|.
 */
#include "TrayIconContextMenu.h"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>

#include "KesFrameworkV3.h"
#include "KesLogger.h"
#include "SignInApi.h"
#include "TavModule.h"
#include "CommunicationApi.h"
#include "ConfigurationApi.h"
#include "TrayPeers.h"

namespace kesm {

namespace {

// The menu's images in the sign-in module.
constexpr int kBackgroundImage = 128;
constexpr int kOpenMainIcon = 129;
constexpr int kSwitchAccountIcon = 130;
constexpr int kExitIcon = 131;
// Separate highlight pieces for the first, middle and last rows, matching the row heights of 33,
// 30 and 33 set below.
constexpr int kHighlightFirst = 132;
constexpr int kHighlightMiddle = 133;
constexpr int kHighlightLast = 134;
// The background's nine-piece borders.
constexpr int32_t kBackgroundBorder = 6;

constexpr uint32_t kNormalTextColor = 0xFE323232u;
constexpr uint32_t kHighlightTextColor = 0xFEFFFFFFu;

// Both text states share the family and size; only the colour passed in differs.
tav::TavTextStyle textStyle(uint32_t color) {
  tav::TavTextStyle style;
  style.fontFamily = u"微软雅黑";
  style.fontSize = 12u;
  style.textColor = color;
  return style;
}

}  // namespace

TrayIconContextMenu::TrayIconContextMenu(TrayIconActions& actions,
                                         tav::TavModuleHandle module,
                                         TrayPublisherLookup lookup,
                                         std::optional<TrayMenuPlacement> placement)
    : TavPopupMenu(nullptr),
      actions_(actions),
      module_(module),
      lookup_(std::move(lookup)),
      placement_(std::move(placement)) {}

// The right edge is checked before the top, so a work area cut on both sides anchors bottom-right.
// Example: on a 1920x1080 screen with a work area of (0,0,1880,1080), right() is 1879 against
// 1919, giving BottomRight. A taskbar at the left or bottom changes neither compared edge, so it
// falls through to BottomLeft.
tav::TavPopupMenuLayout TrayIconContextMenu::LayoutFor(const TrayMenuPlacement& placement) {
  tav::TavPopupMenuLayout layout;
  if (placement.workArea.right() != placement.screen.right()) {
    layout.anchor = tav::TavPopupMenuAnchorBottomRight;  // taskbar on the right
  } else if (placement.workArea.top() != placement.screen.top()) {
    layout.anchor = tav::TavPopupMenuAnchorTopLeft;  // taskbar at the top
  } else {
    layout.anchor = tav::TavPopupMenuAnchorBottomLeft;
  }
  // All four edges sit on the pointer; the anchor alone decides which corner of the menu touches
  // it.
  layout.left = layout.right = placement.cursor.x();
  layout.top = layout.bottom = placement.cursor.y();
  return layout;
}

TrayMenuPlacement TrayIconContextMenu::CurrentPlacement() {
  TrayMenuPlacement placement;
  placement.cursor = QCursor::pos();
  QScreen* screen = QGuiApplication::screenAt(placement.cursor);
  if (screen == nullptr) {
    screen = QGuiApplication::primaryScreen();
  }
  // With no screen at all, both rects stay default-constructed and therefore equal, so LayoutFor
  // picks BottomLeft.
  if (screen != nullptr) {
    placement.screen = screen->geometry();
    placement.workArea = screen->availableGeometry();
  }
  return placement;
}

void TrayIconContextMenu::OnTavCreate() {
  SetPopupMenuLayout(LayoutFor(placement_ ? *placement_ : CurrentPlacement()));

  tav::TavImageStretching borders;
  borders.left = borders.top = borders.right = borders.bottom = kBackgroundBorder;
  LoadBackgroundImage(module_, kBackgroundImage, borders);
  LoadHighlightBackgroundImage({module_, kHighlightFirst, kHighlightMiddle, kHighlightLast});
  // The first row is 33 high, each middle row 30, the last row 33, the width 114, with insets of 2
  // on every side; the tests measure 2+33+30*(n-2)+33+2 by 118.
  SetPopupMenuItemLayout({33, 30, 33, 114u, 2, 2, 2, 2, 0, 16, 40, 5});

  AddMenuItem(kItemOpenMain, u"打开主界面", module_, kOpenMainIcon, u"NS");
  // Switch account is only offered while fully signed in; signing in or out leaves it out.
  if (actions_.SignInStatus() == SignInStatusSignedIn) {
    AddMenuItem(kItemSwitchAccount, u"切换帐户", module_, kSwitchAccountIcon, u"NS");
  }
  AddMenuItem(kItemVersion, u"版本信息");
  AddMenuItem(kItemExit, u"退出", module_, kExitIcon, u"NS");

  SetNormalTextStyle(textStyle(kNormalTextColor));
  SetHighlightTextStyle(textStyle(kHighlightTextColor));
}

void TrayIconContextMenu::OnTavMenuCommand(const tav::TavPopupMenuCommand& command) {
  TAV_DCHECK_UI_THREAD();
  KES_LOG_AS(kes::KesLogLevelDebug, "TrayIconContextMenu::OnTavMenuCommand", "TrayIconContextMenu")
      .message.Format(u"OnTavMenuCommand, Item: %d, Type: %d", static_cast<int>(command.id),
                      static_cast<int>(command.kind));
  // Hover and any other kind are logged above but change nothing.
  if (command.kind != tav::TavPopupMenuCommandClick) {
    return;
  }
  switch (command.id) {
    case kItemOpenMain:
      actions_.ShowSignInDialogActivated();
      // The status is read again at click time. The peer command is executed at once, not queued,
      // and the dialog is shown first whatever the peer lookup finds.
      if (actions_.SignInStatus() == SignInStatusSignedIn) {
        trayPeers::executeOn<UICommandShowUpMainDialog>(lookup_, u"KesmCommunication");
      }
      break;
    case kItemSwitchAccount:
      actions_.SignOutToDialog();
      break;
    case kItemVersion:
      // Queued, so the configuration module sees it only after the UI thread's queue runs.
      trayPeers::queueOn<UIShowAboutDialog>(lookup_, u"KesmConfiguration");
      break;
    case kItemExit:
      // Only asks for the exit; the framework runs the shutdown of the modules afterwards.
      kes::globalFrameworkV3()->QueueAppExit();
      break;
    default:
      break;
  }
}

}  // namespace kesm
