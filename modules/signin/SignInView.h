// What the sign-in manager asks of the sign-in dialog, and how it opens one. The dialog
// (a toolkit dialog run by its script) implements SignInView; the module's entry supplies
// the factory. Both live on thread 1.
#pragma once

#include "KesBuffer.h"
#include "KesString.h"

namespace kesm {

struct SignInRect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  bool IsEmpty() const { return right <= left || bottom <= top; }
};

class SignInView {
 public:
  virtual ~SignInView() = default;

  // The error panel with |text| (script "onShowErrorPanel( '<text>' )", redraw suspended).
  virtual void ShowErrorText(const kes::KesString& text) = 0;
  // The captcha panel ("onShowCaptchaPanel") with an empty "editCaptcha".
  virtual void ShowCaptchaPanel() = 0;
  // Replaces the captcha picture when the captcha panel is visible; false otherwise.
  virtual bool ShowCaptchaImage(const kes::KesBuffer& image) = 0;
  // The progress view without its cancel button, with the text "正在注销...".
  virtual void ShowSignOutProgress() = 0;
  // Back to the form after a sign-out ("onCompleteSignOut", redraw suspended).
  virtual void ShowSignOutComplete() = 0;

  virtual SignInRect ScreenRect() const = 0;
  virtual void MoveTo(const SignInRect& rect) = 0;
  virtual void Show() = 0;
  // Destroys the window; the dialog then reports itself gone (SignInManager::OnViewGone).
  virtual void Destroy() = 0;
};

class SignInViewFactory {
 public:
  virtual ~SignInViewFactory() = default;
  // A new sign-in dialog (window flags 3: tool window, topmost), not yet shown.
  // |atStart|: the dialog of the start, which may sign in by itself and shows itself at the
  // end of its "_showAnime"; the others are shown by the manager. Null when it cannot be made.
  virtual SignInView* CreateSignInView(bool atStart) = 0;
};

}  // namespace kesm
