// The tray icon on Qt's offscreen platform, which has no tray: where a test needs the icon,
// the host is told that the desktop has one (the QSystemTrayIcon is then real but shows
// nowhere). Its clicks arrive as the icon's activations.

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TavModule.h"
#include "TavResources.h"
#include "TrayIconHost.h"
#include "TrayTestSupport.h"

namespace kesm {
namespace {

using test::FakeActions;
using ::testing::HasSubstr;
using ::testing::Not;

// The availability callbacks for the host. With kTrayShown, a real QSystemTrayIcon is created even
// on the offscreen platform. With kNoTray, the host creates no icon.
constexpr auto kTrayShown = [] { return true; };
constexpr auto kNoTray = [] { return false; };

class TrayIconHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::drainUi();
    test::clearReceived();
    test::takeLog();
  }
  void TearDown() override {
    // A test may leave the menu open; it is closed before the queue is drained so nothing carries
    // into the next test.
    if (QWidget* popup = QApplication::activePopupWidget()) {
      popup->close();
    }
    test::drainUi();
    tav::tavModuleWorkOnce();
  }

  // The lookup defaults to the framework's publishers; a test can pass one that finds nothing.
  std::unique_ptr<TrayIconHost> MakeHost(TrayIconHost::TrayAvailability available,
                                         TrayPublisherLookup lookup = frameworkPublisherLookup()) {
    return std::make_unique<TrayIconHost>(actions_, tavCurrentModule(), std::move(lookup),
                                          std::move(available));
  }

  // Every host a test makes works with this object, so status changes after MakeHost still steer
  // later clicks, and reassigning it resets the call counters.
  FakeActions actions_;
};

