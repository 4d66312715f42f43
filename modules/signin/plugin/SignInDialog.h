// SignInDialog: the sign-in window of script 107. The script draws the form, the progress
// view and the error and captcha panels and switches between them in its on... functions;
// this class fills the form from the remembered credential, checks the fields, drives the
// sign-in manager and shows what the manager hands back (SignInView).
//
//   auto* dialog = new kesm::SignInDialog(manager, /*autoSignInAllowed=*/true);
//   dialog->LoadTavLua(tavCurrentModule(), kesm::kSignInDialogScript);
//   dialog->CreateTavWindow(tav::TavDialogFlagTool | tav::TavDialogFlagTopmost);
//   dialog->QueueAnimation(u"_showAnime", 200, 1);   // shows itself at the end
//
// Ownership: created with new, deleted by the toolkit after its window is gone; it tells the
// manager when its window goes (OnViewGone). UI thread (thread 1) only.
#pragma once

#include <memory>

#include "SignInManager.h"
#include "SignInView.h"
#include "TavDialog.h"

namespace tav {
class TavEdit;
class TavCheckBox;
}  // namespace tav

namespace kesm {

inline constexpr int kSignInDialogScript = 107;
inline constexpr unsigned long kSignInAnimationMs = 200;

class SignInDialog : public tav::TavDialog, public SignInView {
 public:
  SignInDialog(std::shared_ptr<SignInManager> manager, bool autoSignInAllowed);
  ~SignInDialog() override;

  // SignInView.
  void ShowErrorText(const kes::KesString& text) override;
  void ShowCaptchaPanel() override;
  bool ShowCaptchaImage(const kes::KesBuffer& image) override;
  void ShowSignOutProgress() override;
  void ShowSignOutComplete() override;
  SignInRect ScreenRect() const override;
  void MoveTo(const SignInRect& rect) override;
  void Show() override;
  void Destroy() override;

  // The portrait read from the registry for the typed user, or null.
  std::shared_ptr<PortraitDataMyself> CachedPortrait() const { return cachedPortrait_; }
  bool AutoSignInAllowed() const { return autoSignInAllowed_; }

  // The addresses the two links open, below the service's web address.
  static kes::KesString SignUpAddress(const kes::KesString& webServer);
  static kes::KesString RecoveryAddress(const kes::KesString& webServer);
  // A text as a single-quoted script literal's content: quotes and line breaks escaped,
  // the two-character escapes "\r" and "\n" kept as the script's line breaks.
  static kes::KesString ScriptLiteral(const kes::KesString& text);

 protected:
  void OnTavAfterCreate() override;
  void OnTavWidgetCommand(const tav::TavWidgetCommand& command) override;
  void OnTavNcDestroy() override;
  void OnTavAfterShowHide(tav::TavDialogShowStatus status) override;
  void OnTavFocusWidgetChanged(tav::TavWidget* newFocus, tav::TavWidget* oldFocus) override;

 private:
  void FillFromCredential();
  void OnSignInButton();
  void OnReturnToForm();
  void OnSubmitCaptcha();
  void LoadCachedPortrait();
  void ShowBubbleBelow(tav::TavWidget* edit, const char16_t* text);
  void HideBubble();
  void FocusForm();
  bool IsShownOnScreen(const tav::TavWidget* widget) const;
  void CallScript(const char16_t* function);
  void SetSignInText(const kes::KesString& text);
  tav::TavEdit* Edit(const char16_t* name) const;
  tav::TavCheckBox* CheckBox(const char16_t* name) const;
  kes::KesString EditText(const char16_t* name) const;

  std::shared_ptr<SignInManager> manager_;
  std::shared_ptr<PortraitDataMyself> cachedPortrait_;
  bool autoSignInAllowed_;
  bool exitOnDestroy_ = false;
  // The dialog itself moves the focus away and back to reopen a text field.
  bool refocusing_ = false;
  // Expires with the dialog; work queued for later checks it.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace kesm
