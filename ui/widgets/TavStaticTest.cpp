/*
 * Renders a wrapping TavStatic without and then with a 10-pixel line spacing, collects the rows
 * holding any non-transparent pixel, and checks that the spacing pushes the last ink row more than
 * 10 pixels further down.
 */
#include <gtest/gtest.h>

#include "TavInputFixture.h"
#include "TavStatic.h"

namespace tav {
namespace {

class StaticTest : public testing::InputFixture {};

TEST_F(StaticTest, LinesKeepTheirSpacingWhenTheTextWraps) {
  auto* text = Add(new TavStatic, u"notice", {0, 0, 100, 120});
  text->SetWidgetTextColorRGB(0, 0, 0);
  text->ChangeStaticText(u"one two three four five six seven eight nine ten");
  Show();
  const auto inkRows = [&] {
    const QImage picture = dialog_->RenderPicture();
    std::vector<int> rows;
    for (int y = 0; y < 120; ++y) {
      for (int x = 0; x < 100; ++x) {
        if (picture.pixelColor(x, y).alpha() > 0) {
          rows.push_back(y);
          break;
        }
      }
    }
    return rows;
  };
  const std::vector<int> plain = inkRows();
  text->SetLineSpacing(10);
  // The background is set too, so the check on pixel 99,119 shows that the spaced path leaves it
  // unpainted.
  text->SetBackgroundColor(255, 255, 255);
  const std::vector<int> spaced = inkRows();
  ASSERT_FALSE(plain.empty());
  // The spaced text reaches further down; no background is painted with a spacing.
  EXPECT_GT(spaced.back(), plain.back() + 10);
  EXPECT_EQ(dialog_->RenderPicture().pixelColor(99, 119).alpha(), 0);
}

}  // namespace
}  // namespace tav
