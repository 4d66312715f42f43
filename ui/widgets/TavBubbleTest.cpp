/*
 * Tests the bubble's corner-anchored sizing and its nine-piece drawing through the shared input
 * fixture.
 */
#include <gtest/gtest.h>

#include "TavBubble.h"
#include "TavInputFixture.h"
#include "TavSharedFont.h"

namespace tav {
namespace {

class BubbleTest : public testing::InputFixture {};

// Expected sizes come from the font's own measurement plus margins of 6+8 across and 4+2 down. The
// last case, "lrwh", sets no corner pair, so the bubble measures as an empty rectangle.
TEST_F(BubbleTest, SizedByItsTextAndMarginsAndAnchoredByItsCorner) {
  const TavSize text = TavSharedFont::Make(TavTextStyle()).MeasureText(u"3 new replies");
  const int w = text.cx + 6 + 8;
  const int h = text.cy + 4 + 2;
  struct Case {
    const char16_t* code;
    TavRect expected;
  };
  // W and H are ignored; the numbers are absolute corner positions in the dialog.
  const Case cases[] = {
      {u"ltwh", {150, 40, 150 + w, 40 + h}},
      {u"lbwh", {150, 40 - h, 150 + w, 40}},
      {u"rtwh", {150 - w, 40, 150, 40 + h}},
      {u"rbwh", {150 - w, 40 - h, 150, 40}},
      {u"lrwh", {}},
  };
  for (const Case& c : cases) {
    TavBubble bubble;
    bubble.SetWidgetText(u"3 new replies");
    bubble.SetTextMargin(6, 4, 8, 2);
    bubble.SetWidgetLayout(testing::layoutOf(c.code, {150, 40, 1, 1}));
    TavRect out;
    // The parent rectangle is deliberately tiny, because the bubble must ignore it.
    bubble.OnTavMeasureRect(TavRect{0, 0, 10, 10}, out);
    EXPECT_EQ(out, c.expected) << kes::KesString(c.code).UTF8String();
  }
}

TEST_F(BubbleTest, DrawsItsNinePiecesOverTheMeasuredRectangle) {
  auto* bubble = Add(new TavBubble, u"tip", {20, 20, 0, 0});
  bubble->SetWidgetText(u"Hi");
  bubble->SetTextMargin(10, 10, 10, 10);
  ASSERT_EQ(
      tavApplyWidgetProperty(bubble, TavBubble::Kind(), u"BubbleImage",
                             {TavPropertyValue::Of(tavCurrentModule()), TavPropertyValue::Int(101),
                              TavPropertyValue::List({10, 10, 10, 10})}),
      1);
  Show();
  const TavRect r = bubble->GetWidgetRect();
  // Margins of 10 on each side plus any text width make the bubble wider than 20.
  EXPECT_GT(r.Width(), 20);
  const QImage picture = dialog_->RenderPicture();
  // A point inside the top border rows must be painted, and a point just past the right edge must
  // stay transparent.
  EXPECT_GT(picture.pixelColor(r.left + r.Width() / 2, r.top + 3).alpha(), 0);
  EXPECT_EQ(picture.pixelColor(r.right + 2, r.top + 3).alpha(), 0);
}

}  // namespace
}  // namespace tav
