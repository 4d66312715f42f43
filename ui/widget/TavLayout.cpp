#include "TavLayout.h"

namespace tav {

namespace {

// One direction: |lead| (L or T), |trail| (R or B), |size| (W or H) against the parent's
// |begin|..|end|. Returns false when the direction cannot be resolved.
bool measureAxis(const TavNullableValue<unsigned int>& lead,
                 const TavNullableValue<unsigned int>& trail,
                 const TavNullableValue<unsigned int>& size,
                 int32_t begin,
                 int32_t end,
                 int32_t& outBegin,
                 int32_t& outEnd) {
  if (size) {
    const auto extent = static_cast<int32_t>(size.Value());
    if (lead) {
      outBegin = begin + static_cast<int32_t>(lead.Value());
      outEnd = outBegin + extent;
    } else if (trail) {
      outEnd = end - static_cast<int32_t>(trail.Value());
      outBegin = outEnd - extent;
    } else {
      // Each half truncates on its own: an odd parent and an odd size both round to zero.
      outBegin = begin + (end - begin) / 2 - extent / 2;
      outEnd = outBegin + extent;
    }
    return true;
  }
  if (lead && trail) {
    outBegin = begin + static_cast<int32_t>(lead.Value());
    outEnd = end - static_cast<int32_t>(trail.Value());
    return true;
  }
  return false;
}

}  // namespace

TavRect TavLayout::Measure(const TavRect& parent) const {
  TavRect out;
  if (!measureAxis(L, R, W, parent.left, parent.right, out.left, out.right) ||
      !measureAxis(T, B, H, parent.top, parent.bottom, out.top, out.bottom)) {
    return TavRect();
  }
  return out;
}

TavLayout TavLayout::FromCode(const char16_t* code, const unsigned int* values, size_t count) {
  TavLayout layout;
  if (code == nullptr || values == nullptr) {
    return layout;
  }
  for (size_t i = 0; i < count && code[i] != 0; ++i) {
    switch (code[i]) {
      case u'l':
        layout.L = values[i];
        break;
      case u'r':
        layout.R = values[i];
        break;
      case u'w':
        layout.W = values[i];
        break;
      case u't':
        layout.T = values[i];
        break;
      case u'b':
        layout.B = values[i];
        break;
      case u'h':
        layout.H = values[i];
        break;
      default:
        break;
    }
  }
  return layout;
}

}  // namespace tav
