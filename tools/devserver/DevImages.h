// The pictures the development server hands out: captcha images as PNG and portraits as
// JPEG (the portrait's file name ends in ".jpg").
//
// The PNG writer is deliberately tiny: 8-bit RGB, one IDAT chunk, no filtering, deflated
// with zlib. Captcha text uses a built-in 5 x 7 digit font; portraits are symmetric
// 5 x 5 block patterns in a colour derived from a seed, so every account gets its own.
// All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace devserver {

// RGB pixels, row by row, three bytes each.
struct DevPicture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;
};

// The PNG file of |picture|; empty when the picture is malformed.
std::string encodePng(const DevPicture& picture);

// Characters that captchas use (digits only, so that no two can be confused in 5 x 7).
constexpr std::string_view kCaptchaAlphabet = "0123456789";

// The baseline JPEG file of |picture| (quality 90); empty when the picture is malformed.
std::string encodeJpeg(const DevPicture& picture);

// A 60 x 22 captcha showing |code| (characters of kCaptchaAlphabet, at most 4) with some
// noise chosen by |noiseSeed|.
DevPicture renderCaptcha(const std::string& code, uint32_t noiseSeed);

// A 50 x 50 portrait whose pattern and colour follow from |seed|.
DevPicture renderPortrait(uint32_t seed);

}  // namespace devserver
