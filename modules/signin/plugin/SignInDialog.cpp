/*
 * Implements the sign-in window on top of its dialog script: the class calls the script's on...
 * functions to switch panels and writes texts into widgets found by name. After creation the form
 * is filled from the stored credential and, when the credential carries the auto flag and the
 * dialog allows it, a sign-in is queued. Button clicks check the fields and hand them to the
 * shared SignInManager, whose results come back through the SignInView methods. Work queued for
 * later holds a weak copy of alive_, which OnTavNcDestroy resets. Redraw is suspended around each
 * batch of script and widget changes.
 */
#include "SignInDialog.h"

#include <QImage>

#include "KesCredUtil.h"
#include "KesFrameworkV3.h"
#include "KesLogger.h"
#include "KesRunnable.h"
#include "KesTaskManager.h"
#include "TavBubble.h"
#include "TavCheckBox.h"
#include "TavContainer.h"
#include "TavDialogLuaState.h"
#include "TavEdit.h"
#include "TavLayout.h"
#include "TavModule.h"
#include "TavPictureBox.h"
#include "TavUtility.h"

namespace kesm {
namespace {

using kes::KesString;

// Tips for the bubble under the first empty field, in the order OnSignInButton checks the fields.
constexpr const char16_t* kFillEnterprise = u"请填写企业帐号";
constexpr const char16_t* kFillAccount = u"请填写个人帐号";
constexpr const char16_t* kFillPassword = u"密码不能为空";
// The %s receives the typed account.
constexpr const char16_t* kSigningInFormat = u"正在登录 ( %s ) ...";
constexpr const char16_t* kSigningOut = u"正在注销...";
// Value names read under the registry subkey "account@enterprise" by LoadCachedPortrait.
constexpr const char16_t* kPortraitBuffer = u"Portrait50Buffer";
constexpr const char16_t* kPortraitFile = u"Portrait50File";
// Resource id put back into the portrait box when it holds more than the default picture.
constexpr int kDefaultPortraitImage = 200;

// The blob of a remembered credential: "Y|" or "N|", then the password and a zero byte.
constexpr size_t kBlobPrefix = 2;

}  // namespace

SignInDialog::SignInDialog(std::shared_ptr<SignInManager> manager, bool autoSignInAllowed)
    : tav::TavDialog(nullptr),
      manager_(std::move(manager)),
      autoSignInAllowed_(autoSignInAllowed) {}

SignInDialog::~SignInDialog() = default;

KesString SignInDialog::SignUpAddress(const KesString& webServer) {
  KesString address = webServer;
  address.Append(u"/Account/Register");
  return address;
}

KesString SignInDialog::RecoveryAddress(const KesString& webServer) {
  KesString address = webServer;
  address.Append(u"/Account/FindPassword");
  return address;
}

// Examples: It's becomes It\'s; a real CR LF becomes the four characters \r\n; a backslash
// followed by r or n is written as one backslash, so the pair stays a script escape; any other
// backslash is doubled, as in a\b becoming a\\b.
KesString SignInDialog::ScriptLiteral(const KesString& text) {
  KesString out;
  for (int i = 0; i < text.GetLength(); ++i) {
    const char16_t c = text.GetString()[i];
    switch (c) {
      case u'\'':
        out.Append(u"\\'");
        break;
      case u'\r':
        out.Append(u"\\r");
        break;
      case u'\n':
        out.Append(u"\\n");
        break;
      case u'\\': {
        // "\r" and "\n" written as two characters are the texts' own line breaks.
        const char16_t next = i + 1 < text.GetLength() ? text.GetString()[i + 1] : u'\0';
        out.Append(next == u'r' || next == u'n' ? u"\\" : u"\\\\");
        break;
      }
      default:
        out.AppendChar(c);
        break;
    }
  }
  return out;
}

tav::TavEdit* SignInDialog::Edit(const char16_t* name) const {
  // Null when the widget is missing or is not an edit.
  return dynamic_cast<tav::TavEdit*>(FindWidget(name, 1));
}

tav::TavCheckBox* SignInDialog::CheckBox(const char16_t* name) const {
  return dynamic_cast<tav::TavCheckBox*>(FindWidget(name, 1));
}

KesString SignInDialog::EditText(const char16_t* name) const {
  tav::TavEdit* edit = Edit(name);
  // A missing edit reads as empty, so validation treats it as an unfilled field.
  return edit != nullptr ? edit->GetWidgetText() : KesString();
}

void SignInDialog::CallScript(const char16_t* function) {
  // Without a Lua state the call is skipped.
  if (tav::TavDialogLuaState* state = GetLuaState()) {
    state->CallScriptFunction(function);
  }
}

void SignInDialog::SetSignInText(const KesString& text) {
  if (tav::TavWidget* widget = FindWidget(u"signInText", 1)) {
    widget->SetWidgetText(text);
    TavRedraw();
  }
}

// ---------------------------------------------------------------------------------------------
// SignInView

void SignInDialog::ShowErrorText(const KesString& text) {
  tav::TavDialogLuaState* state = GetLuaState();
  if (state == nullptr) {
    return;
  }
  SuspendRedraw();
  // The message is escaped first, so a quote or line break in it cannot end the script literal
  // early.
  state->EvalScriptFormat(u"onShowErrorPanel( '%s' )", ScriptLiteral(text).GetString());
  ResumeRedraw(1);
}

void SignInDialog::ShowCaptchaPanel() {
  SuspendRedraw();
  CallScript(u"onShowCaptchaPanel");
  tav::TavEdit* captcha = Edit(u"editCaptcha");
  if (captcha != nullptr) {
    // Clearing the field keeps a previous code from being sent with the new image.
    captcha->ChangeEditText(KesString());
  }
  ResumeRedraw(1);
  // The code is typed at once; the field opens over the edit once the panel is laid out.
  if (captcha != nullptr) {
    SetFocus(captcha);
  }
}

bool SignInDialog::ShowCaptchaImage(const kes::KesBuffer& image) {
  tav::TavWidget* panel = FindWidget(u"_captchaPanel", 1);
  auto* box = dynamic_cast<tav::TavPictureBox*>(FindWidget(u"boxOfCaptcha", 1));
  // False when the captcha panel is not showing, for example after the user went back to the form.
  if (panel == nullptr || !panel->IsVisible() || box == nullptr) {
    return false;
  }
  // The decode only checks the bytes; the picture box receives the raw buffer.
  QImage check;
  if (image.IsEmpty() ||
      !check.loadFromData(image.GetByteBuffer(), static_cast<int>(image.Size()))) {
    return false;
  }
  // Clearing first leaves only the newest image in the box.
  box->ClearPictures();
  const int index = box->AppendPicture(image);
  box->ChangePictureIndex(index);
  box->SetVisible(1);
  TavRedraw();
  return true;
}

void SignInDialog::ShowSignOutProgress() {
  SuspendRedraw();
  CallScript(u"onStartSignOut");
  SetSignInText(kSigningOut);
  ResumeRedraw(1);
}

void SignInDialog::ShowSignOutComplete() {
  SuspendRedraw();
  CallScript(u"onCompleteSignOut");
  ResumeRedraw(1);
  // The finished sign-out shows the form again, so the focus is moved back into it.
  FocusForm();
}

void SignInDialog::FocusForm() {
  // The form was hidden while the focus moved on; typing goes to its first field again.
  tav::TavWidget* focus = FocusWidget();
  // A focus on a widget that is actually on screen is kept; otherwise the focus is cleared and
  // moves to the next tab stop.
  if (focus == nullptr || !focus->IsVisible() || !IsShownOnScreen(focus)) {
    SetFocus(nullptr);
    SetFocusNextTabStop();
  }
}

bool SignInDialog::IsShownOnScreen(const tav::TavWidget* widget) const {
  // Visible itself and in every container up to the dialog's root.
  for (const tav::TavWidget* at = widget; at != nullptr; at = at->GetParentContainer()) {
    if (!at->IsVisible()) {
      return false;
    }
  }
  return true;
}

SignInRect SignInDialog::ScreenRect() const {
  // While the show or close animation runs, the window shows a frame of another size around
  // the dialog's centre; a quick sign-in ends within the show animation. The place to come
  // back to is the dialog at its own size about that centre, never the passing frame.
  const tav::TavRect frame = GetScreenRect();
  const tav::TavContainer* root = RootContainer();
  // Without a root container, or with an empty one, the raw frame is returned.
  if (root == nullptr || root->GetWidgetRect().IsEmpty()) {
    return {frame.left, frame.top, frame.right, frame.bottom};
  }
  const int width = root->GetWidgetRect().Width();
  const int height = root->GetWidgetRect().Height();
  // Example: a frame from 100 to 400 (width 300) around a root 260 wide gives left 100 + 20 = 120
  // and right 380.
  const int left = frame.left + (frame.Width() - width) / 2;
  const int top = frame.top + (frame.Height() - height) / 2;
  return {left, top, left + width, top + height};
}

void SignInDialog::MoveTo(const SignInRect& rect) {
  MoveTavDialog(tav::TavRect{rect.left, rect.top, rect.right, rect.bottom}, 1);
}

void SignInDialog::Show() {
  ShowTavDialog(tav::TavDialogShowNormal);
}

void SignInDialog::Destroy() {
  // A second call during teardown does nothing.
  if (!IsDestroying()) {
    DestroyTavDialog(0);
  }
}

// ---------------------------------------------------------------------------------------------
// Hooks

void SignInDialog::OnTavAfterCreate() {
  FillFromCredential();
}

void SignInDialog::FillFromCredential() {
  KesString user;
  kes::KesBuffer secret;
  if (!kes::credUtil::readCred(kSignInCredentialTarget, user, secret) || user.IsEmpty()) {
    return;
  }
  // The stored user is "account@enterprise", split at the last '@': "a@b@corp" gives account "a@b"
  // and enterprise "corp"; without '@' the whole string is the account and the enterprise field is
  // cleared.
  const int at = user.ReverseFind(u'@');
  tav::TavEdit* account = Edit(u"editUser");
  tav::TavEdit* enterprise = Edit(u"editEnterprise");
  if (account != nullptr) {
    account->ChangeEditText(at >= 0 ? user.Left(at) : user);
  }
  if (enterprise != nullptr) {
    enterprise->ChangeEditText(at >= 0 ? user.Mid(at + 1) : KesString());
  }
  // A blob of three bytes or fewer is treated as holding no password, and both checkboxes are left
  // as they are.
  if (secret.Size() <= kBlobPrefix + 1) {
    return;
  }
  // The password runs from the third byte to the terminating zero (kept when missing).
  const char* bytes = secret.GetCharBuffer();
  size_t end = secret.Size();
  for (size_t i = kBlobPrefix; i < secret.Size(); ++i) {
    if (bytes[i] == '\0') {
      end = i;
      break;
    }
  }
  KesString password =
      KesString::FromUtf8(std::string_view(bytes + kBlobPrefix, end - kBlobPrefix));
  if (tav::TavEdit* edit = Edit(u"editPassword")) {
    edit->ChangeEditText(password);
  }
  // The local copy is cleared once the edit holds the password.
  password.Empty();
  if (tav::TavCheckBox* remember = CheckBox(u"remember")) {
    remember->SetChecked(1);
  }
  // Only a leading 'Y' checks auto sign-in and may queue the sign-in; otherwise only remember is
  // checked.
  if (bytes[0] != 'Y') {
    return;
  }
  if (tav::TavCheckBox* autoSignIn = CheckBox(u"autoSignIn")) {
    autoSignIn->SetChecked(1);
  }
  if (autoSignInAllowed_) {
    std::weak_ptr<int> alive = alive_;
    // Runs later on thread 1, after creation has returned; the weak copy of alive_ and
    // IsDestroying stop it if the dialog has gone meanwhile.
    kes::KesTaskManager::QueueRunnable(1, new kes::KesFunctionalRunnable([this, alive] {
                                         if (alive.expired() || IsDestroying()) {
                                           return;
                                         }
                                         // The dialog is not shown yet: its cached portrait
                                         // goes with the sign-in all the same, so that an
                                         // unchanged portrait is not downloaded again.
                                         if (!cachedPortrait_) {
                                           LoadCachedPortrait();
                                         }
                                         OnSignInButton();
                                       }));
  }
}

void SignInDialog::OnTavAfterShowHide(tav::TavDialogShowStatus status) {
  // Only the first showing loads the portrait and puts the focus on the first tab stop.
  if (status != tav::TavDialogStatusFirstShown) {
    return;
  }
  LoadCachedPortrait();
  SetFocusNextTabStop();
}

void SignInDialog::OnTavFocusWidgetChanged(tav::TavWidget*, tav::TavWidget*) {
  // Set while ShowBubbleBelow's queued task moves the focus away and back; without it that move
  // would hide the bubble just shown.
  if (refocusing_) {
    return;
  }
  HideBubble();
}

void SignInDialog::OnTavNcDestroy() {
  // Order: the manager forgets this view, queued work is disarmed, then the application exit is
  // queued only after an XButton click.
  const bool exit = exitOnDestroy_;
  if (manager_) {
    manager_->OnViewGone(this);
  }
  alive_.reset();
  if (exit) {
    kes::globalFrameworkV3()->QueueAppExit();
  }
}

void SignInDialog::OnTavWidgetCommand(const tav::TavWidgetCommand& command) {
  const KesString& name = command.widgetName;
  const KesString& what = command.command;
  // Dispatch is by command text and widget name; all three cancel or return buttons lead back to
  // the form.
  if (what.Compare(u"Click") == 0) {
    if (name.Compare(u"buttonSignIn") == 0) {
      OnSignInButton();
    } else if (name.Compare(u"buttonCancelSignIn") == 0 ||
               name.Compare(u"buttonReturnSignIn") == 0 ||
               name.Compare(u"buttonCancelSignInOfCaptcha") == 0) {
      OnReturnToForm();
    } else if (name.Compare(u"buttonSubmitCaptcha") == 0) {
      OnSubmitCaptcha();
    } else if (name.Compare(u"linkReloadCaptcha") == 0) {
      if (manager_) {
        manager_->ReloadCaptcha();
      }
    } else if (name.Compare(u"linkSignUp") == 0 || name.Compare(u"linkForgetPassword") == 0) {
      // Without a manager the link opens only the path.
      const KesString webServer = manager_ ? manager_->Settings().serverBaseUrl : KesString();
      tav::TavUtility::NavigateWithUserChoiceBrowser(
          name.Compare(u"linkSignUp") == 0 ? SignUpAddress(webServer) : RecoveryAddress(webServer));
    } else if (name.Compare(u"XButton") == 0) {
      // exitOnDestroy_ makes the later destruction of the window queue the application's exit.
      exitOnDestroy_ = true;
      QueueAnimation(u"_closeAnime", kSignInAnimationMs, 1);
    } else if (name.Compare(u"minButton") == 0) {
      // The window is only hidden; the tray brings it back through ShowSignInDialogActivated.
      HideTavDialog();
    }
    return;
  }
  // Checking auto sign-in turns remember on, and unchecking remember turns auto sign-in off, so
  // these clicks never leave auto on without remember.
  if (what.Compare(u"Checked") == 0 && name.Compare(u"autoSignIn") == 0) {
    if (tav::TavCheckBox* remember = CheckBox(u"remember")) {
      remember->SetChecked(1);
      TavRedraw();
    }
  } else if (what.Compare(u"UnChecked") == 0 && name.Compare(u"remember") == 0) {
    if (tav::TavCheckBox* autoSignIn = CheckBox(u"autoSignIn")) {
      autoSignIn->SetChecked(0);
      TavRedraw();
    }
  } else if (what.Compare(u"TextEditing") == 0 &&
             (name.Compare(u"editEnterprise") == 0 || name.Compare(u"editUser") == 0)) {
    // Each change to either field reloads the portrait for the new "account@enterprise" key.
    LoadCachedPortrait();
  }
}

void SignInDialog::OnSignInButton() {
  if (!manager_) {
    return;
  }
  const KesString enterprise = EditText(u"editEnterprise");
  const KesString account = EditText(u"editUser");
  KesString password = EditText(u"editPassword");
  const struct {
    const char16_t* edit;
    bool empty;
    const char16_t* tip;
  } fields[] = {
      {u"editEnterprise", enterprise.IsEmpty(), kFillEnterprise},
      {u"editUser", account.IsEmpty(), kFillAccount},
      {u"editPassword", password.IsEmpty(), kFillPassword},
  };
  // The first empty field in the order enterprise, account, password gets the bubble, and no
  // request goes out.
  for (const auto& field : fields) {
    if (field.empty) {
      ShowBubbleBelow(FindWidget(field.edit, 1), field.tip);
      return;
    }
  }
  SuspendRedraw();
  CallScript(u"onStartSignIn");
  SetSignInText(KesString::FormatString(kSigningInFormat, account.GetString()));
  tav::TavCheckBox* remember = CheckBox(u"remember");
  tav::TavCheckBox* autoSignIn = CheckBox(u"autoSignIn");
  // The request goes out first and the progress is painted while it travels; the answer is
  // handled on this thread, so never before the painting is done.
  const std::weak_ptr<int> alive = alive_;
  manager_->StartSignIn(enterprise, account, password,
                        remember != nullptr ? remember->IsChecked() : 0,
                        autoSignIn != nullptr ? autoSignIn->IsChecked() : 0, cachedPortrait_);
  // The password leaves this method's copy as soon as it has been handed over.
  password.Empty();
  // StartSignIn can destroy this dialog before it returns; redraw resumes only while it still
  // exists.
  if (!alive.expired() && !IsDestroying()) {
    ResumeRedraw(1);
  }
}

void SignInDialog::OnReturnToForm() {
  // The form returns in every case; a running sign-in is cancelled only when the status is not
  // SignedOut.
  if (manager_ && manager_->Status() != SignInStatusSignedOut) {
    manager_->CancelSignIn();
  }
  SuspendRedraw();
  CallScript(u"onCancelSignIn");
  ResumeRedraw(1);
  FocusForm();
}

// Unlike OnSignInButton, the progress is painted before the manager is called, and the captcha
// field is sent without an emptiness check.
void SignInDialog::OnSubmitCaptcha() {
  if (!manager_) {
    return;
  }
  SuspendRedraw();
  CallScript(u"onStartSignIn");
  SetSignInText(KesString::FormatString(kSigningInFormat, EditText(u"editUser").GetString()));
  ResumeRedraw(1);
  manager_->StartSignInWithCaptcha(EditText(u"editCaptcha"));
}

void SignInDialog::ShowBubbleBelow(tav::TavWidget* edit, const char16_t* text) {
  auto* bubble = dynamic_cast<tav::TavBubble*>(FindWidget(u"bubble", 1));
  if (bubble == nullptr || edit == nullptr) {
    return;
  }
  // The empty field takes the focus (before the bubble shows, as a focus change hides it),
  // and its text field opens again once the key that pressed the button is done with.
  auto* field = dynamic_cast<tav::TavEdit*>(edit);
  if (field != nullptr && FocusWidget() != field) {
    SetFocus(field);
  }
  if (field != nullptr) {
    std::weak_ptr<int> alive = alive_;
    // Reopens the field's text editor by moving the focus away and back, and only if the field
    // still has the focus and its editor is closed.
    kes::KesTaskManager::QueueRunnable(1, new kes::KesFunctionalRunnable([this, alive, field] {
                                         if (alive.expired() || IsDestroying() ||
                                             FocusWidget() != field || field->IsEditorOpen()) {
                                           return;
                                         }
                                         refocusing_ = true;
                                         SetFocus(nullptr);
                                         SetFocus(field);
                                         refocusing_ = false;
                                       }));
  }
  // The bubble's left-top is anchored at the edit's left and bottom, so it appears just below the
  // field.
  const tav::TavRect rect = edit->GetWidgetRect();
  const unsigned int at[] = {static_cast<unsigned int>(rect.left),
                             static_cast<unsigned int>(rect.bottom)};
  SuspendRedraw();
  bubble->SetWidgetLayout(tav::TavLayout::FromCode(u"lt", at, 2));
  bubble->SetWidgetText(text);
  bubble->SetVisible(1);
  ResumeRedraw(1);
}

void SignInDialog::HideBubble() {
  tav::TavWidget* bubble = FindWidget(u"bubble", 1);
  if (bubble == nullptr || !bubble->IsVisible()) {
    return;
  }
  SuspendRedraw();
  bubble->SetVisible(0);
  ResumeRedraw(1);
}

void SignInDialog::LoadCachedPortrait() {
  auto* portrait = dynamic_cast<tav::TavPictureBox*>(FindWidget(u"portrait", 1));
  // The subkey is "account@enterprise", for example "alice@corp"; both the image and the file name
  // must be read for a hit.
  KesString subKey = EditText(u"editUser");
  subKey.Append(u"@");
  subKey.Append(EditText(u"editEnterprise").GetString());
  kes::KesBuffer image;
  KesString file;
  kes::KesFrameworkV3* framework = kes::globalFrameworkV3();
  const bool found = framework->ReadRegValue(subKey.GetString(), kPortraitBuffer, image) == 1 &&
                     framework->ReadRegValue(subKey.GetString(), kPortraitFile, file) == 1;
  SuspendRedraw();
  if (found) {
    // "same" means the file name is unchanged and a non-default picture is already shown, so the
    // picture box is left alone.
    const bool same = cachedPortrait_ && cachedPortrait_->fileName.Compare(file) == 0 &&
                      portrait != nullptr && portrait->CurrentPictureIndex() > 0;
    auto cached = std::make_shared<PortraitDataMyself>();
    cached->size = 50;
    cached->fileName = file;
    cached->image = image;
    cachedPortrait_ = cached;
    if (portrait != nullptr && !same) {
      // Only the default picture and the latest portrait are kept, however often it reloads.
      if (portrait->CountOfPictures() > 1) {
        portrait->SetPictureSingleImage(tav::TavPictureBoxSingleImageResource{
            tav::tavMainModuleInstance(), kDefaultPortraitImage});
      }
      const int index = portrait->AppendPicture(image);
      if (index >= 0) {
        portrait->ChangePictureIndex(index);
      }
    }
  } else {
    // Without a cached portrait the default picture at index 0 is shown again.
    cachedPortrait_.reset();
    if (portrait != nullptr && portrait->CurrentPictureIndex() != 0) {
      portrait->ChangePictureIndex(0);
    }
  }
  ResumeRedraw(1);
}

}  // namespace kesm
