// Text conversions and code-unit classification behind KesString.
//
// UTF-8 decoding is strict: overlong forms, encoded surrogates, code points above
// U+10FFFF and truncated sequences are malformed, and each maximal ill-formed subpart
// becomes one U+FFFD (the Unicode "substitution of maximal subparts" practice), so
// decoding never reads past the input and never swallows the valid bytes that follow.
// UTF-8 encoding writes an unpaired surrogate as U+FFFD.
//
// "ANSI" is the narrow character set of the process locale (nl_langinfo(CODESET)),
// converted with iconv; an undecodable byte becomes U+FFFD and a character the set
// cannot hold becomes "?". A UTF-8 locale takes the UTF-8 paths directly.
//
// Case mapping and white space follow Unicode for the BMP (glibc's C.UTF-8 tables),
// with an ASCII fast path, whatever the process locale is.

#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "KesExport.h"

namespace kes::unicode {

// Decodes UTF-8, stopping at the first NUL the input produces.
KES_EXPORT void utf8ToUtf16(std::string_view in, std::u16string& out);
KES_EXPORT std::string utf16ToUtf8(std::u16string_view in);
KES_EXPORT void utf16ToUtf8(std::u16string_view in, std::string& out);
// Appends the UTF-8 form of |in| to |out|; an unpaired surrogate becomes U+FFFD.
KES_EXPORT void appendUtf8(std::u16string_view in, std::string& out);
// Bytes of the UTF-8 form, without a terminator.
KES_EXPORT size_t utf8Length(std::u16string_view in);

// Decodes the locale's narrow text, stopping at the first NUL.
KES_EXPORT void ansiToUtf16(std::string_view in, std::u16string& out);
KES_EXPORT void utf16ToAnsi(std::u16string_view in, std::string& out);
// True when the locale's narrow set is UTF-8.
KES_EXPORT bool ansiIsUtf8();

KES_EXPORT char16_t toLower(char16_t ch);
KES_EXPORT char16_t toUpper(char16_t ch);
KES_EXPORT bool isSpace(char16_t ch);

// Length of a NUL-terminated wide text.
inline size_t length(const char16_t* text) {
  return std::char_traits<char16_t>::length(text);
}

}  // namespace kes::unicode
