/*
 * Drives a live TavDialogWindow with synthetic Qt events and checks what reaches the dialog and
 * its widgets. The fixture builds a 120x80 TestDialog with one recording button at 10,10 sized
 * 50x20, then creates and shows its window. Mouse and key events go straight to that window
 * through sendEvent, so the handlers run before each check. TearDown destroys the dialog unless a
 * test already did. Further tests cover concerned-widget notifications around moves and resizes,
 * removal during those notifications, tooltips, suspended redraw, modal input blocking and the
 * Qt-to-virtual-key map.
 */
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTimer>
#include <QWheelEvent>
#include <QWidget>

#include <gtest/gtest.h>

#include "TavDialogWindow.h"
#include "TavTestSupport.h"

namespace tav {
namespace {

using testing::layoutOf;
using testing::RecordingWidget;
using testing::TestDialog;

// Records every concerned notification. For every code but Moved, the lParam points at a TavRect,
// which is copied along with the widget's own rect at that moment, so a test can tell whether
// measuring happened before the call.
class ConcernedWidget : public RecordingWidget {
 public:
  // A 10x10 layout; in the 150x85 client of the resize test it measures 140,75 to 150,85.
  ConcernedWidget() : RecordingWidget(u"concerned", layoutOf(u"rbwh", {0, 0, 10, 10})) {}
  void OnTavConcernedEvent(TavWidgetConcerned code, unsigned int, intptr_t lParam) override {
    codes.push_back(code);
    if (code != TavWidgetConcernedMoved) {
      // Moved notifications carry no rectangle, so only their code is recorded.
      rects.push_back(*reinterpret_cast<const TavRect*>(lParam));
      measuredAt.push_back(GetWidgetRect());
    }
  }
  std::vector<int> codes;
  std::vector<TavRect> rects;
  std::vector<TavRect> measuredAt;
};

// Qt events sent to the window reach the widgets as the toolkit's events.
class DialogWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dialog_ = new TestDialog();
    dialog_->SetDialogLayout(layoutOf(u"ltwh", {100, 100, 120, 80}));
    button_ = new RecordingWidget(u"button", layoutOf(u"ltwh", {10, 10, 50, 20}));
    dialog_->AddWidget(button_);
    // CreateTavWindow returns 1 when the window is made; asserting keeps a test from running
    // against a null window_.
    ASSERT_EQ(dialog_->CreateTavWindow(0), 1);
    dialog_->ShowTavDialog(TavDialogShowNormal);
    window_ = dialog_->WindowHandle();
  }
  void TearDown() override {
    // Tests that close or destroy the dialog themselves must not destroy it a second time.
    if (!dialog_->IsDestroying()) {
      dialog_->DestroyTavDialog(0);
    }
    tavModuleWorkOnce();
  }
  void Mouse(QEvent::Type type, QPointF at, Qt::MouseButtons buttons) {
    // The event's button is always Left, but moves pass NoButton in |buttons|, which
    // mouseMoveEvent reads for its state, so moves report 0.
    QMouseEvent event(type, at, window_->mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
    QCoreApplication::sendEvent(window_, &event);
  }
  void Key(QEvent::Type type, int key, const QString& text) {
    QKeyEvent event(type, key, Qt::NoModifier, text);
    QCoreApplication::sendEvent(window_, &event);
  }

  TestDialog* dialog_ = nullptr;
  RecordingWidget* button_ = nullptr;
  QWidget* window_ = nullptr;
};

TEST_F(DialogWindowTest, MouseEventsBecomeWidgetEventsAndAClick) {
  // 20,15 lies inside the button, which spans 10..60 by 10..30.
  Mouse(QEvent::MouseMove, {20, 15}, Qt::NoButton);
  EXPECT_EQ(dialog_->HoverWidget(), button_);
  EXPECT_EQ(window_->cursor().shape(), Qt::PointingHandCursor);  // the widget's answer
  Mouse(QEvent::MouseButtonPress, {20, 15}, Qt::LeftButton);
  Mouse(QEvent::MouseButtonRelease, {20, 15}, Qt::NoButton);
  // A press and a release on the same widget make exactly one Click command.
  EXPECT_EQ(dialog_->commands, (std::vector<std::u16string>{u"button:Click"}));
  Mouse(QEvent::MouseButtonDblClick, {20, 15}, Qt::LeftButton);
  // Press, release and double-click each reach the button, and the third entry's action is 2.
  ASSERT_EQ(button_->buttons.size(), 3u);
  EXPECT_EQ(button_->buttons[2].action, 2);

  QEvent leave(QEvent::Leave);
  QCoreApplication::sendEvent(window_, &leave);
  // Leave is delivered even without a prior check on blocking; it clears the hover widget and
  // tells the button through a TavMouseLeave move.
  EXPECT_EQ(dialog_->HoverWidget(), nullptr);
  EXPECT_EQ(button_->moves.back().kind, TavMouseLeave);
}

TEST_F(DialogWindowTest, KeysReachTheFocusWidgetAndTheDefaultKeyWidget) {
  auto* ok = new RecordingWidget(u"ok", layoutOf(u"ltwh", {70, 10, 40, 20}));
  dialog_->AddWidget(ok);
  dialog_->SetDefaultKeyWidget(TavDefaultKeyEscape, ok);
  dialog_->SetFocus(button_);
  // The letter reaches the focus widget as its virtual key 'A', not as the typed lower-case text.
  Key(QEvent::KeyPress, Qt::Key_A, QStringLiteral("a"));
  Key(QEvent::KeyPress, Qt::Key_Escape, QString(QChar(0x1B)));
  Key(QEvent::KeyRelease, Qt::Key_Escape, QString());
  // Escape down and up both reach the focus widget, and the Escape default-key widget records two
  // entries as well.
  EXPECT_EQ(button_->keys, (std::vector<int>{'A', TavVkEscape, TavVkEscape}));
  EXPECT_EQ(ok->defaultKeys, (std::vector<int>{TavDefaultKeyEscape, TavDefaultKeyEscape}));
}

TEST_F(DialogWindowTest, TabMovesBetweenTabStopsInsteadOfQtsFocusChain) {
  auto* second = new RecordingWidget(u"second", layoutOf(u"ltwh", {70, 10, 40, 20}));
  // With focus on the widget at tab stop 1, Tab must reach the dialog as a key and move focus to
  // tab stop 2, rather than being taken by Qt's focus chain.
  button_->SetTabStopIndex(1u);
  second->SetTabStopIndex(2u);
  dialog_->AddWidget(second);
  dialog_->SetFocus(button_);
  Key(QEvent::KeyPress, Qt::Key_Tab, QStringLiteral("\t"));
  EXPECT_EQ(dialog_->FocusWidget(), second);
}

TEST_F(DialogWindowTest, ClosingTheWindowDestroysTheDialog) {
  // close() goes through closeEvent, which ignores the close and destroys the whole dialog,
  // leaving it without a window handle.
  window_->close();
  EXPECT_EQ(dialog_->IsDestroying(), 1);
  EXPECT_EQ(dialog_->WindowHandle(), nullptr);
}

TEST_F(DialogWindowTest, ConcernedWidgetsHearAboutMovesUntilTheyAreRemoved) {
  auto* concerned = new ConcernedWidget();
  dialog_->AddWidget(concerned);
  dialog_->SetWidgetConcerned(concerned, TavWidgetConcernedMoved);
  dialog_->MoveTavDialog(TavPoint{140, 130}, 0);
  // processEvents lets pending window events, the move included, be delivered before the check.
  QCoreApplication::processEvents();
  ASSERT_FALSE(concerned->codes.empty());
  EXPECT_EQ(concerned->codes.back(), TavWidgetConcernedMoved);
  // After unregistering with None, the next move must add no entry.
  dialog_->SetWidgetConcerned(concerned, TavWidgetConcernedNone);
  const size_t heard = concerned->codes.size();
  dialog_->MoveTavDialog(TavPoint{150, 130}, 0);
  QCoreApplication::processEvents();
  EXPECT_EQ(concerned->codes.size(), heard);
}

TEST_F(DialogWindowTest, ResizingMeasuresThenTellsConcernedWidgetsBeforeAndAfterTheRedraw) {
  auto* concerned = new ConcernedWidget();
  dialog_->AddWidget(concerned);
  dialog_->SetWidgetConcerned(concerned, TavWidgetConcernedResized);
  const TavRect start = dialog_->GetScreenRect();
  // The left edge moves out by 10, the right by 20 and the bottom by 5, so the 120x80 rect becomes
  // 150x85.
  dialog_->ResizeDialogOffset(start, -10, 0, 20, 5);
  const TavRect resized{start.left - 10, start.top, start.right + 20, start.bottom + 5};
  EXPECT_EQ(dialog_->GetScreenRect(), resized);
  ASSERT_EQ(concerned->rects.size(), 2u);
  // The left edge moved too, so the window's move is announced between the two (to every
  // concerned widget, whatever it registered for).
  EXPECT_EQ(concerned->codes,
            (std::vector<int>{TavWidgetConcernedWillResize, TavWidgetConcernedMoved,
                              TavWidgetConcernedResized}));
  EXPECT_EQ(concerned->rects[0], resized);  // the new rectangle
  EXPECT_EQ(concerned->rects[1], start);    // the rectangle at the start of the drag
  EXPECT_EQ(concerned->measuredAt[0], (TavRect{140, 75, 150, 85}));  // already measured
  // The result is the start rect shifted by 3,4, with its size back to the start size, not the
  // resized rect moved.
  dialog_->MoveDialogOffset(start, 3, 4);
  EXPECT_EQ(dialog_->GetScreenRect(), start.Offset(3, 4));
}

// Each of the two removes the other from the tree when it first hears of the resize, and
// leaves the concerned set when it hears that the resize is done.
class RemovingWidget : public RecordingWidget {
 public:
  // Entries in |heard| are keyed by the first character of the name, as 'a:' or 'b:' followed by
  // the code.
  RemovingWidget(const char16_t* name, std::vector<std::string>& heard, TavDialog& dialog)
      : RecordingWidget(name, layoutOf(u"ltwh", {0, 0, 10, 10})), heard_(heard), dialog_(dialog) {}
  void OnTavConcernedEvent(TavWidgetConcerned code, unsigned int, intptr_t) override {
    heard_.push_back(std::string(1, static_cast<char>(GetWidgetName().Str()[0])) + ":" +
                     std::to_string(code));
    // Only the first WillResize to arrive removes anything; clearing |other| keeps a later call
    // from removing a second time.
    if (code == TavWidgetConcernedWillResize && other != nullptr) {
      dialog_.RemoveWidget(other->GetWidgetName());
      other = nullptr;
    }
    if (code == TavWidgetConcernedResized) {
      // Unregistering on Resized is what makes the second resize in the test below heard by
      // nobody.
      dialog_.SetWidgetConcerned(this, TavWidgetConcernedNone);
    }
  }
  RemovingWidget* other = nullptr;

