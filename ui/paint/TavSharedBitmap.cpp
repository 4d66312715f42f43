/*
 * Keeps decoded images shared between bitmaps. Every load builds an immutable Record holding a
 * shared image, a valid rectangle in that image's pixels and, for "PNG" resources, an Origin
 * naming the resource. Cuts only make new Records over the same image and Origin, so no pixels are
 * copied and the 2x variant is looked up at most once per Origin. Drawing turns a part relative to
 * the valid rectangle into clipped image pixels, then picks the 1x image or the doubled variant
 * from the painter's device pixel ratio.
 */
#include "TavSharedBitmap.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "KesLogger.h"
#include "TavModule.h"
#include "TavSharedManager.h"

namespace tav {

// Clears the record first so every failing path leaves the bitmap empty; the image comes from
// TavSharedManager's cache.
int TavSharedBitmap::LoadFrom(TavModuleHandle module, int resourceId, const char16_t* type) {
  TAV_DCHECK_UI_THREAD();
  record_.reset();
  auto image = TavSharedManager::LoadImage(module, resourceId, type);
  if (!image) {
    return 0;
  }
  std::shared_ptr<Origin> origin;
  // The comparison is exact and case-sensitive, so a resource asked for as "png" still loads but
  // gets no Origin and never draws a 2x variant.
  if (type != nullptr && std::u16string_view(type) == u"PNG") {
    origin = std::make_shared<Origin>();
    origin->module = module;
    origin->resourceId = resourceId;
  }
  record_ = std::make_shared<const Record>(
      Record{image, {0, 0, image->width(), image->height()}, std::move(origin)});
  return 1;
}

int TavSharedBitmap::LoadFrom(int width, int height, const unsigned char* bits) {
  record_.reset();
  // The stride is width * 4 in an int.
  if (width <= 0 || height <= 0 || bits == nullptr || width > INT32_MAX / 4) {
    return 0;
  }
  // The QImage wraps |bits| without copying; the LoadFrom(const QImage&) call makes the
  // premultiplied copy, so |bits| need only live through this call.
  const QImage straight(bits, width, height, width * 4, QImage::Format_ARGB32);
  return LoadFrom(straight);
}

int TavSharedBitmap::LoadFrom(const QImage& image) {
  TAV_DCHECK_UI_THREAD();
  record_.reset();
  if (image.isNull()) {
    return 0;
  }
  // convertToFormat copies, so the caller's pixel buffer may go away afterwards.
  auto shared = std::make_shared<const QImage>(
      image.format() == QImage::Format_ARGB32_Premultiplied
          ? image.copy()
          : image.convertToFormat(QImage::Format_ARGB32_Premultiplied));
  record_ =
      std::make_shared<const Record>(Record{shared, {0, 0, image.width(), image.height()}, {}});
  return 1;
}

// Offsets |part| by the source's valid top-left, then clamps each edge so the result stays inside
// the source's valid rectangle with right >= left and bottom >= top. Example: valid {3, 3, 6, 6}
// and part {1, 1, 50, 50} give {4, 4, 51, 51}, clamped to {4, 4, 6, 6}. A null or empty source
// empties this bitmap.
void TavSharedBitmap::FromPartialOf(const TavSharedBitmap* source, const TavRect& part) {
  if (source == nullptr || !source->record_) {
    record_.reset();
    return;
  }
  const TavRect& valid = source->record_->valid;
  TavRect r = part.Offset(valid.left, valid.top);
  r.left = std::clamp(r.left, valid.left, valid.right);
  r.right = std::clamp(r.right, r.left, valid.right);
  r.top = std::clamp(r.top, valid.top, valid.bottom);
  r.bottom = std::clamp(r.bottom, r.top, valid.bottom);
  // Sharing the Origin lets a part of a "PNG" bitmap draw from the same 2x variant, and the lookup
  // done through any part serves all of them.
  record_ =
      std::make_shared<const Record>(Record{source->record_->image, r, source->record_->origin});
}

void TavSharedBitmap::CutPartial(const TavRect& part, TavSharedBitmap* out) const {
  if (out != nullptr) {
    out->FromPartialOf(this, part);
  }
}

// Columns are 0..l, l..l+2 and w-right..w, and rows use t and h-bottom the same way, all relative
// to the valid rectangle and clipped by FromPartialOf. For a 9 x 9 image cut by 3 on every side
// the centre is {3, 3, 5, 5} and the bottom-right corner is {6, 6, 9, 9}. A zero border gives
// zero-size pieces, and an empty bitmap gives nine empty ones.
void TavSharedBitmap::CutNinePieces(int left,
                                    int top,
                                    int right,
                                    int bottom,
                                    TavSharedBitmap* out9) const {
  if (out9 == nullptr) {
    return;
  }
  const int w = GetValidWidth();
  const int h = GetValidHeight();
  const int l = left;
  const int t = top;
  const TavRect parts[9] = {
      {0, 0, l, t},          {l, 0, l + 2, t},          {w - right, 0, w, t},
      {0, t, l, t + 2},      {l, t, l + 2, t + 2},      {w - right, t, w, t + 2},
      {0, h - bottom, l, h}, {l, h - bottom, l + 2, h}, {w - right, h - bottom, w, h},
  };
  for (int i = 0; i < 9; ++i) {
    out9[i].FromPartialOf(this, parts[i]);
  }
}

std::array<TavSharedBitmap, 9> TavSharedBitmap::CutNinePieces(int left,
                                                              int top,
                                                              int right,
                                                              int bottom) const {
  std::array<TavSharedBitmap, 9> pieces;
  CutNinePieces(left, top, right, bottom, pieces.data());
  return pieces;
}

std::vector<TavSharedBitmap> TavSharedBitmap::LoadNinePieces(TavModuleHandle module,
                                                             int resourceId,
                                                             const TavImageStretching& stretching) {
  std::vector<TavSharedBitmap> pieces;
  TavSharedBitmap image;
  if (image.LoadFrom(module, resourceId, u"PNG") == 0) {
    return pieces;
  }
  pieces.resize(9);
  image.CutNinePieces(stretching.left.Value(), stretching.top.Value(), stretching.right.Value(),
                      stretching.bottom.Value(), pieces.data());
  return pieces;
}

int TavSharedBitmap::GetValidWidth() const {
  return record_ ? record_->valid.Width() : 0;
}

int TavSharedBitmap::GetValidHeight() const {
  return record_ ? record_->valid.Height() : 0;
}

TavRect TavSharedBitmap::GetValidRect() const {
  return record_ ? record_->valid : TavRect();
}

int TavSharedBitmap::IsBitmapValid() const {
  return record_ && record_->image ? 1 : 0;
}

void TavSharedBitmap::DrawOnGraphics(TavGraphics& graphics, const TavRect& destination) const {
  DrawOnGraphics(graphics, destination, TavRect{0, 0, GetValidWidth(), GetValidHeight()});
}

void TavSharedBitmap::DrawOnGraphics(TavGraphics& graphics,
                                     const TavRect& destination,
                                     const TavRect& part) const {
  TAV_DCHECK_UI_THREAD();
  QPainter* painter = graphics.GetNativeDC();
  if (painter == nullptr || !record_ || record_->valid.IsEmpty() || destination.IsEmpty()) {
    return;
  }
  const TavRect& valid = record_->valid;
  // This is the same offset-and-clamp as FromPartialOf, so a part reaching past the valid
  // rectangle is cut back to it.
  TavRect source = part.Offset(valid.left, valid.top);
  source.left = std::clamp(source.left, valid.left, valid.right);
  source.right = std::clamp(source.right, source.left, valid.right);
  source.top = std::clamp(source.top, valid.top, valid.bottom);
  source.bottom = std::clamp(source.bottom, source.top, valid.bottom);
  if (source.IsEmpty()) {
    return;
  }
  const qreal ratio = painter->device() != nullptr ? painter->device()->devicePixelRatioF() : 1.0;
  const QImage* image = record_->image.get();
  QRect from = source.ToQRect();
  // On a high-density surface the 2x variant is drawn pixel for pixel (stretched like the 1x
  // image, without smoothing, at a ratio of exactly 2); without one the 1x image is scaled up
  // smoothly.
  bool smooth = ratio > 1.0;
  if (ratio > 1.0) {
    if (const QImage* twice = DoubleImage()) {
      image = twice;
      // The clipped 1x source is doubled into variant pixels: x 3, y 0, 3 x 6 becomes x 6, y 0, 6
      // x 12.
      from = QRect(from.x() * 2, from.y() * 2, from.width() * 2, from.height() * 2);
      smooth = ratio != 2.0;
    }
  }
  // The hint is changed only when it differs and is restored after the draw, so the painter is
  // left as the caller set it.
  const bool wasSmooth = painter->testRenderHint(QPainter::SmoothPixmapTransform);
  if (smooth != wasSmooth) {
    painter->setRenderHint(QPainter::SmoothPixmapTransform, smooth);
  }
  painter->drawImage(destination.ToQRect(), *image, from);
  if (smooth != wasSmooth) {
    painter->setRenderHint(QPainter::SmoothPixmapTransform, wasSmooth);
  }
}

// Origin can be changed through the const Record because the Record holds a non-const pointer to
// it. |looked| is set before loading, so a missing or rejected variant is never searched for
// again. A 9 x 9 image needs an 18 x 18 variant; any other size is logged once and dropped, and
// the bitmap falls back to scaling the 1x image.
const QImage* TavSharedBitmap::DoubleImage() const {
  Origin* origin = record_ ? record_->origin.get() : nullptr;
  if (origin == nullptr) {
    return nullptr;
  }
  if (!origin->looked) {
    origin->looked = true;
    auto twice = TavSharedManager::LoadDoubleImage(origin->module, origin->resourceId);
    if (twice && twice->size() != record_->image->size() * 2) {
      kes::Logger entry = KES_LOG(kes::KesLogLevelWarn);
      entry.message.Format(u"Resource Variant Not Twice The Size: %d With Type: %s",
                           origin->resourceId, u"PNG2X");
      entry >> kes::KesFlushLogNow;
      twice.reset();
    }
    origin->twice = std::move(twice);
  }
  return origin->twice.get();
}

const QImage* TavSharedBitmap::SharedImage() const {
  return record_ ? record_->image.get() : nullptr;
}

}  // namespace tav
