// NotificationDialog: the update notification window, laid out by the program's script
// (resource LUA 1) with the desktop program's images. The texts reach the script as values
// through its call('Text', key); nothing of them becomes script source, since the version
// and the description come from the web server.
//
// The window opens at the bottom right of the screen's free area, with the opening
// animation, and runs modally until a button closes it.
//
// Thread: UI thread only.
#pragma once

#include "NotificationRun.h"
#include "TavDialog.h"
#include "TavResources.h"

namespace quil {

inline constexpr int kNotificationScriptId = 1;
// Distance of the window from the free area's right and bottom edges.
inline constexpr int kNotificationMargin = 16;

class NotificationDialog : public tav::TavDialog {
 public:
  NotificationDialog(tav::TavModuleHandle module, NotificationTexts texts);

  // Loads the script and creates the (hidden) window; false when either fails.
  bool Create();
  // Starts the opening animation and runs modally; the NotificationChoice.
  int Run();

  // Presses the button |name| once the window has first been shown, as the pointer would:
  // moves onto it, presses and releases the left button.
  void PressWhenShown(const kes::KesString& name) { pressWhenShown_ = name; }

 protected:
  void OnTavAfterShowHide(tav::TavDialogShowStatus status) override;

 private:
  tav::TavModuleHandle module_;
  NotificationTexts texts_;
  kes::KesString pressWhenShown_;
};

// The prompt of the program: a NotificationDialog per question.
class NotificationDialogPrompt : public NotificationPrompt {
 public:
  explicit NotificationDialogPrompt(tav::TavModuleHandle module) : module_(module) {}
  int Ask(const NotificationTexts& texts) override;
  void PressWhenShown(const kes::KesString& name) { pressWhenShown_ = name; }

 private:
  tav::TavModuleHandle module_;
  kes::KesString pressWhenShown_;
};

}  // namespace quil
