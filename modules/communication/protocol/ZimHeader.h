// ZimHeader: one header item of a push protocol message, a key and its value bytes.
// Keys below 0x80 carry a number (little-endian, fewest bytes, at most 8), keys from
// 0x80 on UTF-8 text without terminator.
//
// Headers are immutable and shared between messages by reference counting: a response
// holds the very name and sequence headers of its request. A standalone header holds
// its value in its own allocation; a header that arrived lives inside its message's
// block, and a reference to it keeps that message alive.
//
//   auto header = ZimHeader::CreateText(kZimKeyEvent, u"RemindMessage");  // null if refused
//
// Thread: none; an immutable header may be read by any thread.

#pragma once

#include <cstdint>
#include <memory>

#include "KesString.h"
#include "ZimItem.h"

namespace kes {

class ZimHeader final : public ZimItem {
 public:
  // Made by the factories and the message storage only (see ZimItem).
  ZimHeader(Token, uint8_t key, const uint8_t* data, size_t size) : ZimItem(key, data, size) {}

  // A copy of |size| bytes at |data|; null when the key cannot go on the wire or the
  // value is longer than 255 bytes.
  static std::shared_ptr<const ZimHeader> Create(uint8_t key, const void* data, size_t size);
  // The UTF-8 bytes of |text|; null when the key cannot go on the wire or the text
  // takes more than 255 bytes.
  static std::shared_ptr<const ZimHeader> CreateText(uint8_t key, const KesString& text);
  // |value| in the fewest little-endian bytes that hold it (0 as one zero byte; a
  // negative number as its 64-bit pattern, 8 bytes); null when the key cannot go on
  // the wire.
  static std::shared_ptr<const ZimHeader> CreateInt64(uint8_t key, int64_t value);

  uint8_t Key() const { return first_; }
  bool IsText() const;

  // Up to 8 value bytes combined, least significant first; a longer value reads as 0.
  int64_t GetInt64() const;

  // "H: 0x%02X | " and then "S: " with the text or "L: %I64d" with the number.
  KesString Describe() const;

  // Same key and same value bytes.
  bool Equals(const ZimHeader& other) const { return SameAs(other); }
};

}  // namespace kes
