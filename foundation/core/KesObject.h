// KesObject: the polymorphic root of the value types that cross library and module
// boundaries. Every object can describe itself (ObjString) and make a heap copy of
// itself (CopyObj) that the caller owns; owning containers such as KesObjArray rely
// on the latter to hold deep copies of their elements.
//
// Thread: none; an object is used by one thread at a time.

#pragma once

#include "KesExport.h"

namespace kes {

class KesString;

class KES_EXPORT KesObject {
 public:
  KesObject() = default;
  KesObject(const KesObject&) = default;
  KesObject& operator=(const KesObject&) = default;
  virtual ~KesObject();

  // "[KesObject]" unless a derived class says more.
  virtual KesString ObjString() const;
  // A new heap copy of the object; the caller owns it.
  virtual KesObject* CopyObj() const = 0;
};

}  // namespace kes