 private:
  std::vector<std::string>& heard_;
  TavDialog& dialog_;
};

TEST_F(DialogWindowTest, WidgetRemovedByAConcernedHandlerHearsNothingMore) {
  std::vector<std::string> heard;
  auto* a = new RemovingWidget(u"a", heard, *dialog_);
  auto* b = new RemovingWidget(u"b", heard, *dialog_);
  a->other = b;
  b->other = a;
  for (RemovingWidget* w : {a, b}) {
    dialog_->AddWidget(w);
    dialog_->SetWidgetConcerned(w, TavWidgetConcernedResized);
  }
  dialog_->ResizeDialogOffset(dialog_->GetScreenRect(), 0, 0, 10, 10);
  // Whichever heard first removed the other; only it hears the rest (the window's move
  // included).
  ASSERT_FALSE(heard.empty());
  // The first two characters, e.g. 'a:', name whichever widget was notified first.
  const std::string survivor = heard[0].substr(0, 2);
  for (const std::string& entry : heard) {
    EXPECT_EQ(entry.substr(0, 2), survivor) << ::testing::PrintToString(heard);
  }
  EXPECT_EQ(heard.front(), survivor + std::to_string(TavWidgetConcernedWillResize));
  EXPECT_EQ(heard.back(), survivor + std::to_string(TavWidgetConcernedResized));
  heard.clear();
  // Both widgets have now left the concerned set, one removed and the other unregistered, so a
  // second resize is silent.
  dialog_->ResizeDialogOffset(dialog_->GetScreenRect(), 0, 0, 10, 10);
  EXPECT_TRUE(heard.empty()) << ::testing::PrintToString(heard);
}

TEST_F(DialogWindowTest, TooltipsFollowTheWidgetRectangle) {
  button_->SetTooltipText(u"Opens the messages");
  // The tool's rect equals the button's rect, 10,10 to 60,30; the point 100,70 lies outside every
  // tool.
  const TavTooltip::Tool* tool = dialog_->TooltipHandle(0)->ToolAt({20, 15});
  ASSERT_NE(tool, nullptr);
  EXPECT_EQ(tool->text.Compare(u"Opens the messages"), 0);
  EXPECT_EQ(tool->rect, (TavRect{10, 10, 60, 30}));
  EXPECT_EQ(dialog_->TooltipHandle(0)->ToolAt({100, 70}), nullptr);
}

TEST_F(DialogWindowTest, SuspendedRedrawResumesOnceWithRemeasuring) {
  dialog_->SuspendRedraw();
  button_->SetWidgetLayout(layoutOf(u"ltwh", {0, 0, 30, 30}));
  // While redraw is suspended, the new layout is not yet measured, so the rect stays at 10,10 to
  // 60,30.
  EXPECT_EQ(button_->GetWidgetRect(), (TavRect{10, 10, 60, 30}));
  // Resuming remeasures once, and the rect then follows the new layout.
  dialog_->ResumeRedraw(1);
  EXPECT_EQ(button_->GetWidgetRect(), (TavRect{0, 0, 30, 30}));
}

TEST_F(DialogWindowTest, OwnerTakesNoInputWhileItsChildRunsModal) {
  // The child is owned by dialog_, so running it modal blocks the input of dialog_'s window.
  auto* child = new TestDialog(dialog_, "child");
  child->SetDialogLayout(layoutOf(u"wh", {40, 30}));
  ASSERT_EQ(child->CreateTavWindow(0), 1);
  bool childEnabled = false;
  // This runs inside the child's modal loop. Clicks sent to the owner must make no command, and
  // the child must stay enabled, which shows that blocking uses the input flag rather than
  // disabling the window. DestroyTavDialog(4) ends the run with result 4.
  QTimer::singleShot(0, [&] {
    Mouse(QEvent::MouseMove, {20, 15}, Qt::NoButton);
    Mouse(QEvent::MouseButtonPress, {20, 15}, Qt::LeftButton);
    Mouse(QEvent::MouseButtonRelease, {20, 15}, Qt::NoButton);
    childEnabled = child->WindowHandle()->isEnabled();
    child->DestroyTavDialog(4);
  });
  EXPECT_EQ(child->RunModal(), 4u);
  EXPECT_TRUE(childEnabled);
  EXPECT_TRUE(dialog_->commands.empty());
  // Once the modal run is over, the owner's input is unblocked and the same click makes a command.
  Mouse(QEvent::MouseMove, {20, 15}, Qt::NoButton);
  Mouse(QEvent::MouseButtonPress, {20, 15}, Qt::LeftButton);
  Mouse(QEvent::MouseButtonRelease, {20, 15}, Qt::NoButton);
  EXPECT_EQ(dialog_->commands, (std::vector<std::u16string>{u"button:Click"}));
}

TEST(TavVirtualKeyTest, QtKeysMapToVirtualKeys) {
  EXPECT_EQ(tavVirtualKeyOf(Qt::Key_Return), TavVkReturn);
  EXPECT_EQ(tavVirtualKeyOf(Qt::Key_Enter), TavVkReturn);
  EXPECT_EQ(tavVirtualKeyOf(Qt::Key_Z), 'Z');
  EXPECT_EQ(tavVirtualKeyOf(Qt::Key_7), '7');
  EXPECT_EQ(tavVirtualKeyOf(Qt::Key_F5), TavVkF1 + 4);
  EXPECT_EQ(tavVirtualKeyOf(Qt::Key_Tab), TavVkTab);
  // Keys outside the table map to 0.
  EXPECT_EQ(tavVirtualKeyOf(Qt::Key_Launch0), 0);
}

}  // namespace
}  // namespace tav
