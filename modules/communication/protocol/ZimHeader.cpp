/*
 * Builds standalone headers from bytes, text or a number after checking the key and the value
 * length, and reads a header back as a number or renders it as a log line.
 */
#include "ZimHeader.h"

#include "KesBuffer.h"
#include "ZimProtocol.h"

namespace kes {

std::shared_ptr<const ZimHeader> ZimHeader::Create(uint8_t key, const void* data, size_t size) {
  // Refusing values over kZimMaxHeaderValue keeps every standalone header within the one-byte
  // length field that serialization writes.
  if (!zimIsValidHeaderKey(key) || size > kZimMaxHeaderValue) {
    return nullptr;
  }
  return MakeStandalone<ZimHeader>(key, data, size);
}

std::shared_ptr<const ZimHeader> ZimHeader::CreateText(uint8_t key, const KesString& text) {
  const KesBuffer bytes = text.UTF8Buffer(true);
  return Create(key, bytes.GetByteBuffer(), bytes.Size());
}

std::shared_ptr<const ZimHeader> ZimHeader::CreateInt64(uint8_t key, int64_t value) {
  uint64_t bits = static_cast<uint64_t>(value);
  uint8_t bytes[8];
  size_t count = 0;
  // The do-while emits at least one byte, so 0 becomes a single zero byte; 300 (0x12C) gives 0x2C
  // then 0x01, count 2; a negative value never shifts to zero early and takes all 8 bytes.
  do {
    bytes[count++] = static_cast<uint8_t>(bits & 0xFF);
    bits >>= 8;
  } while (bits != 0);
  return Create(key, bytes, count);
}

bool ZimHeader::IsText() const {
  return zimIsTextKey(first_);
}

int64_t ZimHeader::GetInt64() const {
  if (size_ > 8) {
    return 0;
  }
  uint64_t bits = 0;
  // Walks from the last byte down so the first byte ends up least significant: 0x2C 0x01 gives
  // 0x01, then 0x12C = 300; values shorter than 8 bytes are not sign-extended.
  for (uint32_t i = size_; i > 0; --i) {
    bits = (bits << 8) | data_[i - 1];
  }
  return static_cast<int64_t>(bits);
}

KesString ZimHeader::Describe() const {
  KesString line = KesString::FormatString(u"H: 0x%02X | ", static_cast<unsigned>(first_));
  if (IsText()) {
    line.Append(u"S: ");
    line.Append(GetString());
  } else {
    line.AppendFormat(u"L: %I64d", GetInt64());
  }
  return line;
}

}  // namespace kes
