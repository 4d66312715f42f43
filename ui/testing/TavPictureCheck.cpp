/*
 * Saves pictures as PNG and compares two pictures pixel by pixel in premultiplied ARGB. Each pixel
 * scores its largest single-channel difference, and a pixel counts as differing when that score is
 * above the tolerance. tavCheckPicture either writes the picture as the new reference, when
 * TAV_UPDATE_REFERENCES is exactly "1", or compares it with the reference. On a mismatch it writes
 * the rendered picture and, for equal sizes, a difference map.
 */
#include "TavPictureCheck.h"

#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace tav {

namespace {

// The largest absolute difference over the four channels. (255,10,20,30) against (255,12,50,30)
// scores 30.
int channelDelta(QRgb a, QRgb b) {
  return std::max({std::abs(qAlpha(a) - qAlpha(b)), std::abs(qRed(a) - qRed(b)),
                   std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b))});
}

}  // namespace

bool tavSavePicture(const QImage& picture, const QString& path) {
  const QFileInfo info(path);
  // The folder is made even when the picture is null and nothing gets saved.
  QDir().mkpath(info.absolutePath());
  return !picture.isNull() && picture.save(path, "PNG");
}

TavPictureDiff tavComparePictures(const QImage& actual,
                                  const QImage& expected,
                                  const TavPictureTolerance& tolerance) {
  TavPictureDiff diff;
  // A missing picture or a size mismatch returns no match with zero counts and only a message.
  if (actual.isNull() || expected.isNull()) {
    diff.message = QStringLiteral("a picture is missing");
    return diff;
  }
  if (actual.size() != expected.size()) {
    diff.message = QStringLiteral("size %1x%2, expected %3x%4")
                       .arg(actual.width())
                       .arg(actual.height())
                       .arg(expected.width())
                       .arg(expected.height());
    return diff;
  }
  // Both pictures are converted so that pictures stored in different formats compare channel for
  // channel.
  const QImage a = actual.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  const QImage e = expected.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  for (int y = 0; y < a.height(); ++y) {
    const auto* ra = reinterpret_cast<const QRgb*>(a.constScanLine(y));
    const auto* re = reinterpret_cast<const QRgb*>(e.constScanLine(y));
    for (int x = 0; x < a.width(); ++x) {
      const int delta = channelDelta(ra[x], re[x]);
      diff.largestDelta = std::max(diff.largestDelta, delta);
      if (delta > tolerance.maxChannelDelta) {
        ++diff.differingPixels;
      }
    }
  }
  // A match allows up to maxDifferingPixels differing pixels. The message is filled in on a match
  // too.
  diff.matches = diff.differingPixels <= tolerance.maxDifferingPixels;
  diff.message = QStringLiteral("%1 pixels differ by more than %2 (allowed %3); largest delta %4")
                     .arg(diff.differingPixels)
                     .arg(tolerance.maxChannelDelta)
                     .arg(tolerance.maxDifferingPixels)
                     .arg(diff.largestDelta);
  return diff;
}

TavPictureDiff tavCheckPicture(const QImage& actual,
                               const QString& referencePath,
                               const TavPictureTolerance& tolerance,
                               const QString& outputDir) {
  const char* update = std::getenv("TAV_UPDATE_REFERENCES");
  // In update mode no comparison happens; matches reports only whether the save worked.
  if (update != nullptr && std::strcmp(update, "1") == 0) {
    TavPictureDiff written;
    written.matches = tavSavePicture(actual, referencePath);
    written.message = QStringLiteral("reference written: ") + referencePath;
    return written;
  }
  const QImage expected(referencePath);
  TavPictureDiff diff = tavComparePictures(actual, expected, tolerance);
  if (!diff.matches && !outputDir.isEmpty()) {
    const QString stem = QFileInfo(referencePath).completeBaseName();
    const QString actualPath =
        outputDir + QStringLiteral("/") + stem + QStringLiteral("-actual.png");
    tavSavePicture(actual, actualPath);
    // A difference map needs equal sizes. A missing reference or a size mismatch writes only the
    // rendered picture.
    if (!expected.isNull() && expected.size() == actual.size()) {
      QImage map(actual.size(), QImage::Format_ARGB32);
      const QImage a = actual.convertToFormat(QImage::Format_ARGB32_Premultiplied);
      const QImage e = expected.convertToFormat(QImage::Format_ARGB32_Premultiplied);
      for (int y = 0; y < map.height(); ++y) {
        for (int x = 0; x < map.width(); ++x) {
          const int delta = channelDelta(a.pixel(x, y), e.pixel(x, y));
          // Pixels beyond the tolerance are red; the others are grey at their delta, so black
          // means identical.
          map.setPixel(
              x, y,
              delta > tolerance.maxChannelDelta ? qRgb(255, 0, 0) : qRgb(delta, delta, delta));
        }
      }
      tavSavePicture(map, outputDir + QStringLiteral("/") + stem + QStringLiteral("-diff.png"));
    }
    // The message names the rendered file even when saving it failed.
    diff.message += QStringLiteral("; rendered picture in ") + actualPath;
  }
  return diff;
}

}  // namespace tav
