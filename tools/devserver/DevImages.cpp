/*
 * Draws the server's pictures into DevPicture RGB buffers and encodes them as PNG or JPEG. The
 * renderers start from blank and paint through setPixel, which drops points outside the picture.
 * The encoders check the buffer's size and return file bytes, or nothing. Both renderers draw all
 * their randomness from a std::mt19937 seeded by the caller, so equal inputs give equal pixels.
 */
#include "DevImages.h"

#include <array>
#include <cstdio>  // jpeglib.h needs FILE and size_t declared first
#include <cstdlib>
#include <random>
#include <string_view>

#include <jpeglib.h>
#include <zlib.h>

namespace devserver {
namespace {

// Rows of the 5 x 7 digits, the top row first, bit 4 the leftmost pixel.
constexpr std::array<std::array<uint8_t, 7>, 10> kDigits = {{
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E},
    {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F},
    {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02},
    {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E},
    {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E},
    {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C},
}};

// Most significant byte first, as PNG lengths, sizes and CRCs need: 60 becomes the bytes 00 00 00
// 3C.
void appendBigEndian(std::string& out, uint32_t value) {
  out += static_cast<char>((value >> 24) & 0xFF);
  out += static_cast<char>((value >> 16) & 0xFF);
  out += static_cast<char>((value >> 8) & 0xFF);
  out += static_cast<char>(value & 0xFF);
}

// A chunk is the data length, four type characters, the data and a CRC-32 over the type and data
// only; typeAt marks where the CRC's input starts inside |out|.
void appendChunk(std::string& out, const char type[5], const std::string& data) {
  appendBigEndian(out, static_cast<uint32_t>(data.size()));
  const size_t typeAt = out.size();
  out.append(type, 4);
  out += data;
  const uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(out.data() + typeAt),
                          static_cast<uInt>(4 + data.size()));
  appendBigEndian(out, static_cast<uint32_t>(crc));
}

// Pixel (x, y) starts at byte (y * width + x) * 3: in a 60-wide picture, (2, 1) starts at byte
// 186.
void setPixel(DevPicture& picture, int x, int y, uint8_t r, uint8_t g, uint8_t b) {
  if (x < 0 || y < 0 || x >= picture.width || y >= picture.height) {
    return;
  }
  const size_t at = (static_cast<size_t>(y) * picture.width + x) * 3;
  picture.rgb[at] = r;
  picture.rgb[at + 1] = g;
  picture.rgb[at + 2] = b;
}

DevPicture blank(int width, int height, uint8_t r, uint8_t g, uint8_t b) {
  DevPicture picture;
  picture.width = width;
  picture.height = height;
  picture.rgb.resize(static_cast<size_t>(width) * height * 3);
  for (size_t i = 0; i < picture.rgb.size(); i += 3) {
    picture.rgb[i] = r;
    picture.rgb[i + 1] = g;
    picture.rgb[i + 2] = b;
  }
  return picture;
}

}  // namespace

std::string encodePng(const DevPicture& picture) {
  // The rgb size must equal width * height * 3 exactly (12 bytes for 2 x 2); anything else, or a
  // side outside 1..4096, gives an empty string.
  if (picture.width <= 0 || picture.height <= 0 || picture.width > 4096 || picture.height > 4096 ||
      picture.rgb.size() != static_cast<size_t>(picture.width) * picture.height * 3) {
    return {};
  }
  const size_t rowBytes = static_cast<size_t>(picture.width) * 3;
  std::string raw;
  raw.reserve((rowBytes + 1) * picture.height);
  // Each row is stored as 1 + width * 3 bytes, and the zero filter byte leaves its RGB bytes as
  // they are.
  for (int y = 0; y < picture.height; ++y) {
    raw += '\0';  // filter type None
    raw.append(reinterpret_cast<const char*>(picture.rgb.data()) + y * rowBytes, rowBytes);
  }
  // compressBound is the largest output compress2 can write; packedSize comes back holding the
  // real length, and the string is trimmed to it.
  uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packedSize, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize,
                reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()),
                Z_BEST_COMPRESSION) != Z_OK) {
    return {};
  }
  packed.resize(packedSize);

  std::string header;
  appendBigEndian(header, static_cast<uint32_t>(picture.width));
  appendBigEndian(header, static_cast<uint32_t>(picture.height));
  header += static_cast<char>(8);  // bit depth
  header += static_cast<char>(2);  // colour type RGB
  header += '\0';                  // compression
  header += '\0';                  // filter method
  header += '\0';                  // no interlace

  std::string png("\x89PNG\r\n\x1a\n", 8);
  appendChunk(png, "IHDR", header);
  appendChunk(png, "IDAT", packed);
  appendChunk(png, "IEND", {});
  return png;
}

