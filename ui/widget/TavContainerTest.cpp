/*
 * Tests the widget tree through a real dialog: measuring inside nested containers, text style
 * inheritance when subtrees are added, hit testing, tab order, deferred removal, duplicate names,
 * and mouse and key routing. Every test builds its widgets on a fresh 200 x 100 dialog, usually
 * creates its window, drives it through the dialog's message handlers and checks the recorded
 * events.
 */
#include <gtest/gtest.h>

#include "TavContainer.h"
#include "TavTestSupport.h"

namespace tav {
namespace {

using testing::layoutOf;
using testing::RecordingWidget;
using testing::TestDialog;

// A 200 x 100 dialog with its window; deleted by the toolkit after the test.
class WidgetTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dialog_ = new TestDialog();
    dialog_->SetDialogLayout(layoutOf(u"ltwh", {0, 0, 200, 100}));
  }
  void TearDown() override {
    // Destroying the dialog also disposes of every widget still attached; the single work pass
    // lets the toolkit handle what the destroy started before the next test begins.
    dialog_->DestroyTavDialog(0);
    tavModuleWorkOnce();
  }
  // ASSERT inside a helper only ends the helper, so a failed creation still lets the test
  // continue.
  void Create() { ASSERT_EQ(dialog_->CreateTavWindow(0), 1); }

  TestDialog* dialog_ = nullptr;
};

TEST_F(WidgetTreeTest, ChildrenAreMeasuredInsideTheirContainers) {
  auto* box = new TavContainer();
  box->SetWidgetName(u"box");
  box->SetWidgetLayout(layoutOf(u"ltrb", {10, 10, 10, 10}));
  auto* inner = new RecordingWidget(u"inner", layoutOf(u"rbwh", {5, 5, 20, 10}));
  box->AddWidget(inner);
  dialog_->AddWidget(box);
  Create();
  EXPECT_EQ(dialog_->RootContainer()->GetWidgetRect(), (TavRect{0, 0, 200, 100}));
  // ltrb 10 on each side of 0..200 x 0..100 gives 10..190 x 10..90.
  EXPECT_EQ(box->GetWidgetRect(), (TavRect{10, 10, 190, 90}));
  // rbwh inside the box: right 190 - 5 = 185, left 185 - 20 = 165; bottom 90 - 5 = 85, top 85 - 10
  // = 75.
  EXPECT_EQ(inner->GetWidgetRect(), (TavRect{165, 75, 185, 85}));
  EXPECT_EQ(inner->GetOwnerDialog(), dialog_);
  EXPECT_EQ(dialog_->FindWidget(u"inner", 1), inner);
  // Without recursion only the root's own names are searched, and inner is named in box.
  EXPECT_EQ(dialog_->FindWidget(u"inner", 0), nullptr);
}

TEST_F(WidgetTreeTest, StylesInheritOnlyWhatIsUnsetAndOnlyWhenAdded) {
  TavTextStyle dialogStyle;
  dialogStyle.fontSize = 14u;
  dialogStyle.textColor = 0xFF0000FFu;
  dialog_->SetDialogTextStyle(dialogStyle);
  Create();

  auto* box = new TavContainer();
  box->SetWidgetName(u"box");
  TavTextStyle boxStyle;
  boxStyle.fontStyle = static_cast<unsigned int>(TavTextStyle::FontStyleBold);
  box->SetWidgetTextStyle(boxStyle);
  auto* early = new RecordingWidget(u"early");
  early->SetWidgetTextColorRGB(0x00FF00u);
  box->AddWidget(early);  // box not in the dialog yet: inherits from box only
  // The dialog's font size has not reached it yet, because box had no owner when early was added.
  EXPECT_FALSE(early->GetWidgetTextStyle().fontSize.HasValue());
  dialog_->AddWidget(box);  // the subtree inherits again from its new ancestors
  EXPECT_EQ(early->GetWidgetTextStyle().fontSize.Value(), 14u);
  EXPECT_EQ(early->GetWidgetTextStyle().textColor.Value(), 0xFE00FF00u);  // its own stays
  EXPECT_EQ(early->GetWidgetTextStyle().fontStyle.Value(), 1u);

  // A later container style does not reach children already added.
  TavTextStyle later;
  later.textColor = 0xFFFF0000u;
  later.fontSize = 30u;
  box->SetWidgetTextStyle(later);
  // Inheritance is copied at add time, so early keeps 14.
  EXPECT_EQ(early->GetWidgetTextStyle().fontSize.Value(), 14u);
  auto* late = new RecordingWidget(u"late");
  box->AddWidget(late);
  EXPECT_EQ(late->GetWidgetTextStyle().textColor.Value(), 0xFFFF0000u);
  EXPECT_EQ(late->GetWidgetTextStyle().fontSize.Value(), 30u);
}

