// Decoding of image bytes for the toolkit and the programs built on it.

#pragma once

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>
#include <climits>
#include <cstddef>
#include <cstring>

namespace tav {

// Decodes |size| bytes at |data| into |image|; false when they are not an image Qt reads.
// PNG, the format of every picture the product ships, is named to Qt up front: without a
// format Qt loads each of its image plug-ins (and their libraries) to ask whether it can
// read the bytes, which costs every start several milliseconds.
inline bool tavDecodeImage(QImage& image, const void* data, size_t size) {
  static constexpr unsigned char kPngSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (data == nullptr || size > static_cast<size_t>(INT_MAX)) {
    return false;
  }
  if (size < sizeof kPngSignature || std::memcmp(data, kPngSignature, sizeof kPngSignature) != 0) {
    return image.loadFromData(static_cast<const uchar*>(data), static_cast<int>(size));
  }
  QByteArray bytes =
      QByteArray::fromRawData(static_cast<const char*>(data), static_cast<int>(size));
  QBuffer buffer(&bytes);
  QImageReader reader(&buffer, "png");
  reader.setAutoDetectImageFormat(false);
  return reader.read(&image);
}

}  // namespace tav
