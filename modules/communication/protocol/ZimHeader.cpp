#include "ZimHeader.h"

#include <cstring>
#include <utility>

#include "ZimProtocol.h"

namespace kes {

ZimHeader::ZimHeader(uint8_t key, KesBuffer value) : key_(key), value_(std::move(value)) {}

std::shared_ptr<const ZimHeader> ZimHeader::CreateText(uint8_t key, const KesString& text) {
  if (!zimIsValidHeaderKey(key)) {
    return nullptr;
  }
  KesBuffer bytes = text.UTF8Buffer(true);
  if (bytes.Size() > kZimMaxHeaderValue) {
    return nullptr;
  }
  return std::make_shared<const ZimHeader>(key, std::move(bytes));
}

std::shared_ptr<const ZimHeader> ZimHeader::CreateInt64(uint8_t key, int64_t value) {
  if (!zimIsValidHeaderKey(key)) {
    return nullptr;
  }
  uint64_t bits = static_cast<uint64_t>(value);
  unsigned char bytes[8];
  unsigned count = 0;
  do {
    bytes[count++] = static_cast<unsigned char>(bits & 0xFF);
    bits >>= 8;
  } while (bits != 0);
  return std::make_shared<const ZimHeader>(key, KesBuffer(bytes, count));
}

bool ZimHeader::IsText() const {
  return zimIsTextKey(key_);
}

KesString ZimHeader::GetString() const {
  KesString text;
  text.FromUTF8(value_);
  return text;
}

int64_t ZimHeader::GetInt64() const {
  if (value_.Size() > 8) {
    return 0;
  }
  uint64_t bits = 0;
  for (unsigned i = value_.Size(); i > 0; --i) {
    bits = (bits << 8) | value_[i - 1];
  }
  return static_cast<int64_t>(bits);
}

KesString ZimHeader::Describe() const {
  KesString line = KesString::FormatString(u"H: 0x%02X | ", static_cast<unsigned>(key_));
  if (IsText()) {
    line.Append(u"S: ");
    line.Append(GetString());
  } else {
    line.AppendFormat(u"L: %I64d", GetInt64());
  }
  return line;
}

bool ZimHeader::Equals(const ZimHeader& other) const {
  return key_ == other.key_ && value_.Size() == other.value_.Size() &&
         (value_.Size() == 0 ||
          std::memcmp(value_.GetByteBuffer(), other.value_.GetByteBuffer(), value_.Size()) == 0);
}

}  // namespace kes