TEST_F(WidgetTreeTest, HitTestingPrefersTheLastAddedAndSkipsDisabledAndHidden) {
  auto* below = new RecordingWidget(u"below", layoutOf(u"ltwh", {0, 0, 100, 100}));
  auto* box = new TavContainer();
  box->SetWidgetName(u"box");
  box->SetWidgetLayout(layoutOf(u"ltwh", {50, 0, 100, 50}));
  auto* above = new RecordingWidget(u"above", layoutOf(u"ltwh", {0, 0, 20, 20}));
  box->AddWidget(above);
  dialog_->AddWidget(below);
  dialog_->AddWidget(box);
  Create();
  TavContainer* root = dialog_->RootContainer();

  // (55, 5) lies in below, box and above; box was added after below and is checked first, and
  // inside it above holds the point.
  EXPECT_EQ(root->GetWidgetHasPoint({55, 5}), above);
  EXPECT_EQ(root->GetWidgetHasPoint({80, 30}), box);  // in the box, under no child
  EXPECT_EQ(root->GetWidgetHasPoint({20, 80}), below);
  // Inside the 200 x 100 root but under no child.
  EXPECT_EQ(root->GetWidgetHasPoint({180, 80}), root);
  // x 250 is outside the root, so nothing is hit.
  EXPECT_EQ(root->GetWidgetHasPoint({250, 80}), nullptr);

  above->SetDisable(1);
  EXPECT_EQ(root->GetWidgetHasPoint({55, 5}), box);
  box->SetDisable(1);
  // A disabled box is skipped together with its children, which leaves below.
  EXPECT_EQ(root->GetWidgetHasPoint({55, 5}), below);
  below->SetVisible(0);
  EXPECT_EQ(root->GetWidgetHasPoint({55, 5}), root);
}

TEST_F(WidgetTreeTest, EmptyLayoutIsNeitherHitNorDrawn) {
  auto* corner = new RecordingWidget(u"corner", layoutOf(u"lt", {0, 0}));
  dialog_->AddWidget(corner);
  Create();
  // Only left and top are given, so neither direction resolves and the whole rectangle is zero.
  EXPECT_TRUE(corner->GetWidgetRect().IsZero());
  EXPECT_EQ(dialog_->RootContainer()->GetWidgetHasPoint({0, 0}), dialog_->RootContainer());
}

TEST_F(WidgetTreeTest, TabOrderFollowsIndicesAndTiesKeepTheFirstFound) {
  auto* c = new RecordingWidget(u"c");
  auto* a = new RecordingWidget(u"a");
  auto* box = new TavContainer();
  box->SetWidgetName(u"box");
  auto* b = new RecordingWidget(u"b");
  auto* b2 = new RecordingWidget(u"b2");
  auto* hidden = new RecordingWidget(u"hidden");
  // Pre-order of the tree: c(30), a(10), box with b(20) and b2(20), then hidden(15), which is
  // skipped.
  c->SetTabStopIndex(30u);
  a->SetTabStopIndex(10u);
  b->SetTabStopIndex(20u);
  b2->SetTabStopIndex(20u);
  hidden->SetTabStopIndex(15u);
  hidden->SetVisible(0);
  box->AddWidget(b);
  box->AddWidget(b2);
  dialog_->AddWidget(c);
  dialog_->AddWidget(a);
  dialog_->AddWidget(box);
  dialog_->AddWidget(hidden);
  Create();
  TavContainer* root = dialog_->RootContainer();
  EXPECT_EQ(root->FindFirstTabStopWidget(), a);
  EXPECT_EQ(root->FindNextTabStopWidget(10), b);
  // b2 is skipped because its index equals 20; only indices above 20 count.
  EXPECT_EQ(root->FindNextTabStopWidget(20), c);
  EXPECT_EQ(root->FindNextTabStopWidget(30), nullptr);

  dialog_->SetFocusNextTabStop();
  EXPECT_EQ(dialog_->FocusWidget(), a);
  dialog_->SetFocusNextTabStop();
  EXPECT_EQ(dialog_->FocusWidget(), b);
  // a was told it gained focus (1), then lost it (0).
  EXPECT_EQ(a->focusCalls, (std::vector<int>{1, 0}));
  dialog_->SetFocusNextTabStop();
  // From a, b and c; the fourth step finds nothing after 30 and starts again at the first.
  dialog_->SetFocusNextTabStop();  // past the last: back to the first
  EXPECT_EQ(dialog_->FocusWidget(), a);

  box->SetDisable(1);  // a disabled container hides its tab stops
  EXPECT_EQ(root->FindNextTabStopWidget(10), c);
}

