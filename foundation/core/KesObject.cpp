/*
 * Out-of-line destructor and default description for the polymorphic root.
 */
#include "KesObject.h"

#include "KesString.h"

namespace kes {

KesObject::~KesObject() = default;

KesString KesObject::ObjString() const {
  return KesString(u"[KesObject]");
}

}  // namespace kes
