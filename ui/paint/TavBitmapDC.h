// TavBitmapDC: a 32-bit drawing surface with per-pixel alpha, premultiplied (a QImage of
// Format_ARGB32_Premultiplied), the picture a dialog shows as it is. A new or reused surface
// starts fully transparent.
//
// Rows run top to bottom (Qt's order), 4 bytes a pixel, native-endian 0xAARRGGBB words.
//
// UI thread only (any single thread for a surface that no dialog uses).

#pragma once

#include <QImage>

#include "TavExport.h"
#include "TavTypes.h"

namespace tav {

class TAV_EXPORT TavBitmapDC {
 public:
  // Surfaces of more device pixels than this (256 MB of pixels) are refused.
  static constexpr int64_t kMaxDevicePixels = int64_t{1} << 26;

  TavBitmapDC() = default;
  virtual ~TavBitmapDC();
  TavBitmapDC(const TavBitmapDC&) = delete;
  TavBitmapDC& operator=(const TavBitmapDC&) = delete;

  // Sizes of 0 or less, or beyond kMaxDevicePixels, do nothing and return 0. The current size only
  // clears the pixels; another size replaces the surface. Returns 1 when a surface of that size
  // exists.
  int Create(int width, int height);
  // A surface of |width| x |height| logical pixels drawn at |devicePixelRatio| (2: twice as
  // many pixels each way); painters on it keep working in logical pixels.
  int Create(int width, int height, qreal devicePixelRatio);
  void Destroy();

  // The surface itself (null image when none exists).
  QImage* GetImage() { return &image_; }
  const QImage& Image() const { return image_; }
  unsigned char* GetBits();
  TavSize GetDCSize() const { return {image_.width(), image_.height()}; }

 private:
  QImage image_;
};

}  // namespace tav