TEST_F(WidgetTreeTest, RemovedWidgetIsDeletedAfterTheCurrentEvent) {
  bool deleted = false;
  auto* widget = new RecordingWidget(u"w", layoutOf(u"ltwh", {0, 0, 10, 10}));
  widget->deleted = &deleted;
  widget->SetTooltipText(u"tip");
  dialog_->AddWidget(widget);
  Create();
  dialog_->SetFocus(widget);
  dialog_->SetDefaultKeyWidget(TavDefaultKeyEnter, widget);
  dialog_->SetWidgetConcerned(widget, TavWidgetConcernedMoved);
  dialog_->OnWmMouseMove({5, 5}, 0);
  ASSERT_EQ(dialog_->HoverWidget(), widget);
  ASSERT_NE(dialog_->TooltipHandle(0)->FindTool(widget), nullptr);

  bool deletedInsideItsEvent = true;
  // The removal runs inside its own loop event, so deferred deletion must not happen until that
  // event ends.
  testing::runInMainLoop({
      [&] {
        EXPECT_EQ(dialog_->RemoveWidget(u"w"), widget);
        deletedInsideItsEvent = deleted;
        // Removal runs the destroy hook exactly once and clears the owner dialog.
        EXPECT_EQ(widget->destroyCalls, 1);
        EXPECT_EQ(widget->GetOwnerDialog(), nullptr);
      },
      [&] { EXPECT_TRUE(deleted); },
  });
  EXPECT_FALSE(deletedInsideItsEvent);
  EXPECT_TRUE(deleted);
  EXPECT_EQ(dialog_->FindWidget(u"w", 1), nullptr);
  EXPECT_EQ(dialog_->HoverWidget(), nullptr);
  EXPECT_EQ(dialog_->FocusWidget(), nullptr);
  EXPECT_EQ(dialog_->HasDefaultKeyOfWidget(widget), TavDefaultKeyNone);
  EXPECT_EQ(dialog_->TooltipHandle(0)->FindTool(widget), nullptr);
  // Removing the same name again finds nothing and returns null.
  EXPECT_EQ(dialog_->RemoveWidget(u"w"), nullptr);
}

TEST_F(WidgetTreeTest, SecondChildOfTheSameNameTakesTheNameAndGivesItBackWhenRemoved) {
  auto* first = new RecordingWidget(u"twin");
  auto* second = new RecordingWidget(u"twin");
  dialog_->AddWidget(first);
  dialog_->AddWidget(second);
  // The second entry took the name while both stay children.
  EXPECT_EQ(dialog_->FindWidget(u"twin", 0), second);
  EXPECT_EQ(dialog_->RootContainer()->Children().size(), 2u);
  EXPECT_EQ(dialog_->RemoveWidget(u"twin"), second);
  EXPECT_EQ(dialog_->FindWidget(u"twin", 0), first);
}

