#include "TavBitmapDC.h"

namespace tav {

TavBitmapDC::~TavBitmapDC() = default;

int TavBitmapDC::Create(int width, int height) {
  if (width <= 0 || height <= 0) {
    return 0;
  }
  if (!image_.isNull() && image_.width() == width && image_.height() == height) {
    image_.fill(Qt::transparent);
    return 1;
  }
  image_ = QImage(width, height, QImage::Format_ARGB32_Premultiplied);
  if (image_.isNull()) {
    // Out of memory: nothing stays half made.
    return 0;
  }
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
