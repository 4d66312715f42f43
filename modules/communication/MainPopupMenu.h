// MainPopupMenu: the floating panel's menu: "始终在前" (always on top, checked while set),
// "切换帐户" (switch account) and "退出" (exit). A click hands the item's id to the panel.
//
//   auto* menu = new MainPopupMenu(panel);
//   menu->Place(left, top);   // the menu's top-left corner, in screen coordinates
//   menu->CreateTavMenu();
//   menu->ShowTavMenu();      // the toolkit deletes the menu once its window is gone
//
// UI thread only.
#pragma once

#include <cstdint>

#include "TavPopupMenu.h"

namespace kesm {

class QnMainDialog;

inline constexpr uint32_t kMenuAlwaysOnTop = 1;
inline constexpr uint32_t kMenuSwitchAccount = 5;
inline constexpr uint32_t kMenuExit = 10;

class MainPopupMenu : public tav::TavPopupMenu {
 public:
  explicit MainPopupMenu(QnMainDialog* panel);

  void Place(int32_t left, int32_t top);
  // The panel is going: the menu closes and no longer reaches it.
  void ForgetPanel();

 protected:
  void OnTavCreate() override;
  void OnTavMenuCommand(const tav::TavPopupMenuCommand& command) override;
  void OnTavDestroy() override;

 private:
  QnMainDialog* panel_;
};

}  // namespace kesm
