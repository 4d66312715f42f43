// KesObjArray: an array that owns deep copies of its elements.
//
// Every element is a CopyObj() copy made when it is added, and is deleted through its
// virtual destructor when it is removed, when the array is cleared and when the array
// is destroyed. The element operations on KesObject are protected; KesArray<T> makes
// them public under a concrete element type.
//
// Indexes passed to the element operations must not be negative; ObjElementAt needs an
// index below the count and RemoveAt one not beyond it.
//
// Thread: none; an array is used by one thread at a time.

#pragma once

#include <memory>
#include <vector>

#include "KesObject.h"

namespace kes {

class KES_EXPORT KesObjArray : public KesObject {
 public:
  KesObjArray();
  KesObjArray(const KesObjArray& other);
  KesObjArray(KesObjArray&& other) noexcept;
  ~KesObjArray() override;
  KesObjArray& operator=(const KesObjArray& other);
  KesObjArray& operator=(KesObjArray&& other) noexcept;

  KesString ObjString() const override;
  KesObject* CopyObj() const override;

  bool IsEmpty() const { return count_ == 0; }
  int GetCount() const { return count_; }
  void RemoveAll();
  // Deletes up to |count| elements from |index|, stopping at the end.
  void RemoveAt(int index, int count = 1);

 protected:
  void ObjAdd(const KesObject* object);
  void ObjAddArray(const KesObjArray& other);
  // Inserts |count| copies before element |index|; nothing when |index| is at or
  // beyond the count or |count| < 1.
  void ObjInsertAt(const KesObject* object, int index, int count = 1);
  KesObject* ObjElementAt(int index) { return (*elements_)[static_cast<size_t>(index)]; }
  const KesObject* ObjElementAt(int index) const {
    return (*elements_)[static_cast<size_t>(index)];
  }

 private:
  void Recount() { count_ = static_cast<int>(elements_->size()); }

  std::unique_ptr<std::vector<KesObject*>> elements_;
  int count_ = 0;
};

}  // namespace kes
