#include "MainPopupMenu.h"

#include "QnMainDialog.h"
#include "TavResources.h"

namespace kesm {
namespace {

constexpr int kBackground = 127;
constexpr int kHighlightFirst = 128;
constexpr int kHighlightMiddle = 129;
constexpr int kHighlightLast = 130;
constexpr int kSwitchIcon = 132;
constexpr int kPinIcon = 133;
constexpr int kPinCheckedIcon = 134;
constexpr int kExitIcon = 136;
constexpr uint32_t kAlpha = 254u << 24;

tav::TavTextStyle textStyle(uint32_t rgb) {
  tav::TavTextStyle style;
  style.fontFamily = u"微软雅黑";
  style.fontSize = 12u;
  style.textColor = kAlpha | rgb;
  return style;
}

}  // namespace

MainPopupMenu::MainPopupMenu(QnMainDialog* panel) : TavPopupMenu(panel), panel_(panel) {}

void MainPopupMenu::Place(int32_t left, int32_t top) {
  SetPopupMenuLayout({tav::TavPopupMenuAnchorTopLeft, left, 0, top, 0});
}

void MainPopupMenu::OnTavCreate() {
  const tav::TavModuleHandle module = tavCurrentModule();
  tav::TavPopupMenuItemLayout layout;
  layout.firstRowHeight = 33;
  layout.middleRowHeight = 30;
  layout.lastRowHeight = 33;
  layout.fixedWidth = 114u;
  layout.topInset = 7;
  layout.bottomInset = 2;
  layout.leftInset = 2;
  layout.rightInset = 2;
  layout.spacing = 0;
  layout.iconCenter = 16;
  layout.textLeft = 40;
  layout.textRightMargin = 5;
  SetPopupMenuItemLayout(layout);
  // Nine pieces that keep the pointer at the top left whole.
  tav::TavImageStretching stretching;
  stretching.left = 76;
  stretching.top = 12;
  stretching.right = 12;
  stretching.bottom = 8;
  LoadBackgroundImage(module, kBackground, stretching);
  LoadHighlightBackgroundImage({module, kHighlightFirst, kHighlightMiddle, kHighlightLast});
  SetNormalTextStyle(textStyle(0x323232u));
  SetHighlightTextStyle(textStyle(0xFFFFFFu));

  AddMenuItem(kMenuAlwaysOnTop, u"始终在前", module, kPinIcon, u"NS", kPinCheckedIcon, u"NS");
  SetSelected(kMenuAlwaysOnTop, panel_->AlwaysOnTop());
  AddMenuItem(kMenuSwitchAccount, u"切换帐户", module, kSwitchIcon, u"NS");
  AddMenuItem(kMenuExit, u"退出", module, kExitIcon, u"NS");
}

void MainPopupMenu::ForgetPanel() {
  panel_ = nullptr;
  DestroyTavMenu();
}

void MainPopupMenu::OnTavDestroy() {
  if (panel_ != nullptr) {
    panel_->MenuGone(this);
  }
}

void MainPopupMenu::OnTavMenuCommand(const tav::TavPopupMenuCommand& command) {
  if (command.kind == tav::TavPopupMenuCommandClick && panel_ != nullptr) {
    panel_->OnMenuCommand(command.id);
  }
}

}  // namespace kesm
