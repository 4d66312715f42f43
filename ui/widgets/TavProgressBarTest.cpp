#include <gtest/gtest.h>

#include "TavInputFixture.h"
#include "TavProgressBar.h"

namespace tav {
namespace {

class ProgressBarTest : public testing::InputFixture {};

TEST_F(ProgressBarTest, TheBarCoversTheLeftShareOnlyForPositionsUpTo100) {
  auto* bar = Add(new TavProgressBar, u"download", {0, 0, 100, 10});
  // Background: the light panel; bar: the blue grid.
  bar->SetProgressBarImages(TavPorgressImageFromSingleResource{tavCurrentModule(), 104, 103});
  Show();
  struct Case {
    int position;
    int barEnd;  // columns before it show the bar
  };
  for (const Case c : {Case{0, 0}, Case{40, 40}, Case{100, 100}, Case{101, 0}, Case{-5, 0}}) {
    bar->SetPogressPos(c.position);
    const QImage picture = dialog_->RenderPicture();
    for (int x : {1, 38, 42, 98}) {
      const bool onBar = x < c.barEnd;
      EXPECT_EQ(picture.pixelColor(x, 5).blue() == 200, onBar) << c.position << " at " << x;
    }
  }
}

}  // namespace
}  // namespace tav
