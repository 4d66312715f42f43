/*
 * Tests TavComboGroup in the input fixture with a dialog that also records the id carried by each
 * "ItemSelected". Items stack by item size, a press selects with its id while a click on the
 * selected item sends nothing, Return selects the focused item, SetSelectedId is silent, and items
 * added before SetItemSize keep a zero size but take the group's text style.
 */
#include <gtest/gtest.h>

#include "TavComboGroup.h"
#include "TavInputFixture.h"

namespace tav {
namespace {

class ComboRecorder : public testing::TestDialog {
 public:
  // Keeps the base recording of "name:Command" and adds the id when the args are
  // TavComboSelectedArgs.
  void OnTavWidgetCommand(const TavWidgetCommand& command) override {
    TestDialog::OnTavWidgetCommand(command);
    if (auto* args = dynamic_cast<TavComboSelectedArgs*>(command.args)) {
      ids.push_back(args->id);
    }
  }
  std::vector<unsigned long> ids;
};

class ComboGroupTest : public testing::InputFixture {
 protected:
  // Builds the dialog as a ComboRecorder itself, instead of calling InputFixture::SetUp, so that
  // the ids are captured.
  void SetUp() override {
    testing::journal().clear();
    dialog_ = recorder_ = new ComboRecorder();
    dialog_->SetDialogLayout(testing::layoutOf(u"ltwh", {100, 100, 200, 120}));
  }
  ComboRecorder* recorder_ = nullptr;
};

TEST_F(ComboGroupTest, ItemsStackAndThePressSelectsWithTheId) {
  auto* group = Add(new TavComboGroup, u"mode", {10, 10, 120, 80});
  group->SetItemSize(TavSize{100, 20});
  TavCombo* first = group->AddItem(7, u"first");
  TavCombo* second = group->AddItem(9, u"second", 3u);
  EXPECT_EQ(second->GetWidgetName().Compare(u"ChildCombo-9"), 0);
  EXPECT_EQ(second->GetTabStopIndex().Value(), 3u);
  Show();
  // The group is at (10, 10) and the second item is laid out at T = 20 with size 100 by 20, giving
  // {10, 30, 110, 50}.
  EXPECT_EQ(second->GetWidgetRect(), (TavRect{10, 30, 110, 50}));

  Mouse(QEvent::MouseMove, {20, 35}, Qt::NoButton);
  Mouse(QEvent::MouseButtonPress, {20, 35}, Qt::LeftButton);
  EXPECT_EQ(group->GetSelectedItemId(), 9ul);
  EXPECT_EQ(second->IsSelected(), 1);
  Mouse(QEvent::MouseButtonRelease, {20, 35}, Qt::NoButton);
  // Both the press and the release of this click find the item already selected, so nothing is
  // sent.
  Click({20, 35});  // already selected: nothing more
  EXPECT_EQ(recorder_->commands, (std::vector<std::u16string>{u"mode:ItemSelected"}));
  EXPECT_EQ(recorder_->ids, (std::vector<unsigned long>{9}));

  dialog_->SetFocus(first);
  // On the focused first item Return selects it on the key release, adding id 7 and unselecting
  // the second.
  Press(Qt::Key_Return, QStringLiteral("\r"));
  EXPECT_EQ(recorder_->ids, (std::vector<unsigned long>{9, 7}));
  EXPECT_EQ(second->IsSelected(), 0);

  group->SetSelectedId(9);  // no command
  EXPECT_EQ(recorder_->ids.size(), 2u);
  EXPECT_EQ(second->IsSelected(), 1);
}

TEST_F(ComboGroupTest, ItemsAddedBeforeTheItemSizeHaveNoSizeAndTakeTheItemStyle) {
  auto* group = Add(new TavComboGroup, u"mode", {10, 10, 120, 80});
  // Added while the item size is still zero, so its rectangle has no width or height.
  TavCombo* early = group->AddItem(1, u"early");
  TavTextStyle style;
  style.fontSize = 15u;
  group->OnTavWidgetTextStyleChanged(style);
  group->SetItemSize(TavSize{100, 20});
  TavCombo* late = group->AddItem(2, u"late");
  Show();
  EXPECT_EQ(early->GetWidgetRect().Width(), 0);
  EXPECT_EQ(early->GetWidgetRect().Height(), 0);
  EXPECT_EQ(late->GetWidgetRect(), (TavRect{10, 30, 110, 50}));
  EXPECT_EQ(early->GetWidgetTextStyle().fontSize.Value(), 15u);
  EXPECT_EQ(late->GetWidgetTextStyle().fontSize.Value(), 15u);
}

}  // namespace
}  // namespace tav
