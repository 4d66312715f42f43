// The printf engine behind KesString's Format family, with the Windows conventions:
// in a wide format "%s"/"%c" take wide text and "%S"/"%C" narrow text, in a narrow
// format the reverse; "h" forces narrow and "l"/"w" wide for s, S, c and C; "%ld" is
// 32 bits, "%lld" and "%I64d" 64 bits, "%I32d" 32 bits, "%Id", "%zd", "%td" and "%jd"
// pointer-sized or 64 bits; "%p" prints the pointer as upper-case hexadecimal of the
// pointer's full width. A null string argument prints "(null)". "%n" writes nothing.
// Floating-point conversions (e E f F g G a A) are rendered by the C library.
//
// Narrow text inside a wide format is decoded as UTF-8 (the program's own narrow
// text is UTF-8); wide text inside a narrow format is encoded in the format's target
// encoding, so a narrow format keeps every character.

#pragma once

#include <cstdarg>
#include <string>

#include "KesExport.h"

namespace kes::format {

enum class NarrowTarget { kUtf8, kAnsi };

KES_EXPORT void appendWide(std::u16string& out, const char16_t* fmt, va_list args);
KES_EXPORT void appendNarrow(std::string& out, const char* fmt, va_list args, NarrowTarget target);

}  // namespace kes::format
