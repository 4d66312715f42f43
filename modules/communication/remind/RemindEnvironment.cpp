/*
 * Forwards publisher lookups and path joins unchanged to the framework host's global object;
 * CurrentPanel and DestroyPanel stay unimplemented here, so this class remains abstract.
 */
#include "RemindEnvironment.h"

#include "KesFrameworkV3.h"

namespace kesm {

kes::KesPublisherV3* FrameworkRemindEnvironment::FindPublisher(const char16_t* moduleName) {
  return kes::globalFrameworkV3()->FindPublisher(moduleName);
}

kes::KesString FrameworkRemindEnvironment::AbsolutePathFromRelative(const char16_t* relative) {
  return kes::globalFrameworkV3()->AbsolutePathFromRelative(relative);
}

}  // namespace kesm
