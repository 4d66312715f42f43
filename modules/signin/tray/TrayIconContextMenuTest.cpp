// The tray's menu on Qt's offscreen platform with real input sent to its window: its items
// before and after sign-in, each item's effect on the sign-in module and on the stand-ins for
// the other modules (loaded through the framework host), where it opens for each taskbar
// side, its debug line, the exit, and its pictures.

#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScreen>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TavModule.h"
#include "TavPictureCheck.h"
#include "TavResources.h"
#include "TrayIconContextMenu.h"
#include "TrayTestSupport.h"

namespace kesm {
namespace {

using test::FakeActions;
using ::testing::HasSubstr;

// 114 from the item layout plus the two side insets of 2.
constexpr int kMenuWidth = 118;  // 114 and the insets

// A tray menu whose chosen items are only recorded.
class RecordingMenu : public TrayIconContextMenu {
 public:
  // Records clicks instead of acting on them, so item ids can be listed without touching the
  // actions or the peer modules.
  RecordingMenu(FakeActions& actions, std::vector<uint32_t>* chosen)
      : TrayIconContextMenu(actions, tavCurrentModule(), frameworkPublisherLookup(), placement()),
        chosen_(chosen) {}
  // Middle of the primary screen with no taskbar, which makes LayoutFor choose BottomLeft.
  static TrayMenuPlacement placement() {
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    return {QPoint(300, 400), screen, screen};
  }
  void OnTavMenuCommand(const tav::TavPopupMenuCommand& command) override {
    if (command.kind == tav::TavPopupMenuCommandClick) {
      chosen_->push_back(command.id);
    }
  }

 private:
  std::vector<uint32_t>* chosen_;
};

class TrayMenuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::drainUi();
    test::clearReceived();
  }
  void TearDown() override { Close(); }

  // Ends the open menu; the toolkit deletes it.
  void Close() {
    if (menu_ != nullptr) {
      // The toolkit deletes the object once its window is gone; tavModuleWorkOnce below lets that
      // happen before the next menu opens.
      menu_->DestroyTavMenu();
      menu_ = nullptr;
    }
    tav::tavModuleWorkOnce();
  }

