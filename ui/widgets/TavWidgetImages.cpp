/*
 * Builds TavStateImages from PNG resources, either from four given rectangles or by cutting the
 * image into equal vertical slices named by letters. It also draws dotted focus rectangles. Of
 * answers out-of-range states with one shared empty bitmap.
 */
#include "TavWidgetImages.h"

#include <QPainter>
#include <QPen>

namespace tav {

const TavSharedBitmap& TavStateImages::Of(int widgetState) const {
  // A returned reference needs an object that outlives the call, hence the static.
  static const TavSharedBitmap empty;
  if (widgetState < 0 || widgetState >= static_cast<int>(state.size())) {
    return empty;
  }
  return state[static_cast<size_t>(widgetState)];
}

void TavStateImages::Clear() {
  state = {};
  switchedOn = TavSharedBitmap();
}

int tavLoadStateImages(TavModuleHandle module,
                       int id,
                       const std::array<TavRect, 4>& rects,
                       TavStateImages& out) {
  TavSharedBitmap image;
  if (image.LoadFrom(module, id, u"PNG") == 0) {
    return 0;
  }
  // Only the four state images are set; switchedOn keeps its earlier value.
  for (size_t i = 0; i < rects.size(); ++i) {
    out.state[i].FromPartialOf(&image, rects[i]);
  }
  return 1;
}

void tavAutoCutImages(const TavSharedBitmap& image,
                      const kes::KesString& cut,
                      TavStateImages& out) {
  kes::KesString letters = cut;
  // Upper-casing makes the letters case-insensitive, so "nhpd" cuts like "NHPD".
  letters.MakeUpper();
  const int n = letters.GetLength();
  if (n == 0 || !image.IsBitmapValid()) {
    return;
  }
  // E.g. a 100-pixel image cut "NHPDS" gives 20-pixel slices with S at 80..100; with three letters
  // each slice is 33 wide and column 99 is unused.
  const int width = image.GetValidWidth() / n;
  const int height = image.GetValidHeight();
  for (int i = 0; i < n; ++i) {
    const TavRect slice{i * width, 0, (i + 1) * width, height};
    TavSharedBitmap* target = nullptr;
    switch (letters.GetAt(i)) {
      case u'N':
        target = &out.state[0];
        break;
      case u'H':
        target = &out.state[1];
        break;
      case u'P':
        target = &out.state[2];
        break;
      case u'D':
        target = &out.state[3];
        break;
      case u'S':
        target = &out.switchedOn;
        break;
      default:
        // A repeated letter overwrites earlier slices, so the last one with that letter wins.
        break;
    }
    if (target != nullptr) {
      target->FromPartialOf(&image, slice);
    }
  }
}

int tavLoadAutoCutImages(TavModuleHandle module,
                         int id,
                         const kes::KesString& cut,
                         TavStateImages& out) {
  TavSharedBitmap image;
  if (image.LoadFrom(module, id, u"PNG") == 0) {
    return 0;
  }
  tavAutoCutImages(image, cut, out);
  return 1;
}

void tavDrawFocusRect(TavGraphics& graphics, const TavRect& rect) {
  QPainter* painter = graphics.GetNativeDC();
  // Below 2 pixels a side there is no room for the inset outline.
  if (painter == nullptr || rect.Width() < 2 || rect.Height() < 2) {
    return;
  }
  // save and restore leave the caller's pen and brush as they were.
  painter->save();
  QPen pen(QColor(0, 0, 0, 200));
  pen.setStyle(Qt::DotLine);
  pen.setWidth(1);
  pen.setCosmetic(true);
  painter->setPen(pen);
  painter->setBrush(Qt::NoBrush);
  // The half-pixel offset centres the one-pixel cosmetic pen on pixel centres, keeping the dots
  // inside rect.
  painter->drawRect(QRectF(rect.left + 0.5, rect.top + 0.5, rect.Width() - 1, rect.Height() - 1));
  painter->restore();
}

}  // namespace tav
