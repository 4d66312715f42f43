/*
 * Checks family fallback, style defaults, cache sharing and the width correction of TavSharedFont,
 * plus the add, replace and find behaviour of TavResourceMap. drawText renders a style through
 * DrawOnGraphics on a 160 x 30 surface owned by the graphics, and copies the pixels out before
 * Destroy releases that surface.
 */
#include <gtest/gtest.h>

#include "TavResourceMap.h"
#include "TavSharedFont.h"
#include "TavSharedManager.h"

namespace tav {
namespace {

QImage drawText(const TavTextStyle& style, const kes::KesString& text) {
  TavGraphics g;
  EXPECT_EQ(g.Create(160, 30), 1);
  TavSharedFont::Make(style).DrawOnGraphics(g, {0, 0, 160, 30}, text);
  QImage picture = *g.GetNativeBitmapHandle();
  g.Destroy();
  return picture;
}

TEST(TavSharedFontTest, DefaultFamilyIsTheInstalledCjkFamily) {
  const kes::KesString& family = TavSharedManager::DefaultFontFamily();
  EXPECT_FALSE(family.IsEmpty());
  // The family is compared only where it is installed, so the test still passes on machines
  // without it.
  if (TavSharedManager::IsFamilyInstalled(u"Noto Sans CJK SC")) {
    EXPECT_EQ(family.Compare(u"Noto Sans CJK SC"), 0);
  }
}

TEST(TavSharedFontTest, UnknownFamilyDrawsWithTheDefault) {
  TavTextStyle unknown;
  unknown.fontFamily = u"No Such Family 9";
  unknown.fontSize = 14u;
  TavTextStyle standard;
  standard.fontSize = 14u;
  const TavSharedFont font = TavSharedFont::Make(unknown);
  EXPECT_EQ(font.Family().Compare(TavSharedManager::DefaultFontFamily()), 0);
  const QImage a = drawText(unknown, u"Quillon 你好");
  const QImage b = drawText(standard, u"Quillon 你好");
  // Identical pictures show the unknown family drew with the default one; the comparison with a
  // blank image rules out both drawing nothing.
  EXPECT_EQ(a, b);
  EXPECT_NE(a, QImage(a.size(), a.format()));  // something was drawn
}

TEST(TavSharedFontTest, UnsetPartsDefaultToTwelvePixelsRegularAndNearOpaqueBlack) {
  const TavSharedFont font = TavSharedFont::Make(TavTextStyle());
  EXPECT_EQ(font.Size(), 12u);
  EXPECT_EQ(font.Font()->pixelSize(), 12);
  EXPECT_FALSE(font.Font()->bold());
  EXPECT_EQ(font.Color().rgba(), 0xFE000000u);
}

TEST(TavSharedFontTest, FontsAndColoursComeFromTheCaches) {
  TavTextStyle style;
  style.fontSize = 15u;
  style.fontStyle =
      static_cast<unsigned int>(TavTextStyle::FontStyleBold | TavTextStyle::FontStyleItalic);
  style.textColor = 0xFF112233u;
  const TavSharedFont a = TavSharedFont::Make(style);
  const TavSharedFont b = TavSharedFont::Make(style);
  // Equal pointers show the second Make got the cached font rather than a new one.
  EXPECT_EQ(a.Font(), b.Font());
  EXPECT_TRUE(a.Font()->bold());
  EXPECT_TRUE(a.Font()->italic());
  EXPECT_EQ(TavSharedManager::GetColor(0xFF112233u), TavSharedManager::GetColor(0xFF112233u));
}

TEST(TavSharedFontTest, MeasuringTheDefaultFamilyAddsTheWidthCorrection) {
  TavTextStyle style;
  style.fontSize = 12u;
  const TavSharedFont font = TavSharedFont::Make(style);
  const kes::KesString text(u"abcdefghij");
  const QFontMetrics metrics(*font.Font());
  const TavSize size = font.MeasureText(text);
  // The correction is 10 / 2 + 12 / 3 = 9 pixels on top of Qt's advance, while the height stays as
  // the font metrics give it.
  EXPECT_EQ(size.cx, metrics.horizontalAdvance(QStringLiteral("abcdefghij")) + 10 / 2 + 12 / 3);
  EXPECT_EQ(size.cy, metrics.height());
  EXPECT_EQ(font.MeasureText(u"").cx, 12 / 3);
}

TEST(TavResourceMapTest, AddsReplacesAndFindsByExactName) {
  TavResourceMap map;
  TavResourceEntry entry;
  EXPECT_EQ(map.FindEntry(u"logo", entry), 0);
  map.AddEntry(u"logo", tavCurrentModule(), 101);
  // The second add replaces the first. Lookup is case-sensitive, so "Logo" finds nothing.
  map.AddEntry(u"logo", tavCurrentModule(), 102);
  ASSERT_EQ(map.FindEntry(u"logo", entry), 1);
  EXPECT_EQ(entry.id, 102);
  EXPECT_EQ(entry.module, tavCurrentModule());
  EXPECT_EQ(map.FindEntry(u"Logo", entry), 0);
}

}  // namespace
}  // namespace tav
