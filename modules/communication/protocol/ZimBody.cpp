#include "ZimBody.h"

#include <cstring>
#include <utility>

#include "ZimProtocol.h"

namespace kes {

namespace {

// Longer binary values are logged by their size only.
constexpr unsigned kMaxHexDescribed = 1024;

}  // namespace

ZimBody::ZimBody(uint8_t type, KesBuffer value) : type_(type), value_(std::move(value)) {}

std::shared_ptr<const ZimBody> ZimBody::CreateText(const KesString& text) {
  KesBuffer bytes = text.UTF8Buffer(true);
  if (bytes.Size() > kZimMaxBodyValue) {
    return nullptr;
  }
  return std::make_shared<const ZimBody>(kZimBodyText, std::move(bytes));
}

bool ZimBody::IsText() const {
  return type_ == kZimBodyText;
}

KesString ZimBody::GetString() const {
  KesString text;
  text.FromUTF8(value_);
  return text;
}

KesString ZimBody::Describe() const {
  KesString line = KesString::FormatString(u"B: 0x%02X | ", static_cast<unsigned>(type_));
  if (IsText()) {
    line.Append(u"S: ");
    line.Append(GetString());
  } else if (value_.Size() > kMaxHexDescribed) {
    line.AppendFormat(u"B: [ %d Bytes Binary ]", static_cast<int>(value_.Size()));
  } else {
    line.Append(u"B: ");
    line.Append(value_.GetHexString());
  }
  return line;
}

bool ZimBody::Equals(const ZimBody& other) const {
  return type_ == other.type_ && value_.Size() == other.value_.Size() &&
         (value_.Size() == 0 ||
          std::memcmp(value_.GetByteBuffer(), other.value_.GetByteBuffer(), value_.Size()) == 0);
}

}  // namespace kes
