/*
 * Exercises resource lookup, the module registry, shared bitmaps, bitmap surfaces and graphics
 * attachment against resources embedded in this test binary and reached through
 * tavCurrentModule(). The bitmap tests load resources 101 to 108, cut them, draw them at ratio 1
 * or 2 and compare device pixels. drawAt is the helper that renders one bitmap onto a fresh
 * surface and returns its pixels.
 */
#include <string>

#include <gtest/gtest.h>

#include "TavBitmapDC.h"
#include "TavGraphics.h"
#include "TavResources.h"
#include "TavSharedBitmap.h"
#include "TavSharedManager.h"

namespace tav {
namespace {

constexpr int kPanel = 101;
constexpr int kGrid = 103;
constexpr int kStates = 105;  // no 2x variant
constexpr int kTwice = 108;   // 1x: grid's blocks; 2x: the same blocks with a one-pixel checker

// |bitmap| drawn over |to| on a |width| x |height| surface at |ratio|; device pixels.
QImage drawAt(const TavSharedBitmap& bitmap,
              const TavRect& to,
              int width,
              int height,
              qreal ratio) {
  // The surface is made at |ratio|, so the result is |width| * ratio by |height| * ratio device
  // pixels; copy() gives an image that does not depend on the surface.
  TavBitmapDC surface;
  EXPECT_EQ(surface.Create(width, height, ratio), 1);
  TavGraphics g;
  EXPECT_EQ(g.Attach(&surface), 1);
  bitmap.DrawOnGraphics(g, to);
  g.Detach();
  return surface.Image().copy();
}

TEST(TavResourcesTest, FindsEmbeddedResourcesByIdAndTypeIgnoringCase) {
  TavResourceData data;
  // Type matching ignores case, so "png" finds the PNG resource; byte 1 is the 'P' of the PNG file
  // signature.
  ASSERT_EQ(tavFindResource(tavCurrentModule(), kPanel, u"png", data), 1);
  ASSERT_GE(data.size, 8u);
  EXPECT_EQ(data.data[1], 'P');
  EXPECT_EQ(tavFindResource(tavCurrentModule(), kPanel, u"XML", data), 0);
  ASSERT_EQ(tavFindResource(tavCurrentModule(), 201, u"XML", data), 1);  // any file, any type
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data.data), 2), "#!");
  // An unknown id and a null module both give 0.
  EXPECT_EQ(tavFindResource(tavCurrentModule(), 999, u"PNG", data), 0);
  EXPECT_EQ(tavFindResource(nullptr, kPanel, u"PNG", data), 0);
}

TEST(TavResourcesTest, ModuleRegistryInsertsReplacesAndAnswersNullForUnknownNames) {
  EXPECT_EQ(tavFindModuleHandle(u"KesmNobody"), nullptr);
  // Adding the same name again replaces the handle, and the null handle is stored as given, so the
  // lookup then answers null.
  tavAddModuleHandle(u"KesmSample", tavCurrentModule());
  EXPECT_EQ(tavFindModuleHandle(u"KesmSample"), tavCurrentModule());
  EXPECT_EQ(tavFindModuleHandle(u"kesmsample"), nullptr);  // names are case-sensitive
  tavAddModuleHandle(u"KesmSample", nullptr);
  EXPECT_EQ(tavFindModuleHandle(u"KesmSample"), nullptr);
}

TEST(TavSharedBitmapTest, SameResourceLoadedTwiceSharesOneImageAndItsCutsShareIt) {
  TavSharedBitmap a;
  TavSharedBitmap b;
  ASSERT_EQ(a.LoadFrom(tavCurrentModule(), kPanel, u"PNG"), 1);
  ASSERT_EQ(b.LoadFrom(tavCurrentModule(), kPanel, u"PNG"), 1);
  // Both loads go through the image cache and get one decoded image, and each of the nine cuts
  // points at that same image.
  EXPECT_EQ(a.SharedImage(), b.SharedImage());
  EXPECT_EQ(a.GetValidSize(), (TavSize{24, 24}));
  const auto pieces = a.CutNinePieces(10, 10, 10, 10);
  for (const TavSharedBitmap& piece : pieces) {
    EXPECT_EQ(piece.SharedImage(), a.SharedImage());
  }
}

