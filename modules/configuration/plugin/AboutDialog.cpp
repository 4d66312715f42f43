/*
 * Shows the about dialog, with at most one open at a time. open_ is a shared slot for the open
 * dialog's pointer. CreateDialog hands that slot to the TrackedDialog it builds, and Show treats a
 * non-null slot as an open dialog, raising it instead of building another. The script gets the
 * exclaim and homepage texts as string values, and HomepageHandler serves its GoHomepage call.
 */
#include "AboutDialog.h"

#include "KesLogger.h"
#include "ScriptValues.h"
#include "TavDialog.h"
#include "TavDialogLuaState.h"
#include "TavResources.h"
#include "TavUtility.h"
#include "TrackedDialog.h"

namespace kesm {
namespace {

// The script's call("GoHomepage") opens the home page; anything else is ignored.
class HomepageHandler : public tav::TavDialogLuaHandler {
 public:
  explicit HomepageHandler(kes::KesString homepage) : homepage_(std::move(homepage)) {}

  void OnTavLuaCall(tav::TavDialogLuaState* state, tav::TavDialogLuaCallResult& result) override {
    // A missing, non-string or different first parameter returns with handled left unset.
    if (!state->IsStringParam(1) || state->ReadStringParam(1).Compare(u"GoHomepage") != 0) {
      return;
    }
    // The call is claimed even when no homepage is known. In that case nothing is opened.
    result.handled = true;
    if (homepage_.IsEmpty()) {
      return;
    }
    tav::TavUtility::NavigateWithUserChoiceBrowser(homepage_);
  }

 private:
  kes::KesString homepage_;
};

}  // namespace

// The slot starts out null, meaning no about dialog is open.
AboutDialogWindowView::AboutDialogWindowView()
    : open_(std::make_shared<tav::TavDialog*>(nullptr)) {}

AboutDialogWindowView::~AboutDialogWindowView() = default;

tav::TavDialog* AboutDialogWindowView::OpenDialog() const {
  return *open_;
}

tav::TavDialog* AboutDialogWindowView::CreateDialog(const AboutDialogInfo& info,
                                                    std::shared_ptr<tav::TavDialog*> slot) {
  auto* dialog = new TrackedDialog(std::move(slot));
  // A failed load and a missing Lua state both destroy the half-built dialog and return null, so
  // Show returns without showing anything.
  if (dialog->LoadTavLua(tavCurrentModule(), kAboutDialogScript) != 1 ||
      dialog->GetLuaState() == nullptr) {
    KES_LOG(kes::KesLogLevelError)
        .message.Format(u"About Dialog Script %d Missing", kAboutDialogScript);
    dialog->DestroyTavDialog(0);
    return nullptr;
  }
  // The texts become string values of script variables rather than script source.
  setScriptStrings(dialog->GetLuaState(),
                   {{"_exclaimText", info.exclaimText}, {"_homepageText", info.homepage}});
  dialog->GetLuaState()->SetLuaHandler(new HomepageHandler(info.homepage));
  if (dialog->CreateTavWindow(0) != 1) {
    KES_LOG(kes::KesLogLevelError).message = u"About Dialog Window Not Created";
    dialog->DestroyTavDialog(0);
    return nullptr;
  }
  return dialog;
}

void AboutDialogWindowView::Show(const AboutDialogInfo& info) {
  if (tav::TavDialog* open = *open_) {
    // Still opening: its animation shows it; otherwise to the front, activated.
    if (open->RunningAnimation() == nullptr) {
      open->ShowTavDialog(tav::TavDialogShowNormal);
    }
    open->MoveTavDialogZOrder(tav::TavDialogZOrderTop);
    return;
  }
  tav::TavDialog* dialog = CreateDialog(info, open_);
  if (dialog == nullptr) {
    return;
  }
  // The 150 ms opening animation is queued before RunModal. Show returns only once the dialog
  // closes.
  dialog->QueueAnimation(u"_showAnime", 150, 1);
  dialog->RunModal();
}

}  // namespace kesm
