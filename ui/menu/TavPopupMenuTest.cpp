// The popup menu on Qt's offscreen platform with real Qt input sent to its window: placing,
// the item commands, closing, the hover rest on the manual clock, the keyboard, and pictures
// of a menu in the tray menu's style.

#include <QCoreApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QScreen>
#include <QWidget>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "TavManualClock.h"
#include "TavModule.h"
#include "TavPictureCheck.h"
#include "TavPopupMenu.h"
#include "TavResources.h"

namespace tav {
namespace {

// What a menu went through; it outlives the menu, which the toolkit deletes.
struct Record {
  std::vector<TavPopupMenuCommand> commands;
  int destroyCalls = 0;
  bool deleted = false;
};

class TestMenu : public TavPopupMenu {
 public:
  TestMenu(Record* record, std::function<void(TestMenu&)> setUp)
      : TavPopupMenu(nullptr), record_(record), setUp_(std::move(setUp)) {}
  ~TestMenu() override { record_->deleted = true; }

  using TavPopupMenu::LoadBackgroundImage;
  using TavPopupMenu::LoadHighlightBackgroundImage;
  using TavPopupMenu::SetPopupMenuItemLayout;
  using TavPopupMenu::SetPopupMenuLayout;

  void OnTavCreate() override { setUp_(*this); }
  void OnTavDestroy() override { ++record_->destroyCalls; }
  void OnTavMenuCommand(const TavPopupMenuCommand& command) override {
    record_->commands.push_back(command);
  }

 private:
  Record* record_;
  std::function<void(TestMenu&)> setUp_;
};

TavTextStyle textStyle(uint32_t color) {
  TavTextStyle style;
  style.fontFamily = u"微软雅黑";
  style.fontSize = 12u;
  style.textColor = color;
  return style;
}

// The tray menu's look (images 128 to 134, item layout 33, 30, 33, width 114, insets 2,
// spacing 0, icon centre 16, text left 40, right margin 5) with a checked item and a
// separator. Rows: 1 at 2-35, 2 at 35-65, the separator 65-74, 9 at 74-104, 10 at 104-137.
void trayStyle(TestMenu& menu) {
  const TavModuleHandle module = tavCurrentModule();
  TavPopupMenuItemLayout layout{33, 30, 33, 114u, 2, 2, 2, 2, 0, 16, 40, 5};
  menu.SetPopupMenuItemLayout(layout);
  TavImageStretching borders;
  borders.left = borders.top = borders.right = borders.bottom = 6;
  EXPECT_EQ(menu.LoadBackgroundImage(module, 128, borders), 1);
  EXPECT_EQ(menu.LoadHighlightBackgroundImage({module, 132, 133, 134}), 1);
  menu.SetNormalTextStyle(textStyle(0xFE323232u));
  menu.SetHighlightTextStyle(textStyle(0xFEFFFFFFu));
  menu.AddMenuItem(1, u"打开主界面", module, 129, u"NS");
  menu.AddMenuItem(2, u"始终在前", module, 140, u"NS", 141, u"ns");
  menu.AddMenuSeperator(3);
  menu.AddMenuItem(9, u"版本信息");
  menu.AddMenuItem(10, u"退出", module, 131, u"NS");
  menu.SetSelected(2, 1);
}

constexpr int kTrayWidth = 118;
constexpr int kTrayHeight = 139;

class PopupMenuTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (!record_.deleted) {
      menu_->DestroyTavMenu();
    }
    tavModuleWorkOnce();
    EXPECT_TRUE(record_.deleted);
  }

  void Open(const TavPopupMenuLayout& layout = {0, 100, 0, 100, 0},
            std::function<void(TestMenu&)> setUp = trayStyle) {
    // What earlier windows left for the window system to report (a deactivation would close
    // the new popup) is handled first.
    for (int i = 0; i < 10; ++i) {
      QCoreApplication::processEvents();
    }
    menu_ = new TestMenu(&record_, std::move(setUp));
    menu_->SetPopupMenuLayout(layout);
    ASSERT_EQ(menu_->CreateTavMenu(), 1);
    menu_->ShowTavMenu();
    window_ = menu_->WindowHandle();
  }
  void Mouse(QEvent::Type type, QPointF at, Qt::MouseButton button = Qt::NoButton) {
    ASSERT_TRUE(window_) << "the menu's window is gone";
    const Qt::MouseButtons buttons =
        type == QEvent::MouseButtonPress ? Qt::MouseButtons(button) : Qt::NoButton;
    QMouseEvent event(type, at, window_->mapToGlobal(at), button, buttons, Qt::NoModifier);
    QCoreApplication::sendEvent(window_, &event);
  }
  void Click(QPointF at) {
    Mouse(QEvent::MouseMove, at);
    Mouse(QEvent::MouseButtonPress, at, Qt::LeftButton);
    Mouse(QEvent::MouseButtonRelease, at, Qt::LeftButton);
  }
  void Press(int key) {
    ASSERT_TRUE(window_) << "the menu's window is gone";
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QCoreApplication::sendEvent(window_, &press);
  }
  // The menu's window is gone (the object waits for the deletion step).
  bool Closed() const { return !record_.deleted && menu_->WindowHandle() == nullptr; }

