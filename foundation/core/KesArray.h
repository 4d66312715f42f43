// KesArray<T>: the typed face of KesObjArray for elements of type T (a KesObject).
// The array owns copies of what is added; ElementAt returns a reference to the
// array's own element.

#pragma once

#include <type_traits>

#include "KesObjArray.h"
#include "KesString.h"

namespace kes {

template <class T>
class KES_EXPORT KesArray : public KesObjArray {
  static_assert(std::is_base_of_v<KesObject, T>, "KesArray elements derive from KesObject");

 public:
  KesArray() = default;

  KesString ObjString() const override {
    KesString text = KesString::FormatString(u"[KesArray: %d] {\r\n", GetCount());
    for (int i = 0; i < GetCount(); ++i) {
      text.AppendChar(u'\t');
      text.Append(ElementAt(i).ObjString().GetString());
      text.Append(u"\r\n");
    }
    text.Append(u"\r\n");
    return text;
  }
  KesObject* CopyObj() const override { return new KesArray<T>(*this); }

  void Add(const T& element) { ObjAdd(&element); }
  void AddArray(const KesArray<T>& other) { ObjAddArray(other); }
  void InsertAt(const T& element, int index, int count = 1) { ObjInsertAt(&element, index, count); }
  T& ElementAt(int index) { return static_cast<T&>(*ObjElementAt(index)); }
  const T& ElementAt(int index) const { return static_cast<const T&>(*ObjElementAt(index)); }
  T& operator[](int index) { return ElementAt(index); }
  const T& operator[](int index) const { return ElementAt(index); }
};

}  // namespace kes