// Characters past the fourth are not drawn, and a non-digit leaves its slot empty. Noise, glyph
// positions, glyph colours and the line all come from one generator, so a digit's look also
// depends on the characters drawn before it.
DevPicture renderCaptcha(const std::string& code, uint32_t noiseSeed) {
  constexpr int kWidth = 60;
  constexpr int kHeight = 22;
  constexpr int kScale = 2;
  DevPicture picture = blank(kWidth, kHeight, 0xF4, 0xF1, 0xE8);
  std::mt19937 random(noiseSeed);
  std::uniform_int_distribution<int> colour(0x60, 0xD0);
  for (int dots = 0; dots < 60; ++dots) {
    setPixel(picture, static_cast<int>(random() % kWidth), static_cast<int>(random() % kHeight),
             static_cast<uint8_t>(colour(random)), static_cast<uint8_t>(colour(random)),
             static_cast<uint8_t>(colour(random)));
  }
  const int glyphWidth = 5 * kScale;
  const int advance = glyphWidth + 3;
  // Glyphs are 10 px wide with 3 px between them, centred without a trailing gap: four digits take
  // 4 * 13 - 3 = 49 px, so left = (60 - 49) / 2 = 5.
  const int count = static_cast<int>(std::min<size_t>(code.size(), 4));
  const int left = (kWidth - (count * advance - 3)) / 2;
  for (int i = 0; i < count; ++i) {
    const char c = code[static_cast<size_t>(i)];
    if (c < '0' || c > '9') {
      continue;
    }
    const auto& glyph = kDigits[static_cast<size_t>(c - '0')];
    // Rows start at 4 or 5, so the scaled 14-row glyph ends by row 18 of 22.
    const int top = 4 + static_cast<int>(random() % 2);
    const uint8_t r = static_cast<uint8_t>(random() % 0x50);
    const uint8_t g = static_cast<uint8_t>(random() % 0x50);
    const uint8_t b = static_cast<uint8_t>(0x60 + random() % 0x60);
    for (int row = 0; row < 7; ++row) {
      for (int column = 0; column < 5; ++column) {
        // Column c reads bit 4 - c; each set bit becomes a 2 x 2 block.
        if ((glyph[static_cast<size_t>(row)] >> (4 - column) & 1) == 0) {
          continue;
        }
        for (int dy = 0; dy < kScale; ++dy) {
          for (int dx = 0; dx < kScale; ++dx) {
            setPixel(picture, left + i * advance + column * kScale + dx, top + row * kScale + dy, r,
                     g, b);
          }
        }
      }
    }
  }
  // One strike-through line across the text.
  const int from = static_cast<int>(random() % kHeight);
  // Integer interpolation from row |from| at x = 0 toward |to|: with from 3 and to 18, x = 30
  // lands on row 3 + 15 * 30 / 60 = 10.
  const int to = static_cast<int>(random() % kHeight);
  for (int x = 0; x < kWidth; ++x) {
    setPixel(picture, x, from + (to - from) * x / kWidth, 0x90, 0x60, 0x60);
  }
  return picture;
}

// Each colour channel falls in 0x40..0xCF; after the colour, one bit per cell decides the three
// left columns of each row, and the right two mirror them.
DevPicture renderPortrait(uint32_t seed) {
  constexpr int kSize = 50;
  std::mt19937 random(seed);
  const uint8_t r = static_cast<uint8_t>(0x40 + random() % 0x90);
  const uint8_t g = static_cast<uint8_t>(0x40 + random() % 0x90);
  const uint8_t b = static_cast<uint8_t>(0x40 + random() % 0x90);
  DevPicture picture = blank(kSize, kSize, 0xF0, 0xF0, 0xF0);
  // 5 x 5 cells of 8 px inside a 5 px margin, mirrored around the middle column.
  for (int row = 0; row < 5; ++row) {
    for (int column = 0; column < 3; ++column) {
      if (random() % 2 == 0) {
        continue;
      }
      // Column 2 mirrors onto itself; the cells cover 5..44 on both axes.
      for (int mirror : {column, 4 - column}) {
        for (int y = 0; y < 8; ++y) {
          for (int x = 0; x < 8; ++x) {
            setPixel(picture, 5 + mirror * 8 + x, 5 + row * 8 + y, r, g, b);
          }
        }
      }
    }
  }
  return picture;
}

std::string encodeJpeg(const DevPicture& picture) {
  if (picture.width <= 0 || picture.height <= 0 || picture.width > 4096 || picture.height > 4096 ||
      picture.rgb.size() != static_cast<size_t>(picture.width) * picture.height * 3) {
    return {};
  }
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  // The library's default error exit ends the process; a well-formed picture in memory
  // gives it nothing to complain about.
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = static_cast<JDIMENSION>(picture.width);
  info.image_height = static_cast<JDIMENSION>(picture.height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 90, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    // next_scanline counts the rows written so far, so row y begins at byte y * width * 3;
    // libjpeg's row type is non-const, hence the const_cast.
    JSAMPROW row = const_cast<JSAMPROW>(
        picture.rgb.data() + static_cast<size_t>(info.next_scanline) * picture.width * 3);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  // jpeg_mem_dest allocated |buffer|; its bytes are copied out before it is released with
  // std::free.
  std::string out(reinterpret_cast<const char*>(buffer), size);
  jpeg_destroy_compress(&info);
  std::free(buffer);
  return out;
}

}  // namespace devserver
