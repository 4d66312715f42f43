/*
 * Makes, reuses and releases the premultiplied ARGB image behind a drawing surface. Create checks
 * the sizes and the device-pixel limit before allocating, and every successful Create leaves the
 * image fully transparent.
 */
#include "TavBitmapDC.h"

#include <QtMath>

namespace tav {

TavBitmapDC::~TavBitmapDC() = default;

int TavBitmapDC::Create(int width, int height) {
  return Create(width, height, 1.0);
}

int TavBitmapDC::Create(int width, int height, qreal devicePixelRatio) {
  // The negated comparison also refuses a NaN ratio.
  if (width <= 0 || height <= 0 || !(devicePixelRatio > 0)) {
    return 0;
  }
  // Computed in floating point so a large width times height cannot overflow int before the limit
  // check.
  const qreal deviceArea = qreal(width) * devicePixelRatio * qreal(height) * devicePixelRatio;
  if (deviceArea > qreal(kMaxDevicePixels)) {
    // Far beyond any screen: a damaged layout, not a picture anyone can see.
    return 0;
  }
  // Fractional sizes round up: 101 logical pixels at ratio 1.5 give 152 device pixels.
  const int deviceWidth = qCeil(width * devicePixelRatio);
  const int deviceHeight = qCeil(height * devicePixelRatio);
  // Same device size and ratio: the existing image is only cleared, keeping its memory.
  if (!image_.isNull() && image_.width() == deviceWidth && image_.height() == deviceHeight &&
      image_.devicePixelRatio() == devicePixelRatio) {
    image_.fill(Qt::transparent);
    return 1;
  }
  image_ = QImage(deviceWidth, deviceHeight, QImage::Format_ARGB32_Premultiplied);
  if (image_.isNull()) {
    // Out of memory: nothing stays half made.
    return 0;
  }
  image_.setDevicePixelRatio(devicePixelRatio);
  image_.fill(Qt::transparent);
  return 1;
}

void TavBitmapDC::Destroy() {
  image_ = QImage();
}

unsigned char* TavBitmapDC::GetBits() {
  return image_.isNull() ? nullptr : image_.bits();
}

}  // namespace tav