  Record record_;
  TestMenu* menu_ = nullptr;
  QPointer<QWidget> window_;
};

TEST_F(PopupMenuTest, EachAnchorPutsItsCornerAtThePointAndTheMenuStaysOnTheScreen) {
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  struct Case {
    TavPopupMenuLayout layout;
    QRect expected;
  };
  const Case cases[] = {
      {{TavPopupMenuAnchorTopLeft, 300, 0, 200, 0}, QRect(300, 200, kTrayWidth, kTrayHeight)},
      {{TavPopupMenuAnchorTopRight, 0, 300, 200, 0}, QRect(182, 200, kTrayWidth, kTrayHeight)},
      {{TavPopupMenuAnchorBottomLeft, 300, 0, 0, 200}, QRect(300, 61, kTrayWidth, kTrayHeight)},
      {{TavPopupMenuAnchorBottomRight, 0, 300, 0, 200}, QRect(182, 61, kTrayWidth, kTrayHeight)},
      // Opened at the screen's bottom-right corner, it moves back onto the screen.
      {{TavPopupMenuAnchorTopLeft, screen.right() - 10, 0, screen.bottom() - 10, 0},
       QRect(screen.right() + 1 - kTrayWidth, screen.bottom() + 1 - kTrayHeight, kTrayWidth,
             kTrayHeight)},
  };
  for (const Case& c : cases) {
    record_ = Record();
    Open(c.layout);
    EXPECT_EQ(window_->geometry(), c.expected) << c.layout.anchor;
    EXPECT_EQ(menu_->MenuRect().ToQRect(), c.expected);
    menu_->DestroyTavMenu();
    tavModuleWorkOnce();
    EXPECT_TRUE(record_.deleted);
  }
}

TEST_F(PopupMenuTest, ReleaseOnAnItemSendsItsCommandThenEndsTheMenu) {
  Open();
  Mouse(QEvent::MouseMove, {60, 70});  // the separator: nothing to click
  Mouse(QEvent::MouseButtonRelease, {60, 70}, Qt::LeftButton);
  EXPECT_TRUE(record_.commands.empty());
  Click({60, 120});
  ASSERT_EQ(record_.commands.size(), 1u);
  EXPECT_EQ(record_.commands[0], (TavPopupMenuCommand{TavPopupMenuCommandClick, 10}));
  EXPECT_TRUE(Closed());
  EXPECT_EQ(record_.destroyCalls, 1);
  tavModuleWorkOnce();
  EXPECT_TRUE(record_.deleted);
}

TEST_F(PopupMenuTest, ClosingWithoutChoosingSendsNoCommand) {
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"press outside",
       [this] {
         Mouse(QEvent::MouseButtonPress, {-20, 40}, Qt::LeftButton);
       }},
      {"right press outside",
       [this] {
         Mouse(QEvent::MouseButtonPress, {200, 40}, Qt::RightButton);
       }},
      {"Escape", [this] { Press(Qt::Key_Escape); }},
      {"application deactivated",
       [] {
         QEvent deactivate(QEvent::ApplicationDeactivate);
         QCoreApplication::sendEvent(QCoreApplication::instance(), &deactivate);
       }},
  };
  for (const auto& [name, close] : cases) {
    record_ = Record();
    Open();
    Mouse(QEvent::MouseMove, {60, 20});  // an item is highlighted, and stays unchosen
    close();
    EXPECT_TRUE(record_.commands.empty()) << name;
    EXPECT_TRUE(Closed()) << name;
    EXPECT_EQ(record_.destroyCalls, 1) << name;
    tavModuleWorkOnce();
    EXPECT_TRUE(record_.deleted) << name;
  }
}

TEST_F(PopupMenuTest, PointerRestingOnAnItemSendsItsHoverCommandOncePerRest) {
  Open();
  testing::ManualClock clock;
  const auto hovers = [&] {
    std::vector<uint32_t> ids;
    for (const TavPopupMenuCommand& c : record_.commands) {
      EXPECT_EQ(c.kind, TavPopupMenuCommandHover);
      ids.push_back(c.id);
    }
    return ids;
  };
  Mouse(QEvent::MouseMove, {60, 20});
  clock.Advance(150);
  EXPECT_TRUE(hovers().empty());
  // Reported within one tick of the UI thread after the rest is complete.
  clock.Advance(250);
  EXPECT_EQ(hovers(), std::vector<uint32_t>({1}));
  clock.Advance(1000);
  EXPECT_EQ(hovers(), std::vector<uint32_t>({1}));

  // A move, also within the row, starts the rest again.
  Mouse(QEvent::MouseMove, {61, 21});
  clock.Advance(150);
  EXPECT_EQ(hovers().size(), 1u);
  clock.Advance(250);
  EXPECT_EQ(hovers(), std::vector<uint32_t>({1, 1}));
  Mouse(QEvent::MouseMove, {61, 80});
  clock.Advance(400);
  EXPECT_EQ(hovers(), std::vector<uint32_t>({1, 1, 9}));

  // Outside the menu (the popup still sees the pointer) nothing rests on an item.
  Mouse(QEvent::MouseMove, {-5, 80});
  clock.Advance(1000);
  EXPECT_EQ(hovers().size(), 3u);
  EXPECT_FALSE(Closed());
}

