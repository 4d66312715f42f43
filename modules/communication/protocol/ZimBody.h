// ZimBody: one body item of a push protocol message, UTF-8 text (type 0xFE) or raw
// bytes (type 0xFF).
//
// Body items are immutable and shared by reference counting.
//
// Thread: none; an immutable body item may be read by any thread.

#pragma once

#include <cstdint>
#include <memory>

#include "KesBuffer.h"
#include "KesString.h"

namespace kes {

class ZimBody {
 public:
  // |value| must fit the 2-byte length (kZimMaxBodyValue); the factory and the
  // stream reader make sure of it, and ZimMessage::AddBody checks it again.
  ZimBody(uint8_t type, KesBuffer value);

  // A text item of the UTF-8 bytes of |text|; null when they are more than 65 535.
  static std::shared_ptr<const ZimBody> CreateText(const KesString& text);

  uint8_t Type() const { return type_; }
  const KesBuffer& Value() const { return value_; }
  bool IsText() const;

  // The value decoded as UTF-8, whatever the type.
  KesString GetString() const;

  // "B: 0x%02X | " and then "S: " with the text for a text item; for other types
  // "B: [ %d Bytes Binary ]" when the value is longer than 1024 bytes, otherwise
  // "B: " and the value in upper-case hexadecimal.
  KesString Describe() const;

  // Same type and same value bytes.
  bool Equals(const ZimBody& other) const;

 private:
  uint8_t type_;
  KesBuffer value_;
};

}  // namespace kes
