// TavTextStyle: the text style of a widget; each part may be unset and is then inherited from
// the container when the widget is added to it. Sizes are pixels; colours ARGB.
//
// Value type; any thread.

#pragma once

#include <cstdint>

#include "KesString.h"
#include "TavExport.h"
#include "TavNullableValue.h"

namespace tav {

struct TAV_EXPORT TavTextStyle {
  // Bit set.
  enum FontStyle : unsigned int {
    FontStyleRegular = 0,
    FontStyleBold = 1,
    FontStyleItalic = 2,
    FontStyleUnderline = 4,
    FontStyleStrikeout = 8,
  };

  kes::KesString fontFamily;  // empty: not set
  TavNullableValue<unsigned int> fontSize;
  TavNullableValue<unsigned int> fontStyle;  // FontStyle bits
  TavNullableValue<uint32_t> textColor;      // ARGB

  // Takes every part that is unset here from |from|.
  void InheritFrom(const TavTextStyle& from);

  bool operator==(const TavTextStyle& other) const;
};

}  // namespace tav
