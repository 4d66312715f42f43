// TavLayout: the six optional values that place a widget (or a dialog) in its parent
// rectangle: L and R, the distances of the left and right edges from the parent's left and
// right edges; W, the width; T and B, the distances from the parent's top and bottom; H, the
// height. Pixels.
//
// Measuring: horizontally, with W the widget is anchored to L, else to R, else centred;
// without W it needs both L and R. Vertically the same with T, B and H. When either
// direction cannot be resolved the whole rectangle is zero (neither drawn nor hit).
//
// Layout codes (scripts): "ltwh" pairs the letters with the numbers, l/r/w/t/b/h naming the
// value each number sets; any other letter consumes its number; the shorter of the two
// lists ends the pairing.
//
// Value type; any thread.

#pragma once

#include <cstddef>

#include "TavExport.h"
#include "TavNullableValue.h"
#include "TavTypes.h"

namespace tav {

struct TAV_EXPORT TavLayout {
  TavNullableValue<unsigned int> L;
  TavNullableValue<unsigned int> R;
  TavNullableValue<unsigned int> W;
  TavNullableValue<unsigned int> T;
  TavNullableValue<unsigned int> B;
  TavNullableValue<unsigned int> H;

  bool operator==(const TavLayout&) const = default;

  // The rectangle this layout gives inside |parent|.
  TavRect Measure(const TavRect& parent) const;

  // A layout from a code ("ltwh") and its numbers.
  static TavLayout FromCode(const char16_t* code, const unsigned int* values, size_t count);
};

}  // namespace tav
