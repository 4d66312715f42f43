/*
 * Tests the dialog's pointer and keyboard handling through a fixture that sends Qt events to the
 * dialog's window. The tests cover moving the dialog by its background and static texts, resizing
 * from an edge down to the minimum width, Enter reaching the default-key widget, Tab with no tab
 * stops, and hover timing on a manual clock. SetUp installs a SizableDialog with a 200 by 120
 * root, which the edge and position expectations depend on.
 */
#include <QCoreApplication>
#include <algorithm>
#include <cstdint>

#include <gtest/gtest.h>

#include "TavButton.h"
#include "TavInputFixture.h"
#include "TavManualClock.h"
#include "TavStaticText.h"

namespace tav {
namespace {

using testing::ManualClock;
using testing::RecordingWidget;

// Makes TavDialog's SetSizable public so that tests can turn the resize zones on.
class SizableDialog : public testing::TestDialog {
 public:
  using TavDialog::SetSizable;
};

class DialogInputTest : public testing::InputFixture {
 protected:
  void SetUp() override {
    testing::journal().clear();
    // The same object is held twice: as dialog_ for the fixture's helpers and as sizable_ for
    // SetSizable.
    dialog_ = sizable_ = new SizableDialog();
    dialog_->SetDialogLayout(testing::layoutOf(u"ltwh", {100, 100, 200, 120}));
  }
  // A mouse event whose pointer moved by |delta| on the screen since |start| (client).
  void Drag(QEvent::Type type, QPointF start, QPointF delta, Qt::MouseButtons buttons) {
    // The screen point is the press's screen point plus the delta. The local point shifts by the
    // same delta, as though the window had stayed where it was.
    const QPointF global = startGlobal_ + delta;
    // The changed button is left for a press or release and none for a move. The buttons argument
    // is the set still held down.
    QMouseEvent event(type, start + delta, global,
                      type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, buttons,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(window_, &event);
  }
  void PressAt(QPointF at) {
    // startGlobal_ is kept so that later Drag calls measure from the press. The move sent first
    // places the pointer at the point before the button goes down.
    startGlobal_ = window_->mapToGlobal(at);
    Drag(QEvent::MouseMove, at, {}, Qt::NoButton);
    Drag(QEvent::MouseButtonPress, at, {}, Qt::LeftButton);
  }
  SizableDialog* sizable_ = nullptr;
  QPointF startGlobal_;
};

TEST_F(DialogInputTest, TheBackgroundAndStaticTextsMoveTheWindowAndAButtonDoesNot) {
  auto* button = Add(new RecordingWidget(u"button"), u"button", {10, 10, 50, 20});
  Add(new TavStaticText, u"title", {10, 50, 100, 20});
  Show();
  struct Case {
    QPointF at;
    bool moves;
  };
  // The three cases are the background, the static text and the button. Each is checked through
  // the hit test directly and then through a real press, a move by (30, 20) and a release.
  for (const Case c : {Case{{150, 100}, true}, Case{{20, 55}, true}, Case{{20, 15}, false}}) {
    const TavPoint before = dialog_->GetScreenTopLeft();
    EXPECT_EQ(
        dialog_->OnWmNCHitTest(TavPoint{static_cast<int>(c.at.x()), static_cast<int>(c.at.y())}),
        c.moves ? TavHitCaption : TavHitClient);
    PressAt(c.at);
    Drag(QEvent::MouseMove, c.at, {30, 20}, Qt::LeftButton);
    Drag(QEvent::MouseButtonRelease, c.at, {30, 20}, Qt::NoButton);
    const TavPoint after = dialog_->GetScreenTopLeft();
    EXPECT_EQ(after.x - before.x, c.moves ? 30 : 0) << c.at.x();
    EXPECT_EQ(after.y - before.y, c.moves ? 20 : 0) << c.at.x();
    // After the release, no pointer-following move is still running, whichever way the move was
    // carried out.
    EXPECT_EQ(dialog_->IsMovingWithPointer(), 0);
  }
  // The press at (20, 15) reached the button. The recorded action is 0.
  ASSERT_FALSE(button->buttons.empty());  // the press went to the button
  EXPECT_EQ(button->buttons[0].action, 0);
}

TEST_F(DialogInputTest, ResizingFromTheLeftEdgeStopsAtTheMinimumWidth) {
  auto* anchored = Add(new RecordingWidget(u"corner"), u"corner", {0, 0, 1, 1});
  anchored->SetWidgetLayout(testing::layoutOf(u"rbwh", {0, 0, 10, 10}));
  Show();
  // Turns sizing on with a minimum width of 150 and 6-pixel resize zones on every side.
  sizable_->SetSizable(TavDialogSizable{1, 150, 80, 6, 6, 6, 6});
  // (2, 60) is left of 6. (198, 118) is past both 194 and 114, so it is a corner. (100, 60) lies
  // in no zone.
  EXPECT_EQ(dialog_->SizingEdgeAt(TavPoint{2, 60}), TavSizingEdgeLeft);
  EXPECT_EQ(dialog_->SizingEdgeAt(TavPoint{198, 118}), TavSizingEdgeRight | TavSizingEdgeBottom);
  EXPECT_EQ(dialog_->SizingEdgeAt(TavPoint{100, 60}), 0);
  const TavRect start = dialog_->GetScreenRect();
  PressAt({2, 60});
  EXPECT_EQ(dialog_->ResizingEdge(), TavSizingEdgeLeft);
  EXPECT_EQ(window_->cursor().shape(), Qt::SizeHorCursor);
  // dx = -20 gives min(-20, 200 - 150) = -20, so the left edge moves out by 20.
  Drag(QEvent::MouseMove, {2, 60}, {-20, 0}, Qt::LeftButton);
  EXPECT_EQ(dialog_->GetScreenRect(),
            (TavRect{start.left - 20, start.top, start.right, start.bottom}));
  // dx = 120 is limited to 200 - 150 = 50, so the left edge stops 150 pixels from the right edge.
  Drag(QEvent::MouseMove, {2, 60}, {120, 0}, Qt::LeftButton);  // would leave 80 pixels
  EXPECT_EQ(dialog_->GetScreenRect(),
            (TavRect{start.right - 150, start.top, start.right, start.bottom}));
  // The widget sits 0 from the right and the bottom and is 10 by 10, inside the new 150 by 120
  // root.
  EXPECT_EQ(anchored->GetWidgetRect(), (TavRect{140, 110, 150, 120}));  // measured again
  Drag(QEvent::MouseButtonRelease, {2, 60}, {120, 0}, Qt::NoButton);
  EXPECT_EQ(dialog_->ResizingEdge(), 0);
}

TEST_F(DialogInputTest, EnterOnAButtonAlsoReachesTheEnterDefaultUnlessItIsDisabled) {
  auto* focused = Add(new TavButton, u"other", {10, 10, 50, 20});
  auto* ok = Add(new RecordingWidget(u"ok"), u"ok", {70, 10, 50, 20});
  Show();
  dialog_->SetDefaultKeyWidget(TavDefaultKeyEnter, ok);
  dialog_->SetFocus(focused);
  Press(Qt::Key_Return, QStringLiteral("\r"));
  // The focused button clicks, and the ok widget records the Enter default key twice for the one
  // press.
  EXPECT_EQ(dialog_->commands, (std::vector<std::u16string>{u"other:Click"}));
  EXPECT_EQ(ok->defaultKeys, (std::vector<int>{TavDefaultKeyEnter, TavDefaultKeyEnter}));

  ok->SetDisable(1);
  // With ok disabled, Enter still reports 1 but ok records nothing more. Escape, which has no
  // default widget here, reports 0.
  EXPECT_EQ(dialog_->SendDefaultKeyEvent(TavDefaultKeyEvent{0, TavDefaultKeyEnter}), 1);
  EXPECT_EQ(ok->defaultKeys.size(), 2u);
  EXPECT_EQ(dialog_->SendDefaultKeyEvent(TavDefaultKeyEvent{0, TavDefaultKeyEscape}), 0);
}

TEST_F(DialogInputTest, TabWithoutTabStopsIsSwallowedAndChangesNothing) {
  auto* only = Add(new RecordingWidget(u"only"), u"only", {10, 10, 50, 20});
  Show();
  dialog_->SetFocus(only);
  // The Tab is consumed (1) and focus stays on the only widget.
  EXPECT_EQ(dialog_->OnWmChar(u'\t', 1), 1);
  EXPECT_EQ(dialog_->FocusWidget(), only);
  EXPECT_EQ(dialog_->OnWmChar(u'x', 1), 0);  // other characters go on
}

TEST_F(DialogInputTest, HoverIsReportedOnceAfterThePointerRests200MsOnTheManualClock) {
  auto* widget = Add(new RecordingWidget(u"w"), u"w", {10, 10, 50, 20});
  Show();
  ManualClock clock;
  // Counts only the hover events among the widget's recorded moves.
  const auto hovers = [&] {
    return std::count_if(widget->moves.begin(), widget->moves.end(),
                         [](const TavMouseMoveEvent& e) { return e.kind == TavMouseHover; });
  };
  // The UI thread checks at its ticks (at most 200 ms apart, shared with whatever else it
  // waits for), so a rest is reported within one tick period after it is complete, never
  // before.
  Mouse(QEvent::MouseMove, {20, 20}, Qt::NoButton);
  // At 200 ms the rest has just completed, but no tick has reported it yet. By 400 ms one tick has
  // reported it.
  clock.Advance(200);
  EXPECT_EQ(hovers(), 0);
  clock.Advance(200);
  EXPECT_EQ(hovers(), 1);
  clock.Advance(1000);
  EXPECT_EQ(hovers(), 1);  // once per rest

  // A move starts the rest again.
  Mouse(QEvent::MouseMove, {21, 20}, Qt::NoButton);
  // The second move, at 150 ms, restarts the rest. Checks at 150, 199 and 400 ms after it give no
  // hover, no hover, then a hover.
  clock.Advance(150);
  Mouse(QEvent::MouseMove, {22, 20}, Qt::NoButton);
  clock.Advance(150);
  EXPECT_EQ(hovers(), 1);
  clock.Advance(49);
  EXPECT_EQ(hovers(), 1);
  clock.Advance(201);
  EXPECT_EQ(hovers(), 2);

  // Leaving the window ends the rest.
  Mouse(QEvent::MouseMove, {23, 20}, Qt::NoButton);
  // A Leave event sent straight to the window ends the rest without any pointer move.
  QEvent leave(QEvent::Leave);
  QCoreApplication::sendEvent(window_, &leave);
  clock.Advance(1000);
  EXPECT_EQ(hovers(), 2);
}

}  // namespace
}  // namespace tav
