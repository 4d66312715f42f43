// TavNullableValue<T>: a value that may be absent (layout values, text style parts, tab
// stops). Default-constructed it is null; two nullables are equal when both are null or
// both hold equal values.
//
// Value type; any thread.

#pragma once

namespace tav {

template <typename T>
class TavNullableValue {
 public:
  TavNullableValue() = default;
  TavNullableValue(T value) : value_(value), hasValue_(true) {}  // NOLINT: implicit by design
  TavNullableValue(const TavNullableValue&) = default;
  TavNullableValue& operator=(const TavNullableValue&) = default;
  TavNullableValue& operator=(T value) {
    value_ = value;
    hasValue_ = true;
    return *this;
  }

  bool HasValue() const { return hasValue_; }
  explicit operator bool() const { return hasValue_; }
  bool operator!() const { return !hasValue_; }
  T Value() const { return value_; }
  void SetNull() {
    value_ = T();
    hasValue_ = false;
  }
  static TavNullableValue NullValue() { return TavNullableValue(); }
  static const TavNullableValue sNullValue;

  bool operator==(const TavNullableValue& other) const {
    return hasValue_ == other.hasValue_ && (!hasValue_ || value_ == other.value_);
  }

 private:
  T value_ = T();
  bool hasValue_ = false;
};

template <typename T>
const TavNullableValue<T> TavNullableValue<T>::sNullValue;

}  // namespace tav
