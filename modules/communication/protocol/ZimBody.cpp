/*
 * Builds standalone body items after checking their type and size, and renders any body item,
 * standalone or arrived, as one log line.
 */
#include "ZimBody.h"

#include <cstring>

#include "KesBuffer.h"
#include "ZimProtocol.h"

namespace kes {

namespace {

// Longer binary values are logged by their size only.
constexpr size_t kMaxHexDescribed = 1024;

}  // namespace

std::shared_ptr<const ZimBody> ZimBody::Create(uint8_t type, const void* data, size_t size) {
  // Any type other than text or binary, or a value longer than kZimMaxBodyValue, yields null, so
  // every standalone body fits the two-byte length that serialization writes.
  if ((type != kZimBodyText && type != kZimBodyBinary) || size > kZimMaxBodyValue) {
    return nullptr;
  }
  return MakeStandalone<ZimBody>(type, data, size);
}

std::shared_ptr<const ZimBody> ZimBody::CreateText(const KesString& text) {
  const KesBuffer bytes = text.UTF8Buffer(true);
  return Create(kZimBodyText, bytes.GetByteBuffer(), bytes.Size());
}

bool ZimBody::IsText() const {
  return first_ == kZimBodyText;
}

KesString ZimBody::Describe() const {
  KesString line = KesString::FormatString(u"B: 0x%02X | ", static_cast<unsigned>(first_));
  if (IsText()) {
    line.Append(u"S: ");
    line.Append(GetString());
  } else if (size_ > kMaxHexDescribed) {
    line.AppendFormat(u"B: [ %d Bytes Binary ]", static_cast<int>(size_));
  } else {
    line.Append(u"B: ");
    line.Append(KesBuffer(data_, size_).GetHexString());
  }
  return line;
}

}  // namespace kes
