// The update check's prompts as the module's message dialog (script 101 of the module's
// resources): the texts of an UpdatePrompt go to the script's globals, the window opens
// with its growing, fading-in animation and runs modally until a button or the window's
// close ends it.
//
//   publisher.SetUpdatePromptView(std::make_shared<UpdatePromptDialogView>());
//
// Buttons: "button1" answers kUpdatePromptButton1, "button2" kUpdatePromptButton2; the
// window's close (and the program's exit, which ends every modal dialog) answers
// kUpdatePromptClosed. Enter presses the last button, Escape the first.
//
// UI thread only.
#pragma once

#include <memory>

#include "UpdatePromptView.h"

namespace tav {
class TavDialog;
}

namespace kesm {

inline constexpr int kMessageDialogScript = 101;

class UpdatePromptDialogView : public UpdatePromptView {
 public:
  UpdatePromptDialogView();
  ~UpdatePromptDialogView() override;

  int RunModal(const UpdatePrompt& prompt) override;

  // The dialog RunModal shows, or null.
  tav::TavDialog* OpenDialog() const;

  // The dialog of |prompt| with its window created but not yet shown or animated; null
  // when its script is missing. |slot| points at it while it lives.
  static tav::TavDialog* CreateDialog(const UpdatePrompt& prompt,
                                      std::shared_ptr<tav::TavDialog*> slot = nullptr);

 private:
  std::shared_ptr<tav::TavDialog*> open_;
};

}  // namespace kesm