TEST_F(WidgetTreeTest, ButtonsPressReleaseAndSendCommandsToTheDialog) {
  auto* button = new RecordingWidget(u"ok", layoutOf(u"ltwh", {10, 10, 40, 20}));
  dialog_->AddWidget(button);
  Create();
  // No press was seen on the widget, so a release alone delivers no button event.
  dialog_->OnWmLButtonUp({20, 15});  // an up without a down on the widget is not seen
  EXPECT_TRUE(button->buttons.empty());
  dialog_->OnWmMouseMove({20, 15}, 0);
  EXPECT_EQ(button->CurrentWidgetState(), TavWidgetStateHover);
  ASSERT_FALSE(button->moves.empty());
  EXPECT_EQ(button->moves.back().kind, TavMouseEnter);
  // Widget coordinates: 20 - 10 = 10.
  EXPECT_EQ(button->moves.back().x, 10);  // relative to the widget
  dialog_->OnWmLButtonDown({20, 15});
  EXPECT_EQ(button->CurrentWidgetState(), TavWidgetStatePressed);
  dialog_->OnWmLButtonUp({21, 16});
  EXPECT_EQ(button->CurrentWidgetState(), TavWidgetStateHover);
  ASSERT_EQ(button->buttons.size(), 2u);
  EXPECT_EQ(button->buttons[1].action, 1);
  // The release at x 21 becomes 21 - 10 = 11 relative to the widget.
  EXPECT_EQ(button->buttons[1].x, 11);
  EXPECT_EQ(dialog_->commands, (std::vector<std::u16string>{u"ok:Click"}));

  dialog_->OnWmMouseMove({150, 80}, 0);
  EXPECT_EQ(button->CurrentWidgetState(), TavWidgetStateNormal);
  EXPECT_EQ(button->moves.back().kind, TavMouseLeave);
  EXPECT_EQ(dialog_->HoverWidget(), nullptr);

  button->SetDisable(1);
  dialog_->OnWmMouseMove({20, 15}, 0);
  dialog_->OnWmLButtonDown({20, 15});
  EXPECT_EQ(button->CurrentWidgetState(), TavWidgetStateDisabled);
  // Still 2: a disabled widget gets no new button events.
  EXPECT_EQ(button->buttons.size(), 2u);
}

TEST_F(WidgetTreeTest, KeysGoToTheFocusWidgetThenToTheDefaultKeyWidget) {
  auto* edit = new RecordingWidget(u"edit", layoutOf(u"ltwh", {0, 0, 10, 10}));
  auto* ok = new RecordingWidget(u"ok", layoutOf(u"ltwh", {20, 0, 10, 10}));
  dialog_->AddWidget(edit);
  dialog_->AddWidget(ok);
  Create();
  dialog_->SetDefaultKeyWidget(TavDefaultKeyEnter, ok);
  EXPECT_EQ(dialog_->HasDefaultKeyOfWidget(ok), TavDefaultKeyEnter);
  dialog_->SetFocus(edit);
  EXPECT_EQ(dialog_->OnWmKeyDown(TavVkReturn, 1), 1);
  // The focus widget sees the key first; handlesKeys is 0, so it is not taken.
  EXPECT_EQ(edit->keys, (std::vector<int>{TavVkReturn}));
  EXPECT_EQ(ok->defaultKeys, (std::vector<int>{TavDefaultKeyEnter}));

  edit->handlesKeys = 1;
  dialog_->OnWmKeyDown(TavVkReturn, 1);
  // Now handled by the focus widget, so the default key widget is not told again.
  EXPECT_EQ(ok->defaultKeys.size(), 1u);

  ok->SetDisable(1);  // not told, yet the key counts as taken
  // Returns 1 because a widget holds Enter, even though the disabled widget gets no event.
  EXPECT_EQ(dialog_->SendDefaultKeyEvent({0, TavDefaultKeyEnter}), 1);
  EXPECT_EQ(ok->defaultKeys.size(), 1u);
  EXPECT_EQ(dialog_->SendDefaultKeyEvent({0, TavDefaultKeyEscape}), 0);
  dialog_->SetDefaultKeyWidget(TavDefaultKeyEnter, nullptr);
  EXPECT_EQ(dialog_->HasDefaultKeyOfWidget(ok), TavDefaultKeyNone);
}

TEST_F(WidgetTreeTest, TabWithoutTabStopsChangesNothingAndIsSwallowed) {
  Create();
  // The tab is consumed (1) even with no tab stop to move to.
  EXPECT_EQ(dialog_->OnWmChar(u'\t', 1), 1);
  EXPECT_EQ(dialog_->FocusWidget(), nullptr);
  EXPECT_TRUE(dialog_->focusChanges.empty());
}

}  // namespace
}  // namespace tav
