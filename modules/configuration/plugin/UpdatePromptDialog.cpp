/*
 * Shows an UpdatePrompt in the message dialog. CreateDialog loads script 101, sets the prompt's
 * texts as script globals and creates the window. RunModal adds the view's slot, queues the show
 * animation and maps the modal result to the three answers. OpenDialog reads the slot, which the
 * TrackedDialog fills while the dialog lives.
 */
#include "UpdatePromptDialog.h"

#include "KesLogger.h"
#include "ScriptValues.h"
#include "TavDialog.h"
#include "TavDialogLuaState.h"
#include "TavResources.h"
#include "TrackedDialog.h"

namespace kesm {

UpdatePromptDialogView::UpdatePromptDialogView()
    : open_(std::make_shared<tav::TavDialog*>(nullptr)) {}

UpdatePromptDialogView::~UpdatePromptDialogView() = default;

tav::TavDialog* UpdatePromptDialogView::OpenDialog() const {
  return *open_;
}

tav::TavDialog* UpdatePromptDialogView::CreateDialog(const UpdatePrompt& prompt,
                                                     std::shared_ptr<tav::TavDialog*> slot) {
  // The slot points at the dialog from here on, before the script is loaded. The failure paths
  // below therefore end the dialog through DestroyTavDialog rather than leaving it half made.
  auto* dialog = new TrackedDialog(std::move(slot));
  if (dialog->LoadTavLua(tavCurrentModule(), kMessageDialogScript) != 1 ||
      dialog->GetLuaState() == nullptr) {
    KES_LOG(kes::KesLogLevelError)
        .message.Format(u"Message Dialog Script %d Missing", kMessageDialogScript);
    dialog->DestroyTavDialog(0);
    return nullptr;
  }
  std::vector<ScriptString> values = {{"_exclaimText", prompt.exclaimText},
                                      {"_dialogTitle", prompt.dialogTitle},
                                      {"_button1Text", prompt.button1Text}};
  // The optional texts are set only when non-empty. The tests then find no "moreText" or "button2"
  // widget for such a prompt.
  if (!prompt.moreText.IsEmpty()) {
    values.emplace_back("_moreText", prompt.moreText);
  }
  if (!prompt.button2Text.IsEmpty()) {
    values.emplace_back("_button2Text", prompt.button2Text);
  }
  // Must come after LoadTavLua, which provides the Lua state, and before CreateTavWindow.
  setScriptStrings(dialog->GetLuaState(), values);
  if (dialog->CreateTavWindow(0) != 1) {
    KES_LOG(kes::KesLogLevelError).message = u"Message Dialog Window Not Created";
    dialog->DestroyTavDialog(0);
    return nullptr;
  }
  return dialog;
}

int UpdatePromptDialogView::RunModal(const UpdatePrompt& prompt) {
  tav::TavDialog* dialog = CreateDialog(prompt, open_);
  if (dialog == nullptr) {
    return kUpdatePromptClosed;
  }
  // Queued before the modal run, so the window opens with "_showAnime" for prompt.showAnimeMs.
  dialog->QueueAnimation(u"_showAnime", prompt.showAnimeMs, 1);
  const uint32_t result = dialog->RunModal();
  // Any result other than the two button codes, such as the window's close, answers
  // kUpdatePromptClosed.
  switch (result) {
    case kUpdatePromptButton1:
      return kUpdatePromptButton1;
    case kUpdatePromptButton2:
      return kUpdatePromptButton2;
    default:
      return kUpdatePromptClosed;
  }
}

}  // namespace kesm
