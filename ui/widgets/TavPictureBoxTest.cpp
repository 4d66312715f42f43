/*
 * Exercises TavPictureBox through the input fixture. pngOf encodes a 4×4 PNG of one colour in
 * memory for AppendPicture, and the tests check indexes, counts, rendered pixel colours, the
 * cursor shape and the commands sent.
 */
#include <QBuffer>
#include <QImage>

#include <gtest/gtest.h>

#include "TavInputFixture.h"
#include "TavPictureBox.h"

namespace tav {
namespace {

kes::KesBuffer pngOf(QColor colour) {
  QImage image(4, 4, QImage::Format_ARGB32);
  image.fill(colour);
  QByteArray bytes;
  QBuffer out(&bytes);
  out.open(QIODevice::WriteOnly);
  image.save(&out, "PNG");
  return kes::KesBuffer(bytes.constData(), static_cast<unsigned>(bytes.size()));
}

class PictureBoxTest : public testing::InputFixture {};

TEST_F(PictureBoxTest, AppendedPicturesAreShownByIndexAndBadIndexesAreIgnored) {
  auto* box = Add(new TavPictureBox, u"portrait", {10, 10, 40, 40});
  EXPECT_EQ(box->CurrentPictureIndex(), -1);
  EXPECT_EQ(box->AppendPicture(pngOf(Qt::red)), 0);
  EXPECT_EQ(box->AppendPicture(pngOf(Qt::blue)), 1);
  EXPECT_EQ(box->AppendPicture(kes::KesBuffer("not a png", 9)), -1);
  EXPECT_EQ(box->CountOfPictures(), 2);
  EXPECT_EQ(box->CurrentPictureIndex(), -1);  // appending does not show
  Show();
  // Picture 1 is shown first so the loop can check that each bad index leaves it shown.
  box->ChangePictureIndex(1);
  for (int bad : {-1, 2, 1000}) {
    box->ChangePictureIndex(bad);
    EXPECT_EQ(box->CurrentPictureIndex(), 1) << bad;
  }
  // Pixel 30,30 lies inside the box at 10..40, so it shows the blue picture.
  EXPECT_EQ(dialog_->RenderPicture().pixelColor(30, 30), QColor(Qt::blue));
  box->ClearPictures();  // the shown picture stays, but is no longer in the list
  EXPECT_EQ(box->CountOfPictures(), 0);
  EXPECT_EQ(box->CurrentPictureIndex(), -1);
  EXPECT_EQ(dialog_->RenderPicture().pixelColor(30, 30), QColor(Qt::blue));
}

TEST_F(PictureBoxTest, SlicesByCountClickAndHandCursor) {
  auto* box = Add(new TavPictureBox, u"badge", {10, 10, 40, 40});
  // The SingleResource property cuts resource 105 into five equal slices and shows slice 0, as the
  // next two checks confirm.
  ASSERT_EQ(tavApplyWidgetProperty(box, TavPictureBox::Kind(), u"SingleResource",
                                   {TavPropertyValue::Of(tavCurrentModule()),
                                    TavPropertyValue::Int(105), TavPropertyValue::Int(5)}),
            1);
  EXPECT_EQ(box->CountOfPictures(), 5);
  EXPECT_EQ(box->CurrentPictureIndex(), 0);
  Show();
  // Before SetHandCursor the arrow cursor must stay, since the hand is off by default.
  Mouse(QEvent::MouseMove, {20, 20}, Qt::NoButton);
  EXPECT_EQ(window_->cursor().shape(), Qt::ArrowCursor);
  box->SetHandCursor(1);
  Click({21, 20});
  EXPECT_EQ(window_->cursor().shape(), Qt::PointingHandCursor);
  // The command arrives prefixed with the widget name given to Add.
  EXPECT_EQ(dialog_->commands, (std::vector<std::u16string>{u"badge:Click"}));
}

}  // namespace
}  // namespace tav
