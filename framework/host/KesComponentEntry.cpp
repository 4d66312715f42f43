/*
 * Out-of-line defaulted destructor for the abstract module entry interface.
 */
#include "KesComponentEntry.h"

namespace kes {

KesComponentEntry::~KesComponentEntry() = default;

}  // namespace kes
