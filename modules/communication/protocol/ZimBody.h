// ZimBody: one body item of a push protocol message, UTF-8 text (type 0xFE) or raw
// bytes (type 0xFF).
//
// Body items are immutable and shared by reference counting. A standalone item holds
// its value in its own allocation; an item that arrived lives inside its message's
// block, and a reference to it keeps that message alive.
//
// Thread: none; an immutable body item may be read by any thread.

#pragma once

#include <cstdint>
#include <memory>

#include "KesString.h"
#include "ZimItem.h"

namespace kes {

class ZimBody final : public ZimItem {
 public:
  // Made by the factories and the message storage only (see ZimItem).
  ZimBody(Token, uint8_t type, const uint8_t* data, size_t size) : ZimItem(type, data, size) {}

  // A copy of |size| bytes at |data|; null unless |type| is 0xFE or 0xFF and the value
  // fits 65 535 bytes.
  static std::shared_ptr<const ZimBody> Create(uint8_t type, const void* data, size_t size);
  // A text item of the UTF-8 bytes of |text|; null when they are more than 65 535.
  static std::shared_ptr<const ZimBody> CreateText(const KesString& text);

  uint8_t Type() const { return first_; }
  bool IsText() const;

  // "B: 0x%02X | " and then "S: " with the text for a text item; for other types
  // "B: [ %d Bytes Binary ]" when the value is longer than 1024 bytes, otherwise
  // "B: " and the value in upper-case hexadecimal.
  KesString Describe() const;

  // Same type and same value bytes.
  bool Equals(const ZimBody& other) const { return SameAs(other); }
};

}  // namespace kes
