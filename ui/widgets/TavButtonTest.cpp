/*
 * Tests TavButton through the input fixture, which adds the button named "ok" at {10, 10, 60, 24}
 * to a test dialog that records each command as "name:Command". The tests check how the image
 * setters slice a resource, that a click is sent only on the release, how switch mode and its
 * no-click-switch-off flag change the commands, and how a held key, the Enter default, a disable
 * and the cursor type change what is drawn.
 */
#include <gtest/gtest.h>

#include "TavButton.h"
#include "TavInputFixture.h"

namespace tav {
namespace {

using Commands = std::vector<std::u16string>;

class ButtonTest : public testing::InputFixture {
 protected:
  void SetUp() override {
    InputFixture::SetUp();
    button_ = Add(new TavButton, u"ok", {10, 10, 60, 24});
  }
  TavButton* button_ = nullptr;
};

// The letters map slices in order: 'n' gives state[0] at 0..50, 'h' state[1] at 50..100, the 'x'
// slice at 100..150 is skipped, 'd' gives state[3] at 150..200 and 's' gives switchedOn at
// 200..250.
TEST_F(ButtonTest, AutoCutGivesEqualSlicesNamedByTheirLetters) {
  // 250 pixels, five letters: 50-pixel slices; "x" leaves its slice unused.
  button_->SetButtonImages(TavButtonAutoCutImageResource{tavCurrentModule(), 105, u"nhxds"});
  const TavStateImages& images = button_->Images();
  EXPECT_EQ(images.state[0].GetValidRect(), (TavRect{0, 0, 50, 20}));
  EXPECT_EQ(images.state[1].GetValidRect(), (TavRect{50, 0, 100, 20}));
  EXPECT_FALSE(images.state[2].IsBitmapValid());
  EXPECT_EQ(images.state[3].GetValidRect(), (TavRect{150, 0, 200, 20}));
  EXPECT_EQ(images.switchedOn.GetValidRect(), (TavRect{200, 0, 250, 20}));
}

// The last, empty rectangle is the switchedOn one; setting it and calling the setter again is what
// loads that image.
TEST_F(ButtonTest, SingleResourceCutsTheSwitchedOnImageOnlyWhenItsRectangleIsSet) {
  TavButtonImageFromSingleResource images{
      tavCurrentModule(), 105, {0, 0, 50, 20}, {50, 0, 100, 20}, {100, 0, 150, 20},
      {150, 0, 200, 20},  {}};
  button_->SetButtonImages(images);
  EXPECT_EQ(button_->Images().state[2].GetValidRect(), (TavRect{100, 0, 150, 20}));
  EXPECT_FALSE(button_->Images().switchedOn.IsBitmapValid());
  images.switchedOn = {200, 0, 250, 20};
  button_->SetButtonImages(images);
  EXPECT_TRUE(button_->Images().switchedOn.IsBitmapValid());
}

// The move comes first so that the button sees the pointer over it before the press.
TEST_F(ButtonTest, ClickOnReleaseAndSwitchModeWithNoClickSwitchOff) {
  Show();
  Mouse(QEvent::MouseMove, {20, 20}, Qt::NoButton);
  Mouse(QEvent::MouseButtonPress, {20, 20}, Qt::LeftButton);
  EXPECT_TRUE(dialog_->commands.empty());  // not on the press
  Mouse(QEvent::MouseButtonRelease, {20, 20}, Qt::NoButton);
  EXPECT_EQ(dialog_->commands, (Commands{u"ok:Click"}));

  dialog_->commands.clear();
  // Switch mode with no-click-switch-off: the first click switches on (PushDown), the second is
  // ignored, and only SendSwitchOff turns it off, sending PushUp once.
  button_->SetSwitchButtonMode(1, 1);
  Click({20, 20});
  Click({20, 20});  // the second click does not switch it off
  EXPECT_EQ(button_->IsSwitchedOn(), 1);
  button_->SendSwitchOff();
  button_->SendSwitchOff();  // already off: no command
  EXPECT_EQ(dialog_->commands, (Commands{u"ok:PushDown", u"ok:PushUp"}));

  dialog_->commands.clear();
  // Without that flag, and starting from off, two clicks give PushDown and then PushUp.
  button_->SetSwitchButtonMode(1, 0);
  Click({20, 20});
  Click({20, 20});
  EXPECT_EQ(dialog_->commands, (Commands{u"ok:PushDown", u"ok:PushUp"}));
}

// The held Space draws as pressed and sends nothing; the release restores the normal state and
// sends the click.
TEST_F(ButtonTest, SpaceOnTheFocusedButtonDrawsPressedAndClicksOnRelease) {
  Show();
  dialog_->SetFocus(button_);
  Key(QEvent::KeyPress, Qt::Key_Space, QStringLiteral(" "));
  EXPECT_EQ(button_->DrawnState(), TavWidgetStatePressed);
  EXPECT_TRUE(dialog_->commands.empty());
  Key(QEvent::KeyRelease, Qt::Key_Space);
  EXPECT_EQ(button_->DrawnState(), TavWidgetStateNormal);
  EXPECT_EQ(dialog_->commands, (Commands{u"ok:Click"}));
}

// Disabling wins over the Enter-default hover look.
TEST_F(ButtonTest, TheEnterDefaultDrawsAsHoverAndTheCursorFollowsTheType) {
  Show();
  dialog_->SetDefaultKeyWidget(TavDefaultKeyEnter, button_);
  EXPECT_EQ(button_->DrawnState(), TavWidgetStateHover);
  button_->SetMouseCursorType(TavMouseCursorHand);
  Mouse(QEvent::MouseMove, {20, 20}, Qt::NoButton);
  EXPECT_EQ(window_->cursor().shape(), Qt::PointingHandCursor);
  button_->SetDisable(1);
  EXPECT_EQ(button_->DrawnState(), TavWidgetStateDisabled);
}

}  // namespace
}  // namespace tav
