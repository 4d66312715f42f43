/*
 * Fills each unset part of a text style (an empty family, or a nullable value that tests false)
 * from another style, and compares two styles part by part.
 */
#include "TavTextStyle.h"

namespace tav {

void TavTextStyle::InheritFrom(const TavTextStyle& from) {
  if (!textColor) {
    textColor = from.textColor;
  }
  if (!fontSize) {
    fontSize = from.fontSize;
  }
  if (!fontStyle) {
    fontStyle = from.fontStyle;
  }
  if (fontFamily.IsEmpty()) {
    fontFamily = from.fontFamily;
  }
}

bool TavTextStyle::operator==(const TavTextStyle& other) const {
  return fontFamily.Compare(other.fontFamily) == 0 && fontSize == other.fontSize &&
         fontStyle == other.fontStyle && textColor == other.textColor;
}

}  // namespace tav
