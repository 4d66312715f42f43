// ZimHeader: one header item of a push protocol message, a key and its value bytes.
// Keys below 0x80 carry a number (little-endian, fewest bytes, at most 8), keys from
// 0x80 on UTF-8 text without terminator.
//
// Headers are immutable and shared between messages by reference counting: a response
// holds the very name and sequence headers of its request.
//
//   auto header = ZimHeader::CreateText(kZimKeyEvent, u"RemindMessage");  // null if refused
//
// Thread: none; an immutable header may be read by any thread.

#pragma once

#include <cstdint>
#include <memory>

#include "KesBuffer.h"
#include "KesString.h"

namespace kes {

class ZimHeader {
 public:
  // |value| must fit the 1-byte length (kZimMaxHeaderValue); the factories and the
  // stream reader make sure of it, and ZimMessage::AddHeader checks it again.
  ZimHeader(uint8_t key, KesBuffer value);

  // The UTF-8 bytes of |text|; null when the key cannot go on the wire or the text
  // takes more than 255 bytes.
  static std::shared_ptr<const ZimHeader> CreateText(uint8_t key, const KesString& text);
  // |value| in the fewest little-endian bytes that hold it (0 as one zero byte; a
  // negative number as its 64-bit pattern, 8 bytes); null when the key cannot go on
  // the wire.
  static std::shared_ptr<const ZimHeader> CreateInt64(uint8_t key, int64_t value);

  uint8_t Key() const { return key_; }
  const KesBuffer& Value() const { return value_; }
  bool IsText() const;

  // The value decoded as UTF-8.
  KesString GetString() const;
  // Up to 8 value bytes combined, least significant first; a longer value reads as 0.
  int64_t GetInt64() const;

  // "H: 0x%02X | " and then "S: " with the text or "L: %I64d" with the number.
  KesString Describe() const;

  // Same key and same value bytes.
  bool Equals(const ZimHeader& other) const;

 private:
  uint8_t key_;
  KesBuffer value_;
};

}  // namespace kes