TEST(TavSharedBitmapTest, MissingResourceGivesAnEmptyBitmapThatDrawsNothing) {
  TavSharedBitmap missing;
  // A failed load leaves the bitmap empty, and drawing it leaves the fresh surface at 0.
  EXPECT_EQ(missing.LoadFrom(tavCurrentModule(), 4242, u"PNG"), 0);
  EXPECT_EQ(missing.IsBitmapValid(), 0);
  TavBitmapDC surface;
  ASSERT_EQ(surface.Create(8, 8), 1);
  TavGraphics g;
  ASSERT_EQ(g.Attach(&surface), 1);
  missing.DrawOnGraphics(g, {0, 0, 8, 8});
  g.Detach();
  EXPECT_EQ(surface.Image().pixel(3, 3), 0u);
}

// The grid image is 9 x 9 made of 3 x 3 blocks; the block at column c, row r has the colour
// (40 (c + 1), 40 (r + 1), 200).
TEST(TavSharedBitmapTest, NinePieceCutGivesTheListedRectangles) {
  TavSharedBitmap grid;
  ASSERT_EQ(grid.LoadFrom(tavCurrentModule(), kGrid, u"PNG"), 1);
  const int l = 3, t = 3, r = 3, b = 3, w = 9, h = 9;
  // Piece i lies on block column i % 3 and row i / 3, so its top-left pixel has red 40 (i % 3 + 1)
  // and green 40 (i / 3 + 1). For example, piece 5 is {6, 3, 9, 5} with red 120 and green 80.
  const TavRect expected[9] = {
      {0, 0, l, t},     {l, 0, l + 2, t},     {w - r, 0, w, t},
      {0, t, l, t + 2}, {l, t, l + 2, t + 2}, {w - r, t, w, t + 2},
      {0, h - b, l, h}, {l, h - b, l + 2, h}, {w - r, h - b, w, h},
  };
  const auto pieces = grid.CutNinePieces(l, t, r, b);
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(pieces[i].GetValidRect(), expected[i]) << "piece " << i;
    const TavRect v = pieces[i].GetValidRect();
    const QRgb colour = pieces[i].SharedImage()->pixel(v.left, v.top);
    EXPECT_EQ(qRed(colour), 40 * (i % 3 + 1)) << "piece " << i;
    EXPECT_EQ(qGreen(colour), 40 * (i / 3 + 1)) << "piece " << i;
  }
}

TEST(TavSharedBitmapTest, CutWithZeroLeftBorderGivesEmptyLeftPieces) {
  TavSharedBitmap grid;
  ASSERT_EQ(grid.LoadFrom(tavCurrentModule(), kGrid, u"PNG"), 1);
  // With a left border of 0, piece 0 is {0, 0, 0, 3} and pieces 3 and 6 are likewise zero wide, so
  // drawing piece 0 leaves the surface clear.
  const auto pieces = grid.CutNinePieces(0, 3, 3, 3);
  for (int i : {0, 3, 6}) {
    EXPECT_EQ(pieces[i].GetValidWidth(), 0) << "piece " << i;
  }
  TavBitmapDC surface;
  ASSERT_EQ(surface.Create(4, 4), 1);
  TavGraphics g;
  ASSERT_EQ(g.Attach(&surface), 1);
  pieces[0].DrawOnGraphics(g, {0, 0, 4, 4});
  g.Detach();
  EXPECT_EQ(surface.Image().pixel(1, 1), 0u);
}

TEST(TavSharedBitmapTest, PartsAreClippedToTheSourceAndRelativeToItsValidRectangle) {
  TavSharedBitmap grid;
  ASSERT_EQ(grid.LoadFrom(tavCurrentModule(), kGrid, u"PNG"), 1);
  TavSharedBitmap middle;
  grid.CutPartial({3, 3, 6, 6}, &middle);
  TavSharedBitmap inner;
  // Part {1, 1, 50, 50} of the middle cut {3, 3, 6, 6} is offset to {4, 4, 51, 51} and clipped to
  // {4, 4, 6, 6}, which is still in grid pixels.
  inner.FromPartialOf(&middle, {1, 1, 50, 50});
  EXPECT_EQ(inner.GetValidRect(), (TavRect{4, 4, 6, 6}));
  EXPECT_EQ(inner.SharedImage(), grid.SharedImage());
}

