/*
 * Checks DevImages by decoding what it writes. PNG goes through a small reader that verifies the
 * signature, each chunk's CRC and the IHDR format before inflating the pixels, so round trips must
 * match exactly. JPEG goes through libjpeg, where only a small mean error is required since the
 * format is lossy.
 */
#include <cstdio>  // jpeglib.h needs FILE and size_t declared first
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <zlib.h>

#include "DevImages.h"

namespace devserver {
namespace {

// Each char goes through unsigned char so that bytes above 0x7F don't sign-extend into the higher
// bits.
uint32_t bigEndian(const std::string& bytes, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])) << 24 |
         static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 3]));
}

// Reads back a PNG written by encodePng, checking the signature and every chunk's CRC.
DevPicture decode(const std::string& png) {
  DevPicture picture;
  if (png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) {
    ADD_FAILURE() << "no PNG signature";
    return picture;
  }
  std::string packed;
  size_t at = 8;
  // A chunk adds 12 bytes to its data (length, type, CRC), and the CRC covers type and data. A
  // truncated tail ends the loop and then fails the check that |at| stopped exactly at the end.
  while (at + 12 <= png.size()) {
    const uint32_t length = bigEndian(png, at);
    const std::string type = png.substr(at + 4, 4);
    const std::string data = png.substr(at + 8, length);
    const uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(png.data() + at + 4), length + 4);
    EXPECT_EQ(bigEndian(png, at + 8 + length), static_cast<uint32_t>(crc)) << type;
    if (type == "IHDR") {
      picture.width = static_cast<int>(bigEndian(data, 0));
      picture.height = static_cast<int>(bigEndian(data, 4));
      // The five bytes after width and height must be the ones encodePng writes for 8-bit RGB
      // without interlace.
      EXPECT_EQ(data.substr(8), std::string("\x08\x02\x00\x00\x00", 5));
    } else if (type == "IDAT") {
      packed += data;
    }
    at += 12 + length;
  }
  EXPECT_EQ(at, png.size());
  // Each row is a zero filter byte plus width * 3 RGB bytes, copied out without the filter byte.
  const size_t rowBytes = static_cast<size_t>(picture.width) * 3 + 1;
  std::string raw(rowBytes * picture.height, '\0');
  uLongf rawSize = raw.size();
  EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(raw.data()), &rawSize,
                       reinterpret_cast<const Bytef*>(packed.data()), packed.size()),
            Z_OK);
  for (int y = 0; y < picture.height; ++y) {
    EXPECT_EQ(raw[y * rowBytes], '\0') << "filter type of row " << y;
    picture.rgb.insert(picture.rgb.end(), raw.begin() + y * rowBytes + 1,
                       raw.begin() + (y + 1) * rowBytes);
  }
  return picture;
}

TEST(DevImagesTest, PngRoundTrip) {
  // 333 * 3 gives an odd row length; random bytes keep the compressed data from shrinking to
  // almost nothing.
  for (auto [width, height] : {std::pair{1, 1}, {60, 22}, {50, 50}, {333, 7}}) {
    DevPicture picture;
    picture.width = width;
    picture.height = height;
    std::mt19937 random(static_cast<uint32_t>(width * 1000 + height));
    for (int i = 0; i < width * height * 3; ++i) {
      picture.rgb.push_back(static_cast<uint8_t>(random()));
    }
    const DevPicture back = decode(encodePng(picture));
    EXPECT_EQ(back.width, width);
    EXPECT_EQ(back.height, height);
    EXPECT_EQ(back.rgb, picture.rgb);
  }
}

TEST(DevImagesTest, MalformedPicturesGiveNothing) {
  DevPicture wrongSize;
  wrongSize.width = 2;
  wrongSize.height = 2;
  // 11 bytes where 2 x 2 x 3 = 12 are needed; DevPicture{} fails the width check.
  wrongSize.rgb.resize(11);
  EXPECT_EQ(encodePng(wrongSize), "");
  EXPECT_EQ(encodePng(DevPicture{}), "");
}

TEST(DevImagesTest, CaptchaAndPortraitSizesAndVariety) {
  const DevPicture captcha = renderCaptcha("0479", 1);
  EXPECT_EQ(captcha.width, 60);
  EXPECT_EQ(captcha.height, 22);
  // Changing only the last digit must change pixels; a portrait seed must repeat exactly and
  // differ from the next seed.
  EXPECT_NE(renderCaptcha("0479", 1).rgb, renderCaptcha("0478", 1).rgb);
  const DevPicture portrait = renderPortrait(5);
  EXPECT_EQ(portrait.width, 50);
  EXPECT_EQ(portrait.height, 50);
  EXPECT_EQ(renderPortrait(5).rgb, portrait.rgb);
  EXPECT_NE(renderPortrait(6).rgb, portrait.rgb);
}

TEST(DevImagesTest, JpegDecodesToThePortrait) {
  const DevPicture portrait = renderPortrait(7);
  const std::string jpeg = encodeJpeg(portrait);
  ASSERT_FALSE(jpeg.empty());
  jpeg_decompress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size());
  ASSERT_EQ(jpeg_read_header(&info, TRUE), JPEG_HEADER_OK);
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  EXPECT_EQ(info.output_width, 50u);
  EXPECT_EQ(info.output_height, 50u);
  std::vector<uint8_t> rgb(50 * 50 * 3);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = rgb.data() + info.output_scanline * 50 * 3;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  // Lossy, but close: the mean difference stays small.
  long difference = 0;
  for (size_t i = 0; i < rgb.size(); ++i) {
    difference += std::abs(int(rgb[i]) - int(portrait.rgb[i]));
  }
  // The summed absolute error over 50 x 50 x 3 = 7500 values, averaged per value.
  EXPECT_LT(difference / static_cast<long>(rgb.size()), 8);
  EXPECT_EQ(encodeJpeg(DevPicture{}), "");
}

}  // namespace
}  // namespace devserver
