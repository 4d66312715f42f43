// KesValue<T>: a plain value holder, zero after default construction. No virtual
// table, so it costs exactly a T.

#pragma once

#include "KesExport.h"

namespace kes {

template <class T>
class KES_EXPORT KesValue {
 public:
  KesValue() : value_() {}
  KesValue(const T& value) : value_(value) {}  // NOLINT: converting by design
  KesValue(const KesValue&) = default;
  KesValue& operator=(const KesValue&) = default;
  KesValue& operator=(const T& value) {
    value_ = value;
    return *this;
  }

  bool operator==(const KesValue& other) const { return value_ == other.value_; }
  operator T() const { return value_; }
  T& Value() { return value_; }
  const T& Value() const { return value_; }

 private:
  T value_;
};

}  // namespace kes