TEST(TavSharedBitmapTest, DrawStretchesTheValidRectangleOverTheDestination) {
  TavSharedBitmap grid;
  ASSERT_EQ(grid.LoadFrom(tavCurrentModule(), kGrid, u"PNG"), 1);
  TavSharedBitmap block;
  grid.CutPartial({6, 0, 9, 3}, &block);  // column 2, row 0
  TavBitmapDC surface;
  ASSERT_EQ(surface.Create(20, 20), 1);
  TavGraphics g;
  ASSERT_EQ(g.Attach(&surface), 1);
  // The 3 x 3 block stretched over {5, 5, 15, 15} fills pixels 5 through 14; pixels 4 and 15 lie
  // outside the exclusive edges and stay clear.
  block.DrawOnGraphics(g, {5, 5, 15, 15});
  g.Detach();
  EXPECT_EQ(surface.Image().pixel(5, 5), qRgba(120, 40, 200, 255));
  EXPECT_EQ(surface.Image().pixel(14, 14), qRgba(120, 40, 200, 255));
  EXPECT_EQ(surface.Image().pixel(4, 4), 0u);
  EXPECT_EQ(surface.Image().pixel(15, 15), 0u);
}

TEST(TavSharedBitmapTest, ResourceWithA2xVariantDrawsItPixelForPixelAtRatio2AndThe1xAtRatio1) {
  TavSharedBitmap whole;
  ASSERT_EQ(whole.LoadFrom(tavCurrentModule(), kTwice, u"PNG"), 1);
  const QImage one = *whole.SharedImage();
  // The variant is loaded here only for comparison; 18 x 18 is twice the 9 x 9 1x image.
  const auto twice = TavSharedManager::LoadDoubleImage(tavCurrentModule(), kTwice);
  ASSERT_TRUE(twice);
  ASSERT_EQ(twice->size(), QSize(18, 18));
  struct Case {
    TavRect cut;  // in 1x pixels, as scripts give state rectangles
    int ratio;
  };
  // The whole image and one state-like slice (a cut of a cut) at both ratios.
  for (const Case& c : {Case{{0, 0, 9, 9}, 1}, Case{{0, 0, 9, 9}, 2}, Case{{3, 0, 6, 6}, 1},
                        Case{{3, 0, 6, 6}, 2}}) {
    TavSharedBitmap part;
    // A cut of a cut keeps the Origin, so at ratio 2 the second cut still finds the variant.
    part.FromPartialOf(&whole, c.cut);
    TavSharedBitmap cutAgain;
    part.CutPartial({0, 0, c.cut.Width(), c.cut.Height()}, &cutAgain);
    const int w = c.cut.Width();
    const int h = c.cut.Height();
    const QImage picture = drawAt(cutAgain, {0, 0, w, h}, w, h, c.ratio);
    ASSERT_EQ(picture.size(), QSize(w * c.ratio, h * c.ratio));
    const QImage& source = c.ratio == 2 ? *twice : one;
    for (int y = 0; y < picture.height(); ++y) {
      for (int x = 0; x < picture.width(); ++x) {
        // Device pixel (x, y) must equal source pixel (left * ratio + x, top * ratio + y). For cut
        // {3, 0, 6, 6} at ratio 2, picture (0, 0) is variant pixel (6, 0). Exact equality at ratio
        // 2 shows that no smoothing took place.
        ASSERT_EQ(picture.pixel(x, y),
                  source.pixel(c.cut.left * c.ratio + x, c.cut.top * c.ratio + y))
            << "ratio " << c.ratio << " cut left " << c.cut.left << " at " << x << ", " << y;
      }
    }
  }
}