TEST_F(PopupMenuTest, KeyboardMovesOverTheItemsAndChooses) {
  struct Case {
    std::vector<int> keys;
    int chosen;  // -1: none, the menu stays open
  };
  const Case cases[] = {
      {{Qt::Key_Down, Qt::Key_Return}, 1},
      {{Qt::Key_Down, Qt::Key_Down, Qt::Key_Down, Qt::Key_Enter}, 9},  // over the separator
      {{Qt::Key_Up, Qt::Key_Return}, 10},                              // from nothing: the last
      {{Qt::Key_End, Qt::Key_Down, Qt::Key_Space}, 1},                 // round the end
      {{Qt::Key_Home, Qt::Key_Up, Qt::Key_Up, Qt::Key_Return}, 9},
      {{Qt::Key_Return}, -1},  // nothing highlighted: nothing chosen
  };
  for (const Case& c : cases) {
    record_ = Record();
    Open();
    for (const int key : c.keys) {
      Press(key);
    }
    if (c.chosen < 0) {
      EXPECT_TRUE(record_.commands.empty());
      EXPECT_FALSE(Closed());
    } else {
      ASSERT_EQ(record_.commands.size(), 1u) << c.chosen;
      EXPECT_EQ(record_.commands[0],
                (TavPopupMenuCommand{TavPopupMenuCommandClick, static_cast<uint32_t>(c.chosen)}));
      EXPECT_TRUE(Closed());
    }
    menu_->DestroyTavMenu();
    tavModuleWorkOnce();
    EXPECT_TRUE(record_.deleted);
  }
}

// Pixels with any ink, and the right-most column that has some.
std::pair<int, int> inkOf(const QImage& picture) {
  int count = 0;
  int right = -1;
  for (int y = 0; y < picture.height(); ++y) {
    for (int x = 0; x < picture.width(); ++x) {
      if (qAlpha(picture.pixel(x, y)) > 0) {
        ++count;
        right = std::max(right, x);
      }
    }
  }
  return {count, right};
}

TEST_F(PopupMenuTest, WithoutFixedWidthTheMenuIsAsWideAsItsTextNeeds) {
  const auto plain = [](std::optional<unsigned int> fixed) {
    return [fixed](TestMenu& menu) {
      TavPopupMenuItemLayout layout{24, 24, 24, {}, 4, 4, 4, 4, 0, 12, 30, 6};
      if (fixed) {
        layout.fixedWidth = *fixed;
      }
      menu.SetPopupMenuItemLayout(layout);
      menu.AddMenuItem(1, u"打开主界面 Open the main window");
      menu.AddMenuItem(2, u"Exit");
    };
  };
  Open({0, 100, 0, 100, 0}, plain(std::nullopt));
  const QImage fitted = menu_->RenderPicture();
  const int width = menu_->MenuRect().Width();
  menu_->DestroyTavMenu();
  tavModuleWorkOnce();
  record_ = Record();
  Open({0, 100, 0, 100, 0}, plain(600u));
  const QImage roomy = menu_->RenderPicture();

  const auto [fittedInk, fittedRight] = inkOf(fitted);
  const auto [roomyInk, roomyRight] = inkOf(roomy);
  EXPECT_GT(fittedInk, 0);
  EXPECT_EQ(fittedInk, roomyInk);  // nothing of the text is cut off
  EXPECT_EQ(fittedRight, roomyRight);
  EXPECT_LT(fittedRight, width - 6);  // and it keeps its right margin
  EXPECT_GT(fittedRight, width - 6 - 20);
}

TEST_F(PopupMenuTest, TrayStyleMenuPicturesWithAHighlightedAndACheckedItem) {
  Open();
  Mouse(QEvent::MouseMove, {60, 20});  // "打开主界面" highlighted; "始终在前" is checked
  for (const qreal ratio : {1.0, 2.0}) {
    const QString name = QStringLiteral("popup-menu-%1x").arg(static_cast<int>(ratio));
    const QImage picture = menu_->RenderPicture(ratio);
    ASSERT_EQ(picture.size(), QSize(kTrayWidth, kTrayHeight) * ratio);
    const TavPictureDiff diff =
        tavCheckPicture(picture, QStringLiteral(TAV_REFERENCE_DIR "/") + name + ".png",
                        TavPictureTolerance{64, 60 * static_cast<int>(ratio * ratio)},
                        QStringLiteral(TAV_OUTPUT_DIR));
    EXPECT_TRUE(diff.matches) << diff.message.toStdString();
  }
}

}  // namespace
}  // namespace tav