// Converts to the same format that iconImage returns, so the two images compare pixel for pixel.
QImage resourceImage(int id) {
  tav::TavResourceData data;
  EXPECT_EQ(tav::tavFindResource(tavCurrentModule(), id, u"ICON", data), 1);
  return QImage::fromData(data.data, static_cast<int>(data.size))
      .convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

// Renders the icon at 128 by 128; when it equals a resourceImage, the host has set that resource
// as the icon.
QImage iconImage(const QSystemTrayIcon& icon) {
  return icon.icon().pixmap(128, 128).toImage().convertToFormat(
      QImage::Format_ARGB32_Premultiplied);
}

TEST_F(TrayIconHostTest, IconCarriesTheTipAndTheLookOfTheStatusUntilRemoved) {
  auto host = MakeHost(kTrayShown);
  host->CreateTrayIcon();
  QSystemTrayIcon* icon = host->SystemTrayIcon();
  ASSERT_NE(icon, nullptr);
  EXPECT_TRUE(icon->isVisible());
  EXPECT_EQ(icon->toolTip(), QString::fromUtf8("Quillon桌面版"));
  const QImage online = resourceImage(TrayIconHost::kOnlineIcon);
  const QImage offline = resourceImage(TrayIconHost::kOfflineIcon);
  // If both resources decoded alike, every status check below would pass regardless, so the test
  // stops here.
  ASSERT_NE(online, offline);
  EXPECT_EQ(iconImage(*icon), offline);  // not signed in yet

  struct Step {
    int status;
    bool online;
  };
  // SigningIn and SignedIn show the online image; SigningOut and SignedOut show the offline one.
  for (const Step& step :
       {Step{SignInStatusSigningIn, true}, Step{SignInStatusSignedIn, true},
        Step{SignInStatusSigningOut, false}, Step{SignInStatusSignedOut, false}}) {
    host->OnSignInStatusChange(step.status);
    EXPECT_EQ(iconImage(*icon), step.online ? online : offline) << step.status;
  }

  host->CreateTrayIcon();  // a second launch keeps the one icon
  EXPECT_EQ(host->SystemTrayIcon(), icon);
  host->RemoveTrayIcon();
  EXPECT_EQ(host->SystemTrayIcon(), nullptr);
  // A second removal, with no icon left, must be harmless.
  host->RemoveTrayIcon();
}

TEST_F(TrayIconHostTest, ActivationsMapToTheTrayMouseMessages) {
  struct Case {
    QSystemTrayIcon::ActivationReason reason;
    int32_t message;
  };
  // Unknown maps to 0. The Trigger value 514 is the lParam that the next test finds in the trace
  // for a left click.
  const Case cases[] = {
      {QSystemTrayIcon::Trigger, 514}, {QSystemTrayIcon::DoubleClick, 515},
      {QSystemTrayIcon::Context, 517}, {QSystemTrayIcon::MiddleClick, 520},
      {QSystemTrayIcon::Unknown, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrayIconHost::MouseMessageOf(c.reason), c.message) << c.reason;
  }
}

TEST_F(TrayIconHostTest, LeftClickWhileTheSignInDialogIsHiddenShowsIt) {
  QWidget dialog;
  dialog.resize(360, 290);
  dialog.show();
  // Showing, minimizing and then hiding the dialog means the click has to bring back a hidden
  // window that was last minimized.
  dialog.showMinimized();
  dialog.hide();
  actions_.dialog = &dialog;
  auto host = MakeHost(kTrayShown);
  host->CreateTrayIcon();

  ::testing::internal::CaptureStderr();
  // Emitting activated is how a click arrives on the offscreen platform. The host passes it
  // through HostWndProc, which traces to standard error with wParam 1.
  emit host->SystemTrayIcon()->activated(QSystemTrayIcon::Trigger);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_EQ(actions_.showDialogCalls, 1);
  EXPECT_THAT(err, HasSubstr("TrayIconHost::HostWndProc @ "));
  EXPECT_THAT(err, HasSubstr("Tray Icon Notify, wParam: 1, lParam: 514"));
}

TEST_F(TrayIconHostTest, LeftClickBringsForwardWhatTheStatusCallsFor) {
  struct Case {
    int status;
    int showDialogCalls;
    std::string communication;  // after the UI thread's queue ran
  };
  // While signed in, a left click queues 101 for KesmCommunication and skips the dialog. In every
  // other status it shows the sign-in dialog and sends nothing. KesmConfiguration never receives
  // anything.
  const Case cases[] = {
      {SignInStatusSignedOut, 1, ""},
      {SignInStatusSigningIn, 1, ""},
      {SignInStatusSignedIn, 0, "101"},
      {SignInStatusSigningOut, 1, ""},
  };
  auto host = MakeHost(kTrayShown);
  host->CreateTrayIcon();
  for (const Case& c : cases) {
    actions_ = FakeActions();
    actions_.status = c.status;
    test::clearReceived();
    emit host->SystemTrayIcon()->activated(QSystemTrayIcon::Trigger);
    EXPECT_EQ(actions_.showDialogCalls, c.showDialogCalls) << c.status;
    // Checked before drainUi: the command must be queued, not run inside the click handler.
    EXPECT_EQ(test::receivedBy(u"KesmCommunication"), "") << "queued, not executed";
    test::drainUi();
    EXPECT_EQ(test::receivedBy(u"KesmCommunication"), c.communication) << c.status;
    EXPECT_EQ(test::receivedBy(u"KesmConfiguration"), "");
  }
  // Other clicks are only logged.
  actions_ = FakeActions();
  actions_.status = SignInStatusSignedIn;
  // While signed in, double and middle clicks show no dialog, send no command and open no menu.
  for (const auto reason : {QSystemTrayIcon::DoubleClick, QSystemTrayIcon::MiddleClick}) {
    emit host->SystemTrayIcon()->activated(reason);
  }
  test::drainUi();
  EXPECT_EQ(actions_.showDialogCalls, 0);
  EXPECT_EQ(test::receivedBy(u"KesmCommunication"), "");
  EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
}

TEST_F(TrayIconHostTest, LeftClickWithoutThePanelModuleIsLogged) {
  actions_.status = SignInStatusSignedIn;
  // This lookup finds no module, so the signed-in left click reaches no publisher and findPeer
  // logs a warning instead.
  auto host = MakeHost(kTrayShown, [](const char16_t*) -> kes::KesPublisherV3* { return nullptr; });
  // Calls HostWndProc directly with the tray message, wParam 1 and left-button-up, without ever
  // creating an icon.
  host->HostWndProc(TrayIconHost::kTrayCallbackMessage, 1, TrayIconHost::kLeftButtonUp);
  test::drainUi();
  EXPECT_EQ(test::receivedBy(u"KesmCommunication"), "");
  EXPECT_THAT(test::takeLog(), HasSubstr("Publisher Not Found, Module: KesmCommunication, Command: "
                                         "UICommandShowUpMainDialog (101)"));
}

TEST_F(TrayIconHostTest, RightClickOpensTheMenuAtThePointer) {
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  struct Case {
    int status;
    int height;
  };
  // The menu is 118 wide and 100 or 130 high depending on status. Its bottom-left corner sits at
  // the pointer: with height 130 and the pointer at y 500, it spans y 370 to 500.
  for (const Case& c : {Case{SignInStatusSignedOut, 100}, Case{SignInStatusSignedIn, 130}}) {
    actions_.status = c.status;
    auto host = MakeHost(kTrayShown);
    // Fixing the pointer at (400, 500) and using the primary screen for both rectangles keeps the
    // geometry independent of the real cursor.
    host->SetMenuPlacementForTesting(TrayMenuPlacement{QPoint(400, 500), screen, screen});
    host->CreateTrayIcon();
    emit host->SystemTrayIcon()->activated(QSystemTrayIcon::Context);
    QWidget* popup = QApplication::activePopupWidget();
    ASSERT_NE(popup, nullptr);
    EXPECT_TRUE(popup->isVisible());
    EXPECT_EQ(popup->geometry(), QRect(400, 500 - c.height, 118, c.height));
    // Closing and draining before the next host is made means activePopupWidget in the next round
    // is the new menu.
    popup->close();
    test::drainUi();
    tav::tavModuleWorkOnce();
  }
}

TEST_F(TrayIconHostTest, WithoutATrayNothingIsCreatedAndOneLineSaysSo) {
  QWidget dialog;
  actions_.dialog = &dialog;
  auto host = MakeHost(kNoTray);
  host->CreateTrayIcon();
  host->CreateTrayIcon();
  EXPECT_EQ(host->SystemTrayIcon(), nullptr);
  const std::string log = test::takeLog();
  // Two CreateTrayIcon calls with no tray log the absence exactly once and never log a creation.
  EXPECT_EQ(test::countOf(log, "System Tray Not Available"), 1) << log;
  EXPECT_THAT(log, HasSubstr("kesm::TrayIconHost::CreateTrayIcon @ "));
  EXPECT_THAT(log, Not(HasSubstr("Tray Icon Created")));

  // The program is still brought forward (UICommandShowUp).
  host->ShowUp();
  EXPECT_TRUE(dialog.isVisible());
  actions_.status = SignInStatusSignedIn;
  host->ShowUp();
  test::drainUi();
  EXPECT_EQ(test::receivedBy(u"KesmCommunication"), "101");
  host->RemoveTrayIcon();
}

}  // namespace
}  // namespace kesm
