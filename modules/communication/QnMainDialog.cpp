#include "QnMainDialog.h"

#include "KesCommandV3.h"
#include "KesConvertUtil.h"
#include "KesFrameworkV3.h"
#include "KesLogger.h"
#include "MainPopupMenu.h"
#include "SignInApi.h"
#include "TavButton.h"
#include "TavContainer.h"
#include "TavModule.h"
#include "TavPictureBox.h"
#include "TavUtility.h"

namespace kesm {
namespace {

using kes::KesString;

constexpr const char16_t* kTopMostValue = u"MainDialogTopMost";
constexpr const char16_t* kCloseChoiceValue = u"MainDialogXButtonChoice";
constexpr const char16_t* kLeftValue = u"MainDialogLeft";
constexpr const char16_t* kTopValue = u"MainDialogTop";
constexpr const char16_t* kPushPanel = u"PushPanel";

struct NamedImage {
  const char16_t* name;
  int id;
};

// The names the layouts use for the module's images.
constexpr NamedImage kImageNames[] = {
    {u"chat", 306},
    {u"reply", 307},
    {u"at", 308},
    {u"focusOn", 305},
    {u"todo", 309},
    {u"recept", 304},
    {u"red", 333},
    {u"redr", 334},
    {u"innerButtonNormal", 311},
    {u"innerButtonPush", 312},
    {u"innerButtonXNormal", 313},
    {u"innerButtonXPush", 314},
};

struct Page {
  const char16_t* widget;
  int rurl;
};

constexpr Page kPages[] = {
    {u"portrait", 1},
    {u"chat", 2},
    {u"reply", 3},
    {u"DropPanelAtButton1", 11},
    {u"DropPanelAtButton2", 12},
    {u"DropPanelFocusB1", 21},
    {u"DropPanelFocusB2", 22},
    {u"DropPanelReceptB1", 41},
    {u"DropPanelReceptB2", 42},
    {u"DropPanelTodoB2", 62},
    {u"DropPanelTodoB3", 63},
    {u"DropPanelTodoB4", 64},
};

struct DropPanel {
  const char16_t* button;
  const char16_t* panel;
};

constexpr DropPanel kDropPanels[] = {
    {u"at", u"DropPanelAt"},
    {u"todo", u"DropPanelTodo"},
    {u"focusOn", u"DropPanelFocus"},
    {u"recept", u"DropPanelRecept"},
};

// The badge row's buttons show pictures only; these name them for assistive technology.
struct ButtonName {
  const char16_t* button;
  const char16_t* name;
};

constexpr ButtonName kButtonNames[] = {
    {u"chat", u"短消息"},      {u"reply", u"回复"}, {u"at", u"＠我的"},
    {u"focusOn", u"我关注的"}, {u"todo", u"待办"},  {u"recept", u"我收到的"},
};

UICommandQueryStatusResult queryStatus(QnPanelHost* host) {
  kes::KesPublisherV3* signIn = host->FindPublisher(u"KesmSignIn");
  if (signIn == nullptr) {
    return {};
  }
  return kes::Execute<UICommandQueryStatusResult>(signIn, nullptr,
                                                  kes::KesCommandV3<UICommandQueryStatus>())
      .data;
}

}  // namespace

QnMainDialog::QnMainDialog(QnPanelHost* host) : TavDialog(nullptr), host_(host) {
  const tav::TavModuleHandle module = tavCurrentModule();
  for (const NamedImage& image : kImageNames) {
    GetResourceMap().AddEntry(image.name, module, image.id);
  }
  if (LoadTavLua(module, kPanelScriptId) != 1) {
    KES_LOG(kes::KesLogLevelError).message = u"Panel script not found";
  }
  for (const Page& page : kPages) {
    navigation_[KesString(page.widget)] = page.rurl;
  }
  if (kes::KesPublisherV3* configuration = host_->FindPublisher(u"KesmConfiguration")) {
    clientSettings_ = kes::Execute<SyncQueryClientSettingResult>(
                          configuration, nullptr, kes::KesCommandV3<SyncQueryClientSetting>())
                          .data;
    serverSettings_ = kes::Execute<SyncQueryServerSettingResult>(
                          configuration, nullptr, kes::KesCommandV3<SyncQueryServerSetting>())
                          .data;
  } else {
    KES_LOG(kes::KesLogLevelWarn).message = u"KesmConfiguration not found: no settings";
  }
  badges_ = {
      {kPushPanel, u"chatRedIcon", u"chat", {-10001}, false},
      {kPushPanel, u"replyRedIcon", u"reply", {-10002}, false},
      {kPushPanel, u"atRedIcon", u"at", {26, -10003}, false},
      {kPushPanel, u"focusOnRedIcon", u"focusOn", {-10004, -10005}, false},
      {kPushPanel, u"todoRedIcon", u"todo", {-20001, -20002, -20003}, false},
      {kPushPanel, u"receptRedIcon", u"recept", {4, 3}, false},
      {u"DropPanelAt", u"red1", u"DropPanelAtButton1", {26}, true},
      {u"DropPanelAt", u"red2", u"DropPanelAtButton2", {-10003}, true},
      {u"DropPanelFocus", u"red1", u"DropPanelFocusB1", {-10004}, true},
      {u"DropPanelFocus", u"red2", u"DropPanelFocusB2", {-10005}, true},
      {u"DropPanelTodo", u"red4", u"DropPanelTodoB4", {-20001}, true},
      {u"DropPanelTodo", u"red3", u"DropPanelTodoB3", {-20002}, true},
      {u"DropPanelTodo", u"red2", u"DropPanelTodoB2", {-20003}, true},
      {u"DropPanelRecept", u"red1", u"DropPanelReceptB1", {4}, true},
      {u"DropPanelRecept", u"red2", u"DropPanelReceptB2", {3}, true},
  };
}

void QnMainDialog::OnTavAfterCreate() {
  pushPanel_ = dynamic_cast<tav::TavContainer*>(FindWidget(kPushPanel, 1));
  const UICommandQueryStatusResult status = queryStatus(host_);
  if (tav::TavWidget* name = FindWidget(u"nameText", 1)) {
    name->SetWidgetText(status.fullName);
  }
  userSubKey_ = status.account;
  userSubKey_.Append(u"@");
  userSubKey_.Append(status.enterprise.GetString());

  kes::KesFrameworkV3* framework = kes::globalFrameworkV3();
  uint32_t value = 0;
  alwaysOnTop_ = framework->ReadRegValue(userSubKey_.GetString(), kTopMostValue, value) == 1
                     ? (value != 0)
                     : 1;
  value = 0;
  closeChoice_ = framework->ReadRegValue(userSubKey_.GetString(), kCloseChoiceValue, value) == 1
                     ? static_cast<int>(value)
                     : 0;

  for (const ButtonName& named : kButtonNames) {
    if (tav::TavWidget* button = FindIn(kPushPanel, named.button)) {
      button->SetAccessibleName(named.name);
    }
  }
  for (const DropPanel& drop : kDropPanels) {
    if (auto* button = dynamic_cast<tav::TavButton*>(FindIn(kPushPanel, drop.button))) {
      switchButtons_[KesString(drop.button)] = button;
    }
    dropPanels_[KesString(drop.button)] = KesString(drop.panel);
  }
  RestorePlace();
}

tav::TavWidget* QnMainDialog::FindIn(const KesString& container, const KesString& name) const {
  auto* parent = dynamic_cast<tav::TavContainer*>(FindWidget(container, 1));
  return parent != nullptr ? parent->FindWidget(name, 1) : nullptr;
}

void QnMainDialog::ShowCounts(const RemindCounts& counts) {
  std::vector<int> sums;
  sums.reserve(badges_.size());
  for (const Badge& badge : badges_) {
    int sum = 0;
    for (int key : badge.keys) {
      const auto found = counts.find(key);
      if (found != counts.end()) {
        sum += found->second;
      }
    }
    sums.push_back(sum);
  }
  // Most polls bring the counts already shown: nothing to draw then.
  if (sums == shownSums_) {
    return;
  }
  SuspendRedraw();
  for (size_t i = 0; i < badges_.size(); ++i) {
    const Badge& badge = badges_[i];
    if (auto* picture = dynamic_cast<tav::TavPictureBox*>(FindIn(badge.container, badge.name))) {
      ApplyBadge(picture, sums[i], badge.inDropPanel);
    }
    if (tav::TavWidget* button = FindIn(badge.container, badge.button)) {
      button->SetAccessibleDescription(KesString::FormatString(u"%d", sums[i] > 0 ? sums[i] : 0));
    }
  }
  shownSums_ = std::move(sums);
  ResumeRedraw(0);
}

void QnMainDialog::ApplyBadge(tav::TavPictureBox* badge, int sum, bool inDropPanel) {
  if (sum <= 0) {
    badge->SetWidgetText(KesString());
    badge->SetVisible(0);
    return;
  }
  if (sum >= 10 && sum <= 99) {
    badge->SetWidgetText(KesString::FormatString(u"%d", sum));
    badge->ChangePictureIndex(0);
    badge->SetTextMargin(0, 0, 0, 0);
  } else {
    badge->SetWidgetText(sum >= 100 ? KesString(u"N") : KesString::FormatString(u"%d", sum));
    badge->ChangePictureIndex(1);
    if (inDropPanel) {
      badge->SetTextMargin(5, 0, 0, 0);
    }
  }
  badge->SetVisible(1);
}

void QnMainDialog::LeaveTopmostUnlessAlwaysOnTop() {
  MoveTavDialogZOrder(tav::TavDialogZOrderTopmost);
  if (!alwaysOnTop_) {
    MoveTavDialogZOrder(tav::TavDialogZOrderNotTopmost);
  }
}

void QnMainDialog::RaiseWithoutFocus() {
  ShowTavDialog(tav::TavDialogShowNoActivate);
  LeaveTopmostUnlessAlwaysOnTop();
}

void QnMainDialog::ShowUp() {
  ShowTavDialog(tav::TavDialogShowNormal);
  LeaveTopmostUnlessAlwaysOnTop();
}

void QnMainDialog::ShowPortrait(const kes::KesBuffer& png) {
  auto* portrait = dynamic_cast<tav::TavPictureBox*>(FindWidget(u"portrait", 1));
  if (portrait == nullptr || png.Size() == 0) {
    return;
  }
  const int index = portrait->AppendPicture(png);
  if (index >= 0) {
    portrait->ChangePictureIndex(index);
  }
}

void QnMainDialog::CloseWithAnimation() {
  RememberPlace();
  closing_ = true;
  QueueAnimation(u"_closeAnime", kPanelAnimationMs, 1);
}

void QnMainDialog::OnTavWidgetCommand(const tav::TavWidgetCommand& command) {
  const KesString& name = command.widgetName;
  if (command.command.Compare(u"PushDown") == 0 && switchButtons_.count(name) != 0) {
    SwitchDropPanel(name, true);
    return;
  }
  if (command.command.Compare(u"PushUp") == 0 && switchButtons_.count(name) != 0) {
    SwitchDropPanel(name, false);
    return;
  }
  if (command.command.Compare(u"Click") != 0) {
    return;
  }
  if (name.Compare(u"minButton") == 0) {
    RememberPlace();
    HideTavDialog();
  } else if (name.Compare(u"XButton") == 0) {
    HandleCloseButton();
  } else if (name.Compare(u"triangle") == 0) {
    OpenMenu();
  } else {
    const auto page = navigation_.find(name);
    if (page != navigation_.end()) {
      Navigate(page->second);
    }
  }
}

void QnMainDialog::SwitchDropPanel(const KesString& button, bool open) {
  if (open) {
    // Closing the others first (each answers "PushUp") keeps the height at one drop panel.
    for (auto& [other, widget] : switchButtons_) {
      if (other.Compare(button) != 0) {
        widget->SendSwitchOff();
      }
    }
  }
  tav::TavRect rect = GetScreenRect();
  rect.bottom += open ? kDropPanelGrowth : -kDropPanelGrowth;
  MoveTavDialog(rect, 0);
  if (tav::TavWidget* panel = FindWidget(dropPanels_[button], 1)) {
    panel->SetVisible(open ? 1 : 0);
  }
}

KesString QnMainDialog::NavigationAddress(int rurl) {
  const UICommandQueryStatusResult status = queryStatus(host_);
  using kes::convertUtil::urlEncode;
  KesString url = serverSettings_.webServer;
  url.Append(u"/Sso/RedirectUrl?ea=");
  url.Append(urlEncode(status.enterprise).GetString());
  url.AppendFormat(u"&ei=%d&sou=3&rurl=%d&dev=%s&tid=%s&ticket=", status.employeeID, rurl,
                   urlEncode(clientSettings_.deviceId).GetString(),
                   urlEncode(status.ticketID).GetString());
  url.Append(urlEncode(status.ticket).GetString());
  return url;
}

void QnMainDialog::Navigate(int rurl) {
  KES_LOG_AS(kes::KesLogLevelDebug, "QnMainDialog::OnTavWidgetCommand", "QnMainDialog")
      .message.Format(u"Go Navigate RURL: %d", rurl);
  tav::TavUtility::NavigateWithUserChoiceBrowser(NavigationAddress(rurl));
}

void QnMainDialog::OpenMenu() {
  const tav::TavRect rect = GetScreenRect();
  if (menu_ != nullptr) {
    menu_->ForgetPanel();
  }
  menu_ = new MainPopupMenu(this);
  menu_->Place(rect.left + 10, rect.top + 34);
  menu_->CreateTavMenu();
  menu_->ShowTavMenu();
}

void QnMainDialog::MenuGone(MainPopupMenu* menu) {
  if (menu_ == menu) {
    menu_ = nullptr;
  }
}

void QnMainDialog::OnMenuCommand(uint32_t id) {
  kes::KesFrameworkV3* framework = kes::globalFrameworkV3();
  switch (id) {
    case kMenuAlwaysOnTop:
      if (alwaysOnTop_) {
        MoveTavDialogZOrder(tav::TavDialogZOrderNotTopmost);
        alwaysOnTop_ = 0;
      } else {
        MoveTavDialogZOrder(tav::TavDialogZOrderTopmost);
        alwaysOnTop_ = 1;
      }
      framework->WriteRegValue(userSubKey_.GetString(), kTopMostValue,
                               static_cast<uint32_t>(alwaysOnTop_));
      break;
    case kMenuSwitchAccount:
      CloseWithAnimation();
      host_->PanelSignsOut(this, 0);
      break;
    case kMenuExit:
      host_->PanelSignsOut(this, 1);
      DestroyTavDialog(0);
      break;
    default:
      break;
  }
}

void QnMainDialog::HandleCloseButton() {
  switch (closeChoice_) {
    case 1:
      RememberPlace();
      HideTavDialog();
      return;
    case 2:
      exitOnDestroy_ = 1;
      CloseWithAnimation();
      return;
    default:
      RunCloseChoice();
      return;
  }
}

void QnMainDialog::RunCloseChoice() {
  auto* choice = new tav::TavDialog(this);
  choice->LoadTavLua(tavCurrentModule(), kCloseChoiceScriptId);
  if (choice->CreateTavWindow(0) != 1) {
    choice->DestroyTavDialog(0);
    return;
  }
  choice->QueueAnimation(u"_showAnime", kPanelAnimationMs, 0);
  const uint32_t answer = choice->RunModal();
  if (IsDestroying()) {
    return;
  }
  const uint32_t picked = answer % 10;
  if ((picked == 1 || picked == 2) && answer > 10) {
    closeChoice_ = static_cast<int>(picked);
    kes::globalFrameworkV3()->WriteRegValue(userSubKey_.GetString(), kCloseChoiceValue, picked);
  }
  if (picked == 1) {
    RememberPlace();
    HideTavDialog();
  } else if (picked == 2) {
    exitOnDestroy_ = 1;
    CloseWithAnimation();
  }
}

void QnMainDialog::RememberPlace() {
  const tav::TavRect rect = GetScreenRect();
  if (rect.IsEmpty() || userSubKey_.IsEmpty()) {
    return;
  }
  kes::KesFrameworkV3* framework = kes::globalFrameworkV3();
  framework->WriteRegValue(userSubKey_.GetString(), kLeftValue, static_cast<uint32_t>(rect.left));
  framework->WriteRegValue(userSubKey_.GetString(), kTopValue, static_cast<uint32_t>(rect.top));
}

void QnMainDialog::RestorePlace() {
  kes::KesFrameworkV3* framework = kes::globalFrameworkV3();
  uint32_t left = 0;
  uint32_t top = 0;
  if (framework->ReadRegValue(userSubKey_.GetString(), kLeftValue, left) != 1 ||
      framework->ReadRegValue(userSubKey_.GetString(), kTopValue, top) != 1) {
    return;
  }
  // A place on a screen that is no longer there leaves the panel at its default place.
  MoveTavDialog(tav::TavPoint{static_cast<int32_t>(left), static_cast<int32_t>(top)}, 1);
}

void QnMainDialog::OnTavDestroy() {
  if (menu_ != nullptr) {
    MainPopupMenu* menu = menu_;
    menu_ = nullptr;
    menu->ForgetPanel();
  }
  if (!closing_) {
    RememberPlace();
  }
}

void QnMainDialog::OnTavNcDestroy() {
  const int exit = exitOnDestroy_;
  QnPanelHost* host = host_;
  host->PanelGone(this);
  if (exit) {
    host->RequestAppExit();
  }
}

}  // namespace kesm