TEST(TavSharedBitmapTest, WithoutA2xVariantThe1xImageIsScaledUpSmoothly) {
  // A second lookup of the missing variant adds nothing to the image cache.
  EXPECT_EQ(TavSharedManager::LoadDoubleImage(tavCurrentModule(), kStates), nullptr);
  const size_t cached = TavSharedManager::CachedImageCount();
  EXPECT_EQ(TavSharedManager::LoadDoubleImage(tavCurrentModule(), kStates), nullptr);
  EXPECT_EQ(TavSharedManager::CachedImageCount(), cached);
  TavSharedBitmap strip;
  ASSERT_EQ(strip.LoadFrom(tavCurrentModule(), kStates, u"PNG"), 1);
  TavSharedBitmap hover;
  strip.CutPartial({50, 0, 100, 20}, &hover);  // 1x pixels: a dark border, then (120, 170, 250)
  // At ratio 2 the 50 x 20 cut becomes 100 x 40 device pixels scaled from the 1x image, and pixel
  // (50, 20) lies inside the face.
  const QImage picture = drawAt(hover, {0, 0, 50, 20}, 50, 20, 2);
  ASSERT_EQ(picture.size(), QSize(100, 40));
  EXPECT_EQ(picture.pixel(50, 20), qRgba(120, 170, 250, 255));
  // Across the border the scaled picture blends the border into the face.
  const int edge = qRed(picture.pixel(0, 20));
  const int blend = qRed(picture.pixel(1, 20));
  const int face = qRed(picture.pixel(3, 20));
  // Red rising from the edge through the blend to the face shows interpolation rather than pixel
  // doubling.
  EXPECT_LT(edge, blend);
  EXPECT_LT(blend, face);
}

TEST(TavSharedBitmapTest, PixelsFromMemoryAreStraightAlphaAndCopied) {
  // The pixels are read as 32-bit ARGB values in straight alpha, so 0x80FF0000 is half-transparent
  // red.
  uint32_t pixels[2] = {0x80FF0000u, 0xFF00FF00u};
  TavSharedBitmap bitmap;
  ASSERT_EQ(bitmap.LoadFrom(2, 1, reinterpret_cast<const unsigned char*>(pixels)), 1);
  // Clearing the caller's buffer after the load must leave the bitmap unchanged, because the image
  // was copied on conversion.
  pixels[0] = 0;
  EXPECT_EQ(bitmap.SharedImage()->format(), QImage::Format_ARGB32_Premultiplied);
  EXPECT_EQ(qAlpha(bitmap.SharedImage()->pixel(0, 0)), 0x80);
  // pixelColor gives straight values, so red reads 255 even though premultiplication stored it at
  // about 128.
  EXPECT_EQ(bitmap.SharedImage()->pixelColor(0, 0).red(), 255);
  EXPECT_EQ(bitmap.LoadFrom(0, 1, reinterpret_cast<const unsigned char*>(pixels)), 0);
}

TEST(TavBitmapDCTest, SameSizeClearsWithoutReallocating) {
  TavBitmapDC surface;
  // A zero width fails and leaves no buffer.
  EXPECT_EQ(surface.Create(0, 5), 0);
  EXPECT_EQ(surface.GetBits(), nullptr);
  ASSERT_EQ(surface.Create(6, 4), 1);
  EXPECT_EQ(surface.Image().format(), QImage::Format_ARGB32_Premultiplied);
  unsigned char* bits = surface.GetBits();
  {
    TavGraphics g;
    ASSERT_EQ(g.Attach(&surface), 1);
    g.TestDraw({0, 0, 6, 4});
  }
  EXPECT_EQ(qAlpha(surface.Image().pixel(2, 2)), 0xEE);
  // Creating again at the same size keeps the same buffer but clears it; a different size is taken
  // as given.
  ASSERT_EQ(surface.Create(6, 4), 1);
  EXPECT_EQ(surface.GetBits(), bits);
  EXPECT_EQ(surface.Image().pixel(2, 2), 0u);
  ASSERT_EQ(surface.Create(7, 4), 1);
  EXPECT_EQ(surface.GetDCSize(), (TavSize{7, 4}));
}

TEST(TavGraphicsTest, OwnSurfaceIsMadeAndReleased) {
  TavGraphics g;
  ASSERT_EQ(g.Create(3, 3), 1);
  ASSERT_NE(g.GetBitmapDC(), nullptr);
  EXPECT_EQ(g.GetNativeBitmapHandle()->size(), QSize(3, 3));
  // After Destroy the graphics has no painter, and attaching a null surface fails with 0.
  g.Destroy();
  EXPECT_EQ(g.GetNativeDC(), nullptr);
  EXPECT_EQ(g.Attach(nullptr), 0);
}

}  // namespace
}  // namespace tav
