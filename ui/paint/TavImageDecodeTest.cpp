/*
 * Checks tavDecodeImage against bytes that Qt itself encoded. A PNG and a BMP must decode back to
 * the 6 by 4 red image. A truncated PNG, text beginning partly like a PNG, and a null pointer must
 * fail.
 */
#include <QBuffer>
#include <string>

#include <gtest/gtest.h>

#include "TavImageDecode.h"

namespace tav {
namespace {

QByteArray encoded(const char* format) {
  QImage image(6, 4, QImage::Format_ARGB32);
  image.fill(qRgba(200, 40, 40, 255));
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, format);
  return bytes;
}

TEST(ImageDecodeTest, ReadsPngAndOtherFormatsAndRefusesTheRest) {
  const QByteArray png = encoded("PNG");
  const QByteArray bmp = encoded("BMP");
  // Twenty bytes keep the whole 8-byte signature, so the cut PNG reaches the PNG-only reader and
  // must fail there.
  const QByteArray cutPng = png.left(20);  // the signature, then too little
  const std::string garbage = "\x89PNG but not really an image";
  const struct {
    const char* what;
    const void* data;
    size_t size;
    bool decoded;
  } cases[] = {
      {"png", png.constData(), static_cast<size_t>(png.size()), true},
      {"bmp", bmp.constData(), static_cast<size_t>(bmp.size()), true},
      {"cut png", cutPng.constData(), static_cast<size_t>(cutPng.size()), false},
      {"garbage", garbage.data(), garbage.size(), false},
      {"nothing", nullptr, 0, false},
  };
  for (const auto& c : cases) {
    QImage image;
    EXPECT_EQ(tavDecodeImage(image, c.data, c.size), c.decoded) << c.what;
    if (c.decoded) {
      EXPECT_EQ(image.size(), QSize(6, 4)) << c.what;
      // Red 200 at an inner pixel shows the colours came through, not just the size.
      EXPECT_EQ(qRed(image.pixel(2, 2)), 200) << c.what;
    }
  }
}

}  // namespace
}  // namespace tav
