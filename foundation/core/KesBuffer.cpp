/*
 * Owns one heap byte array with its length and converts it to and from Base64 and hexadecimal
 * text. Contents change only through Allocate, Assign, Append, FromHex or the move and swap
 * members, which keep data_ and size_ in step. The encoders build a UTF-16 string and wrap it in a
 * KesString. The decoders build their bytes in a temporary and then install them.
 */
#include "KesBuffer.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "KesString.h"
#include "KesUnicode.h"

namespace kes {

namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 0..63 for alphabet characters, -1 for everything else.
constexpr auto kBase64Values = [] {
  // Wrapped in a struct so the lambda can return the whole array by value, which lets the table be
  // a constexpr value.
  struct Table {
    signed char v[256];
  } t{};
  for (int i = 0; i < 256; ++i) {
    t.v[i] = -1;
  }
  for (int i = 0; i < 64; ++i) {
    t.v[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<signed char>(i);
  }
  return t;
}();

// Any character that is not a hexadecimal digit counts as 0, so FromHex never fails; the pair
// u'G', u'1' gives 0x01.
int hexValue(char16_t ch) {
  if (ch >= u'0' && ch <= u'9') {
    return ch - u'0';
  }
  if (ch >= u'a' && ch <= u'f') {
    return ch - u'a' + 10;
  }
  if (ch >= u'A' && ch <= u'F') {
    return ch - u'A' + 10;
  }
  return 0;
}

}  // namespace

KesBuffer::KesBuffer(unsigned size) {
  Allocate(size);
}

KesBuffer::KesBuffer(const char* data, unsigned size) {
  Assign(data, size);
}

KesBuffer::KesBuffer(const unsigned char* data, unsigned size) {
  Assign(data, size);
}

KesBuffer::KesBuffer(const KesBuffer& other) : KesObject(other) {
  Assign(other.data_, other.size_);
}

// The source is left with a null pointer and size 0, the same state as a buffer that was never
// allocated.
KesBuffer::KesBuffer(KesBuffer&& other) noexcept
    : size_(std::exchange(other.size_, 0)), data_(std::exchange(other.data_, nullptr)) {}

KesBuffer::~KesBuffer() {
  delete[] data_;
}

KesBuffer& KesBuffer::operator=(const KesBuffer& other) {
  if (this != &other) {
    Assign(other.data_, other.size_);
  }
  return *this;
}

// The self check keeps a buffer from freeing the array it would then keep.
KesBuffer& KesBuffer::operator=(KesBuffer&& other) noexcept {
  if (this != &other) {
    delete[] data_;
    size_ = std::exchange(other.size_, 0);
    data_ = std::exchange(other.data_, nullptr);
  }
  return *this;
}

KesString KesBuffer::ObjString() const {
  return KesString::FormatString(u"[KesBuffer: %d]", size_);
}

KesObject* KesBuffer::CopyObj() const {
  return new KesBuffer(*this);
}

unsigned char* KesBuffer::Allocate(unsigned size) {
  // The same size reuses the array: Allocate(4) on a 4-byte buffer returns the same pointer with
  // all four bytes cleared. Any other size, including 0, frees the array and replaces it.
  if (data_ != nullptr && size_ == size) {
    std::memset(data_, 0, size_);
    return data_;
  }
  delete[] data_;
  data_ = new unsigned char[size]();
  size_ = size;
  return data_;
}

void KesBuffer::Assign(const void* data, unsigned size) {
  // The source starts at this buffer's own array and is no longer than it, so lowering the size is
  // all the work; copying would read memory that is about to be freed.
  if (data != nullptr && data == data_ && size <= size_) {
    size_ = size;  // assigning a buffer's own bytes to itself
    return;
  }
  // With the same size the bytes are copied in place, using memmove because the source may overlap
  // this array.
  if (data_ != nullptr && size_ == size) {
    if (size > 0 && data != nullptr) {
      std::memmove(data_, data, size);
    }
    return;
  }
  // Zero-filled only when there is nothing to copy: filling bytes that the copy
  // overwrites at once doubles the cost of copying large values.
  unsigned char* fresh = data != nullptr ? new unsigned char[size] : new unsigned char[size]();
  if (size > 0 && data != nullptr) {
    std::memcpy(fresh, data, size);
  }
  // The old array is freed only after the copy, so a source that points into it can still be read
  // while fresh is filled.
  delete[] data_;
  data_ = fresh;
  size_ = size;
}

void KesBuffer::AssignString(const char* text, bool excludeTerminator) {
  const size_t length = text == nullptr ? 0 : std::strlen(text);
  // Allocate zero-fills, so the extra byte is already the terminator: "abc" with the terminator
  // kept gives size 4 and byte 3 equal to 0.
  Allocate(static_cast<unsigned>(length + (excludeTerminator ? 0 : 1)));
  if (length > 0) {
    std::memcpy(data_, text, length);
  }
}

void KesBuffer::Append(const KesBuffer& other) {
  if (other.size_ == 0) {
    return;
  }
  // Appending a buffer to itself works: other.data_ is still read before the old array is freed.
  unsigned char* fresh = new unsigned char[size_ + other.size_];
  if (size_ > 0) {
    std::memcpy(fresh, data_, size_);
  }
  std::memcpy(fresh + size_, other.data_, other.size_);
  delete[] data_;
  size_ += other.size_;
  data_ = fresh;
}

void KesBuffer::Swap(KesBuffer& other) noexcept {
  std::swap(size_, other.size_);
  std::swap(data_, other.data_);
}

void KesBuffer::Clear() {
  delete[] data_;
  data_ = nullptr;
  size_ = 0;
}

bool KesBuffer::ShrinkTo(unsigned size) {
  if (size >= size_) {
    return false;
  }
  // Bytes past the new size stay allocated but are no longer counted.
  size_ = size;
  return true;
}

int KesBuffer::CopyTo(unsigned char* out, int position, int count) const {
  if (out == nullptr || position < 0 || count <= 0 || static_cast<unsigned>(position) >= size_) {
    return 0;
  }
  // The copy is cut to the bytes left. With 6 bytes, position 4 and count 10, it copies 2.
  const unsigned n =
      std::min(static_cast<unsigned>(count), size_ - static_cast<unsigned>(position));
  std::memcpy(out, data_ + position, n);
  return static_cast<int>(n);
}

KesString KesBuffer::GetBase64() const {
  std::u16string text;
  // Reserves four characters for each started group of three bytes, so 4 bytes reserve 8.
  text.reserve((size_ + 2) / 3 * 4);
  unsigned i = 0;
  for (; i + 3 <= size_; i += 3) {
    const uint32_t v = (uint32_t{data_[i]} << 16) | (uint32_t{data_[i + 1]} << 8) | data_[i + 2];
    text.push_back(kBase64Alphabet[(v >> 18) & 63]);
    text.push_back(kBase64Alphabet[(v >> 12) & 63]);
    text.push_back(kBase64Alphabet[(v >> 6) & 63]);
    text.push_back(kBase64Alphabet[v & 63]);
  }
  // One leftover byte gives two characters and "==" ("f" becomes "Zg=="). Two leftover bytes give
  // three characters and one "=".
  if (size_ - i == 1) {
    const uint32_t v = uint32_t{data_[i]} << 16;
    text.push_back(kBase64Alphabet[(v >> 18) & 63]);
    text.push_back(kBase64Alphabet[(v >> 12) & 63]);
    text.append(u"==");
  } else if (size_ - i == 2) {
    const uint32_t v = (uint32_t{data_[i]} << 16) | (uint32_t{data_[i + 1]} << 8);
    text.push_back(kBase64Alphabet[(v >> 18) & 63]);
    text.push_back(kBase64Alphabet[(v >> 12) & 63]);
    text.push_back(kBase64Alphabet[(v >> 6) & 63]);
    text.push_back(u'=');
  }
  return KesString(text.c_str());
}

void KesBuffer::FromBase64(const KesString& text) {
  const std::string utf8 = text.ToUtf8();
  // Decoding stops at the first NUL. If there is none, find returns npos and the whole text is
  // used.
  const size_t end = std::min(utf8.size(), utf8.find('\0'));
  std::string out;
  out.reserve(end / 4 * 3 + 3);
  uint32_t group = 0;
  int count = 0;
  for (size_t i = 0; i < end; ++i) {
    const int v = kBase64Values.v[static_cast<unsigned char>(utf8[i])];
    if (v < 0) {
      continue;
    }
    group = (group << 6) | static_cast<uint32_t>(v);
    if (++count == 4) {
      out.push_back(static_cast<char>(group >> 16));
      out.push_back(static_cast<char>(group >> 8));
      out.push_back(static_cast<char>(group));
      group = 0;
      count = 0;
    }
  }
  // A final partial group is handled here. Two characters carry 12 bits, whose top 8 make one
  // byte. Three characters carry 18 bits, which make two bytes. A single leftover character is
  // dropped.
  if (count == 2) {
    out.push_back(static_cast<char>(group >> 4));
  } else if (count == 3) {
    out.push_back(static_cast<char>(group >> 10));
    out.push_back(static_cast<char>(group >> 2));
  }
  Assign(out.data(), static_cast<unsigned>(out.size()));
}

KesString KesBuffer::GetHexString() const {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::u16string text;
  // size_ is widened before doubling so a large size cannot wrap.
  text.resize(size_t{size_} * 2);
  for (unsigned i = 0; i < size_; ++i) {
    text[2 * i] = kDigits[data_[i] >> 4];
    text[2 * i + 1] = kDigits[data_[i] & 15];
  }
  return KesString(text.c_str());
}

void KesBuffer::FromHex(const KesString& text) {
  const std::u16string& digits = text.Str();
  // An odd final digit is dropped by the integer division: "ABC" yields one byte, 0xAB.
  const unsigned n = static_cast<unsigned>(digits.size() / 2);
  unsigned char* fresh = new unsigned char[n]();
  for (unsigned i = 0; i < n; ++i) {
    fresh[i] =
        static_cast<unsigned char>((hexValue(digits[2 * i]) << 4) | hexValue(digits[2 * i + 1]));
  }
  // The array is replaced even for an empty text, which leaves a zero-length array rather than a
  // null pointer.
  delete[] data_;
  data_ = fresh;
  size_ = n;
}

}  // namespace kes
