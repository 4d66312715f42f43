// convertUtil: the URL encoding of form fields and query values.
//
// urlEncode works on the UTF-8 bytes of the text: ASCII letters, digits and "-", "_",
// "." and "~" pass unchanged, a space becomes "+", every other byte becomes "%" and
// two upper-case hexadecimal digits. urlDecode reverses it on the UTF-8 bytes: "+"
// becomes a space, "%" and two hexadecimal digits (either case) become that byte, and
// every other byte passes, including a "%" not followed by two hexadecimal digits.
// The decoded bytes are read as UTF-8 (malformed sequences become U+FFFD, and the text
// ends at a decoded NUL). urlDecodeBytes is the same decoding on bytes, for callers that
// hold UTF-8 or raw bytes already.
//
// Thread: any.

#pragma once

#include <string>
#include <string_view>

#include "KesExport.h"
#include "KesString.h"

namespace kes::convertUtil {

KES_EXPORT KesString urlEncode(const KesString& text);
KES_EXPORT KesString urlDecode(const KesString& text);
KES_EXPORT std::string urlDecodeBytes(std::string_view bytes);

}  // namespace kes::convertUtil
