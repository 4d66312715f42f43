// Geometry records of the toolkit: rectangles (left, top, right, bottom, right and bottom
// exclusive), points and sizes in pixels, plus the conversions to and from Qt's types.
//
// Value types; any thread.

#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>
#include <cstdint>

#include "TavExport.h"

namespace tav {

struct TavPoint {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const TavPoint&) const = default;
};

struct TavSize {
  int32_t cx = 0;
  int32_t cy = 0;
  bool operator==(const TavSize&) const = default;
};

struct TavRect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;

  int32_t Width() const { return right - left; }
  int32_t Height() const { return bottom - top; }
  // Empty when it has no area (also when inverted).
  bool IsEmpty() const { return right <= left || bottom <= top; }
  bool IsZero() const { return left == 0 && top == 0 && right == 0 && bottom == 0; }
  bool Contains(const TavPoint& p) const {
    return p.x >= left && p.x < right && p.y >= top && p.y < bottom;
  }
  TavRect Offset(int32_t dx, int32_t dy) const {
    return {left + dx, top + dy, right + dx, bottom + dy};
  }
  bool operator==(const TavRect&) const = default;

  QRect ToQRect() const { return QRect(left, top, right - left, bottom - top); }
  static TavRect FromQRect(const QRect& r) {
    return {r.x(), r.y(), r.x() + r.width(), r.y() + r.height()};
  }
};

}  // namespace tav
