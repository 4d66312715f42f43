// The number forms of XML layouts. Every parser is strict: the whole text must match, and
// values beyond the type's range are refused rather than wrapped.
//
// Any thread.

#pragma once

#include <cstdint>

#include "KesString.h"
#include "TavNullableValue.h"
#include "TavSharedBitmap.h"

namespace tav {

// Layout values above this count as absent: a widget this far out is a damaged layout, and
// measuring a tree of such values must not overflow.
inline constexpr unsigned int kMaxLayoutValue = 0xFFFF;

// Unsigned decimal: digits only.
TavNullableValue<unsigned int> tavParseXmlUInt(const kes::KesString& text);
// Decimal with an optional sign.
TavNullableValue<int> tavParseXmlInt(const kes::KesString& text);
// "RRGGBB" (six hexadecimal digits, optionally after one leading comma) or "r,g,b" (three
// decimal numbers up to 255); the colour as 0xRRGGBB.
bool tavParseXmlRgb(const kes::KesString& text, uint32_t& rgb);
// Four unsigned decimal numbers separated by commas: left, top, right, bottom.
bool tavParseXmlStretching(const kes::KesString& text, TavImageStretching& out);

}  // namespace tav
