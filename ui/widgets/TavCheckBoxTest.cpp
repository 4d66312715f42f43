/*
 * Tests TavCheckBox in the input fixture: it toggles on the mouse release and on a Space press and
 * release, SetChecked sends no command, and the auto-cut and Checked properties load both image
 * sets and draw the checked one at the left edge.
 */
#include <gtest/gtest.h>

#include "TavCheckBox.h"
#include "TavInputFixture.h"

namespace tav {
namespace {

using Commands = std::vector<std::u16string>;

class CheckBoxTest : public testing::InputFixture {};

TEST_F(CheckBoxTest, TogglesOnTheReleaseNotThePress) {
  auto* box = Add(new TavCheckBox, u"remember", {10, 10, 100, 16});
  Show();
  Mouse(QEvent::MouseMove, {15, 15}, Qt::NoButton);
  Mouse(QEvent::MouseButtonPress, {15, 15}, Qt::LeftButton);
  EXPECT_EQ(box->IsChecked(), 0);
  Mouse(QEvent::MouseButtonRelease, {15, 15}, Qt::NoButton);
  EXPECT_EQ(box->IsChecked(), 1);
  dialog_->SetFocus(box);
  // A press and release of Space on the focused box toggles it back to unchecked.
  Press(Qt::Key_Space, QStringLiteral(" "));
  EXPECT_EQ(box->IsChecked(), 0);
  EXPECT_EQ(dialog_->commands, (Commands{u"remember:Checked", u"remember:UnChecked"}));
  box->SetChecked(1);  // no command
  EXPECT_EQ(dialog_->commands.size(), 2u);
}

TEST_F(CheckBoxTest, AutoCutDoubleResourcesGiveBothImageSets) {
  auto* box = Add(new TavCheckBox, u"remember", {10, 10, 100, 16});
  const TavWidgetKind& kind = TavCheckBox::Kind();
  EXPECT_EQ(tavApplyWidgetProperty(box, kind, u"DoubleResource",
                                   {TavPropertyValue::Of(tavCurrentModule()),
                                    TavPropertyValue::Int(106), TavPropertyValue::String(u"nhpd"),
                                    TavPropertyValue::Int(107), TavPropertyValue::String(u"nhpd")}),
            1);
  EXPECT_EQ(tavApplyWidgetProperty(box, kind, u"Checked", {TavPropertyValue::Int(1)}), 1);
  Show();
  // The checked image (white mark in its middle) is drawn at the left edge, vertically centred.
  const QImage picture = dialog_->RenderPicture();
  // With the box at (10, 10) the image is drawn from (10, 11); the point checked lies 6 pixels
  // into it each way.
  EXPECT_EQ(picture.pixelColor(10 + 6, 11 + 6), QColor(255, 255, 255));
}

}  // namespace
}  // namespace tav