  // Opens a tray menu at |placement| (the middle of the screen, no taskbar, by default).
  void Open(std::optional<TrayMenuPlacement> placement = std::nullopt) {
    if (!placement) {
      const QRect screen = QGuiApplication::primaryScreen()->geometry();
      placement = TrayMenuPlacement{QPoint(300, 400), screen, screen};
    }
    test::drainUi();
    menu_ = new TrayIconContextMenu(actions_, tavCurrentModule(), frameworkPublisherLookup(),
                                    placement);
    // A fatal assertion inside a void helper only returns from Open; the test body keeps running
    // with |menu_| set.
    ASSERT_EQ(menu_->CreateTavMenu(), 1);
    menu_->ShowTavMenu();
  }
  void Mouse(QEvent::Type type, QPointF at) {
    QWidget* window = menu_->WindowHandle();
    ASSERT_NE(window, nullptr);
    // The button is held only on press; a move carries no button and a release reports no buttons
    // still down.
    const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent event(type, at, window->mapToGlobal(at), button,
                      type == QEvent::MouseButtonPress ? Qt::MouseButtons(button) : Qt::NoButton,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(window, &event);
  }
  // Clicks the |row|th row (from 0) of the open menu.
  void ClickRow(int row) {
    // The centre of a row: row 0 spans 2 to 35 (inset plus 33), later rows are 30 high from 35.
    // Example: row 1 gives 35+0+15 = 50, row 2 gives 80.
    const int y = row == 0 ? 18 : 35 + (row - 1) * 30 + 15;
    Mouse(QEvent::MouseMove, {60.0, static_cast<double>(y)});
    Mouse(QEvent::MouseButtonPress, {60.0, static_cast<double>(y)});
    Mouse(QEvent::MouseButtonRelease, {60.0, static_cast<double>(y)});
    // The toolkit deletes the menu after the click, so Close must not destroy it again.
    menu_ = nullptr;  // a click ends the menu
  }

  FakeActions actions_;
  TrayIconContextMenu* menu_ = nullptr;
};

// Chooses each row in turn with the keyboard, one menu per row, until the choice comes round
// to the first item again.
std::vector<uint32_t> itemsOf(FakeActions& actions) {
  std::vector<uint32_t> chosen;
  // Each pass opens a new menu and presses Down |downs| times, so pass n chooses the nth row. With
  // three items the choices are 1, 9, 10, then 1 again, which ends the loop. The cap of 9 bounds
  // it if the choice never wraps.
  for (int downs = 1; downs < 10; ++downs) {
    test::drainUi();
    auto* menu = new RecordingMenu(actions, &chosen);
    EXPECT_EQ(menu->CreateTavMenu(), 1);
    menu->ShowTavMenu();
    for (int i = 0; i < downs; ++i) {
      QKeyEvent down(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier);
      QCoreApplication::sendEvent(menu->WindowHandle(), &down);
    }
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QCoreApplication::sendEvent(menu->WindowHandle(), &enter);
    // Lets the toolkit delete the menu that Return just ended.
    tav::tavModuleWorkOnce();
    // The size check keeps the first choice from matching itself and stopping at once.
    if (chosen.size() > 1 && chosen.back() == chosen.front()) {
      chosen.pop_back();
      break;
    }
  }
  return chosen;
}

TEST_F(TrayMenuTest, ThreeItemsBeforeSignInAndFourWhileSignedIn) {
  struct Case {
    int status;
    std::vector<uint32_t> items;
  };
  const Case cases[] = {
      {SignInStatusSignedOut, {1, 9, 10}},
      {SignInStatusSigningIn, {1, 9, 10}},
      {SignInStatusSignedIn, {1, 5, 9, 10}},
      {SignInStatusSigningOut, {1, 9, 10}},
  };
  for (const Case& c : cases) {
    actions_.status = c.status;
    EXPECT_EQ(itemsOf(actions_), c.items) << "status " << c.status;
    // Rows of 33, 30 ... 30, 33 and the insets of 2.
    Open();
    // Three items give 100 and four give 130.
    EXPECT_EQ(menu_->MenuRect().Height(),
              2 + 33 + 30 * static_cast<int>(c.items.size() - 2) + 33 + 2);
    EXPECT_EQ(menu_->MenuRect().Width(), kMenuWidth);
    Close();
  }
}

TEST_F(TrayMenuTest, EachItemDoesItsWork) {
  struct Case {
    const char* name;
    int status;
    int row;
    int showDialogCalls;
    int signOutCalls;
    // What the stand-ins have received right after the click (executed at once) and after
    // the UI thread's queue ran (queued).
    std::string communicationAtOnce;
    std::string configurationAtOnce;
    std::string communicationLater;
    std::string configurationLater;
  };
  const Case cases[] = {
      {"open, signed out", SignInStatusSignedOut, 0, 1, 0, "", "", "", ""},
      {"open, signing in", SignInStatusSigningIn, 0, 1, 0, "", "", "", ""},
      {"open, signed in", SignInStatusSignedIn, 0, 1, 0, "101", "", "101", ""},
      {"switch account", SignInStatusSignedIn, 1, 0, 1, "", "", "", ""},
      {"version, signed out", SignInStatusSignedOut, 1, 0, 0, "", "", "", "200"},
      {"version, signed in", SignInStatusSignedIn, 2, 0, 0, "", "", "", "200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fake for each case, so call counts start at zero.
    actions_ = FakeActions();
    actions_.status = c.status;
    test::clearReceived();
    Open();
    ClickRow(c.row);
    EXPECT_EQ(actions_.showDialogCalls, c.showDialogCalls);
    EXPECT_EQ(actions_.signOutCalls, c.signOutCalls);
    EXPECT_EQ(test::receivedBy(u"KesmCommunication"), c.communicationAtOnce);
    EXPECT_EQ(test::receivedBy(u"KesmConfiguration"), c.configurationAtOnce);
    test::drainUi();
    tav::tavModuleWorkOnce();
    EXPECT_EQ(test::receivedBy(u"KesmCommunication"), c.communicationLater);
    EXPECT_EQ(test::receivedBy(u"KesmConfiguration"), c.configurationLater);
  }
}

TEST_F(TrayMenuTest, RestingOnAnItemDoesNothing) {
  actions_.status = SignInStatusSignedIn;
  Open();
  // Hover commands are passed directly, including the exit id, to show that only clicks act.
  for (const uint32_t id : {1u, 5u, 9u, 10u}) {
    menu_->OnTavMenuCommand({tav::TavPopupMenuCommandHover, id});
  }
  test::drainUi();
  EXPECT_EQ(actions_.showDialogCalls + actions_.signOutCalls, 0);
  EXPECT_EQ(test::receivedBy(u"KesmCommunication"), "");
  EXPECT_EQ(test::receivedBy(u"KesmConfiguration"), "");
  // The menu is still open, because hovering does not end it.
  EXPECT_NE(menu_->WindowHandle(), nullptr);
}

TEST_F(TrayMenuTest, ChosenItemWritesTheDebugLine) {
  Open();
  ::testing::internal::CaptureStderr();
  // With the fake's default status the switch account row is missing, so row 1 is item 9; a click
  // logs its kind as 0.
  ClickRow(1);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("TrayIconContextMenu::OnTavMenuCommand @ "));
  EXPECT_THAT(err, HasSubstr("OnTavMenuCommand, Item: 9, Type: 0"));
}

TEST_F(TrayMenuTest, MissingModulesAreLoggedAndTheItemsDoNothingMore) {
  actions_.status = SignInStatusSignedIn;
  // Every module lookup fails, as when no peer module is loaded.
  const TrayPublisherLookup none = [](const char16_t*) -> kes::KesPublisherV3* { return nullptr; };
  test::takeLog();
  for (const uint32_t id : {1u, 9u}) {
    auto* menu =
        new TrayIconContextMenu(actions_, tavCurrentModule(), none, RecordingMenu::placement());
    ASSERT_EQ(menu->CreateTavMenu(), 1);
    // Sent directly, without showing the menu. Item 1 still shows the sign-in dialog once, because
    // that call comes before the peer lookup.
    menu->OnTavMenuCommand({tav::TavPopupMenuCommandClick, id});
    menu->DestroyTavMenu();
    tav::tavModuleWorkOnce();
  }
  test::drainUi();
  EXPECT_EQ(actions_.showDialogCalls, 1);
  EXPECT_EQ(test::receivedBy(u"KesmCommunication"), "");
  EXPECT_EQ(test::receivedBy(u"KesmConfiguration"), "");
  const std::string log = test::takeLog();
  EXPECT_THAT(log, HasSubstr("Publisher Not Found, Module: KesmCommunication, Command: "
                             "UICommandShowUpMainDialog (101)"));
  EXPECT_THAT(log, HasSubstr("Publisher Not Found, Module: KesmConfiguration, Command: "
                             "UIShowAboutDialog (200)"));
}

// The pointer stays at (1850,1060) in every case, and all four layout edges must equal it whatever
// the anchor.
TEST(TrayMenuAnchorTest, TheMenuOpensAwayFromTheTaskbar) {
  const QRect screen(0, 0, 1920, 1080);
  struct Case {
    const char* taskbar;
    QRect workArea;
    int32_t anchor;
  };
  const Case cases[] = {
      {"bottom", QRect(0, 0, 1920, 1040), tav::TavPopupMenuAnchorBottomLeft},
      {"right", QRect(0, 0, 1880, 1080), tav::TavPopupMenuAnchorBottomRight},
      {"top", QRect(0, 40, 1920, 1040), tav::TavPopupMenuAnchorTopLeft},
      {"left", QRect(40, 0, 1880, 1080), tav::TavPopupMenuAnchorBottomLeft},
      {"none", screen, tav::TavPopupMenuAnchorBottomLeft},
      // A panel on the right and one at the top: the right one decides.
      {"right and top", QRect(0, 30, 1880, 1050), tav::TavPopupMenuAnchorBottomRight},
  };
  for (const Case& c : cases) {
    const tav::TavPopupMenuLayout layout =
        TrayIconContextMenu::LayoutFor({QPoint(1850, 1060), screen, c.workArea});
    EXPECT_EQ(layout.anchor, c.anchor) << c.taskbar;
    EXPECT_EQ(layout.left, 1850);
    EXPECT_EQ(layout.right, 1850);
    EXPECT_EQ(layout.top, 1060);
    EXPECT_EQ(layout.bottom, 1060);
  }
}

TEST_F(TrayMenuTest, OpenedMenuLiesBesideThePointerAwayFromTheTaskbar) {
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  // The fake's default status gives three rows: 2+33+30+33+2.
  const int h = 100;  // three items
  struct Case {
    const char* taskbar;
    QPoint cursor;
    QRect workArea;
    QRect expected;
  };
  const Case cases[] = {
      {"bottom", QPoint(500, screen.bottom() - 20), screen.adjusted(0, 0, 0, -40),
       QRect(500, screen.bottom() - 20 - h, kMenuWidth, h)},
      {"right", QPoint(screen.right() - 20, 400), screen.adjusted(0, 0, -40, 0),
       QRect(screen.right() - 20 - kMenuWidth, 400 - h, kMenuWidth, h)},
      {"top", QPoint(500, 20), screen.adjusted(0, 40, 0, 0), QRect(500, 20, kMenuWidth, h)},
  };
  for (const Case& c : cases) {
    Open(TrayMenuPlacement{c.cursor, screen, c.workArea});
    EXPECT_EQ(menu_->MenuRect().ToQRect(), c.expected) << c.taskbar;
    // Checks that the real window matches the rect the menu computed, not just the layout values.
    EXPECT_EQ(menu_->WindowHandle()->geometry(), c.expected) << c.taskbar;
    Close();
  }
}

// Signed out with the first row highlighted, signed in with the last one.
TEST_F(TrayMenuTest, PicturesBeforeAndAfterSignInWithAHighlightedRow) {
  for (const int status : {SignInStatusSignedOut, SignInStatusSignedIn}) {
    actions_.status = status;
    Open();
    // 18 lies in the first row; 112 lies in the fourth row (95 to 128), the last one while signed
    // in.
    Mouse(QEvent::MouseMove, {60, status == SignInStatusSignedIn ? 112.0 : 18.0});
    for (const qreal ratio : {1.0, 2.0}) {
      const QString name = QStringLiteral("tray-menu-%1-%2x")
                               .arg(status == SignInStatusSignedIn ? "signed-in" : "signed-out")
                               .arg(static_cast<int>(ratio));
      const QImage picture = menu_->RenderPicture(ratio);
      const tav::TavPictureDiff diff =
          tav::tavCheckPicture(picture, QStringLiteral(TAV_REFERENCE_DIR "/") + name + ".png",
                               tav::TavPictureTolerance{64, 60 * static_cast<int>(ratio * ratio)},
                               QStringLiteral(TAV_OUTPUT_DIR));
      EXPECT_TRUE(diff.matches) << name.toStdString() << ": " << diff.message.toStdString();
    }
    Close();
  }
}

// The exit ends the framework's run, so it is played in a child process of its own.
TEST(TrayMenuExitDeathTest, ExitItemEndsTheProgramThroughTheFramework) {
  // The threadsafe style runs the test binary again in the child, so the child starts with a fresh
  // framework and UI state.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // The stand-ins are entered, so the exit asks them too.
        test::receivedBy(u"KesmCommunication");
        test::receivedBy(u"KesmConfiguration");
        FakeActions actions;
        auto* menu = new TrayIconContextMenu(
            actions, tavCurrentModule(), frameworkPublisherLookup(), RecordingMenu::placement());
        menu->CreateTavMenu();
        menu->ShowTavMenu();
        menu->OnTavMenuCommand({tav::TavPopupMenuCommandClick, TrayIconContextMenu::kItemExit});
        menu->DestroyTavMenu();
        const int code = tav::tavModuleRun();  // until the exit sequence ends the loop
        std::fprintf(stderr, "loop ended %d\n", code);
        std::fflush(stderr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      "OnTavMenuCommand, Item: 10, Type: 0(.|\n)*peer KesmCommunication exit(.|\n)*"
      "peer KesmConfiguration exit(.|\n)*loop ended 0");
}

}  // namespace
}  // namespace kesm
