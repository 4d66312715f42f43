// Rendering checks for dialogs: compare what a dialog draws with a reference picture, so that
// tests check what a person would see. Dialogs render on any Qt platform, "offscreen"
// included (no display needed).
//
//   QImage picture = dialog->RenderPicture();
//   TavPictureTolerance tolerance{.maxChannelDelta = 48, .maxDifferingPixels = 40};
//   TavPictureDiff diff = tavCheckPicture(picture, refDir + "/sample.png", tolerance, outDir);
//   EXPECT_TRUE(diff.matches) << diff.message;
//
// With the environment variable TAV_UPDATE_REFERENCES=1 the check writes the picture as the
// new reference instead (look at it before committing it). On a mismatch the rendered
// picture and a difference map (red where pixels differ) are written to |outputDir|.
//
// UI thread only.

#pragma once

#include <QImage>
#include <QString>

#include "TavExport.h"

namespace tav {

struct TavPictureTolerance {
  // The largest difference of one channel (premultiplied A, R, G, B) that still counts as
  // equal; 0 for exact pictures, more for anti-aliased text.
  int maxChannelDelta = 0;
  // How many pixels may differ by more than that.
  int maxDifferingPixels = 0;
};

struct TavPictureDiff {
  bool matches = false;
  int differingPixels = 0;
  int largestDelta = 0;
  QString message;
};

TAV_EXPORT TavPictureDiff tavComparePictures(const QImage& actual,
                                             const QImage& expected,
                                             const TavPictureTolerance& tolerance);
TAV_EXPORT TavPictureDiff tavCheckPicture(const QImage& actual,
                                          const QString& referencePath,
                                          const TavPictureTolerance& tolerance,
                                          const QString& outputDir);
// Writes |picture| as a PNG (folders are made); true on success.
TAV_EXPORT bool tavSavePicture(const QImage& picture, const QString& path);

}  // namespace tav
