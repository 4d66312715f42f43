/*
 * Decodes an item's value as UTF-8 and compares two items by first byte and value bytes.
 */
#include "ZimItem.h"

#include <cstring>

namespace kes {

KesString ZimItem::GetString() const {
  KesString text;
  text.FromUTF8(reinterpret_cast<const char*>(data_), static_cast<int>(size_));
  return text;
}

bool ZimItem::SameAs(const ZimItem& other) const {
  // memcmp runs only when both lengths are equal and non-zero.
  return first_ == other.first_ && size_ == other.size_ &&
         (size_ == 0 || std::memcmp(data_, other.data_, size_) == 0);
}

}  // namespace kes
