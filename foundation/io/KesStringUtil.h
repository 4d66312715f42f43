// stringUtil: identifiers in text form.
//
// Thread: any.

#pragma once

#include "KesExport.h"
#include "KesString.h"

namespace kes::stringUtil {

// A new random (version 4) UUID in its standard form: 8-4-4-4-12 lower-case
// hexadecimal digits. Empty when the system's random source fails.
KES_EXPORT KesString UuidString();

}  // namespace kes::stringUtil
