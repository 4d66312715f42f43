/*
 * Implements the UTF-16 text value on top of std::u16string, converting to and from UTF-8 and the
 * narrow locale set through the unicode helpers and formatting through the format helpers. Growing
 * operations run inside guarded(), so library allocation and length errors surface as
 * KesStringException. checkLength caps lengths at INT_MAX - 1 so the int lengths never overflow.
 * Operations that take a pointer which may point into this string copy the text first. The narrow
 * cache is created lazily by UTF8String/AnsiString and holds the buffers their pointers refer to;
 * copies start without it and moves transfer it.
 */
#include "KesString.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string_view>

#include "KesBuffer.h"
#include "KesFormat.h"
#include "KesUnicode.h"

namespace kes {

namespace {

// The single place where this file throws, so every error carries one of the string error codes.
[[noreturn]] void raise(uint32_t code) {
  throw KesStringException(code);
}

// Runs |f|, turning allocation failure into the string's own out-of-memory error and
// a length past the limits of a string into an invalid-argument error.
template <class F>
decltype(auto) guarded(F&& f) {
  try {
    // Both handlers throw and never return, so the function's return type comes from this line
    // alone; ToUtf8 relies on that to return the converted text.
    return f();
  } catch (const std::bad_alloc&) {
    raise(kKesErrorOutOfMemory);
  } catch (const std::length_error&) {
    raise(kKesErrorInvalidArgument);
  }
}

void checkLength(size_t length) {
  // Capping at INT_MAX - 1 keeps length + 1, as CopyTo computes it, within an int.
  if (length > static_cast<size_t>(INT_MAX - 1)) {
    raise(kKesErrorInvalidArgument);
  }
}

int sign(int value) {
  // Gives -1, 0 or 1 from two comparisons; for 5 that is 1 - 0 = 1.
  return (value > 0) - (value < 0);
}

int digitValue(char16_t ch) {
  if (ch >= u'0' && ch <= u'9') {
    return ch - u'0';
  }
  if (ch >= u'a' && ch <= u'z') {
    return ch - u'a' + 10;
  }
  if (ch >= u'A' && ch <= u'Z') {
    return ch - u'A' + 10;
  }
  // 99 is at least any accepted base (at most 36), so a non-alphanumeric unit always stops the
  // digit loop.
  return 99;
}

// The C library's string-to-number conversion over wide text: leading white space,
// an optional sign, the base prefix rules, and saturation on overflow. Returns the
// number of code units consumed (0 when no number was read) and the value's bits.
struct ScanResult {
  size_t consumed = 0;
  uint64_t bits = 0;
};

ScanResult scanNumber(std::u16string_view text, int base, bool isSigned, int bitCount) {
  ScanResult result;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n && unicode::isSpace(text[i])) {
    ++i;
  }
  bool negative = false;
  if (i < n && (text[i] == u'+' || text[i] == u'-')) {
    negative = text[i] == u'-';
    ++i;
  }
  // The sign is consumed before the base is checked, but an invalid base returns consumed 0, so
  // the caller sees no number.
  if (base < 0 || base == 1 || base > 36) {
    return result;
  }
  // "0x" counts as a prefix only when a hexadecimal digit follows; otherwise the
  // "0" alone is the number.
  const bool hexPrefix = i + 2 < n && text[i] == u'0' &&
                         (text[i + 1] == u'x' || text[i + 1] == u'X') &&
                         digitValue(text[i + 2]) < 16;
  // Base 0 picks the base from the text: "0x1F" is hexadecimal, "017" is octal with its leading 0
  // read as a digit, and anything else is decimal.
  if (base == 0) {
    if (hexPrefix) {
      base = 16;
      i += 2;
    } else if (i < n && text[i] == u'0') {
      base = 8;
    } else {
      base = 10;
    }
  } else if (base == 16 && hexPrefix) {
    i += 2;
  }

  // The largest magnitude the width allows: for 32-bit signed it is 2147483648 when negative and
  // 2147483647 otherwise. For 64-bit unsigned the shift would be out of range, so UINT64_MAX is
  // taken directly.
  const uint64_t maxMagnitude =
      isSigned ? (negative ? (uint64_t{1} << (bitCount - 1)) : (uint64_t{1} << (bitCount - 1)) - 1)
               : (bitCount == 64 ? UINT64_MAX : (uint64_t{1} << bitCount) - 1);
  uint64_t magnitude = 0;
  bool overflow = false;
  const size_t digitsStart = i;
  for (; i < n; ++i) {
    const int d = digitValue(text[i]);
    if (d >= base) {
      break;
    }
    // After an overflow the loop keeps reading digits, so consumed still covers the whole digit
    // run.
    if (!overflow) {
      // Tests magnitude * base + d > UINT64_MAX without computing the product, which could wrap.
      if (magnitude > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
        overflow = true;
      } else {
        magnitude = magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
      }
    }
  }
  // Nothing counts as consumed when no digit follows the sign or prefix, so "+" or " -" alone is
  // not a number.
  if (i == digitsStart) {
    return result;
  }
  result.consumed = i;
  if (isSigned) {
    if (overflow || magnitude > maxMagnitude) {
      magnitude = maxMagnitude;
    }
    // Unsigned negation gives the two's complement bits; "-5" yields bits whose cast to int32_t in
    // scanOne is -5.
    result.bits = negative ? 0 - magnitude : magnitude;
  } else if (overflow || magnitude > maxMagnitude) {
    result.bits = maxMagnitude;
  } else {
    // A negative unsigned value wraps within the width: "-1" in 32 bits gives 4294967295.
    result.bits = negative ? (0 - magnitude) & maxMagnitude : magnitude;
  }
  return result;
}

// Trims a view by the same white-space rule as Trim().
std::u16string_view trimmed(std::u16string_view text) {
  size_t first = 0;
  size_t last = text.size();
  while (first < last && unicode::isSpace(text[first])) {
    ++first;
  }
  while (last > first && unicode::isSpace(text[last - 1])) {
    --last;
  }
  return text.substr(first, last - first);
}

template <class T>
bool scanOne(const std::u16string& value, T& out, int base, bool isSigned) {
  const std::u16string_view text = trimmed(value);
  if (text.empty()) {
    return false;
  }
  // The bit width comes from the target type, so the same scanner serves 32- and 64-bit results.
  const ScanResult r = scanNumber(text, base, isSigned, sizeof(T) * 8);
  // Text after the digits is allowed: "12ab" in base 10 stores 12 and returns true.
  if (r.consumed == 0) {
    return false;
  }
  out = static_cast<T>(r.bits);
  return true;
}

template <class T>
int scanArray(const std::u16string& value, T* out, int maxCount, int base) {
  if (maxCount <= 0) {
    return 0;
  }
  const std::u16string_view text = trimmed(value);
  int stored = 0;
  size_t pos = 0;
  // Units that start no number are skipped one at a time, so any separators divide the values: "1,
  // 2;3" fills 1, 2 and 3.
  while (stored < maxCount && pos < text.size()) {
    // Every value is read as 32-bit unsigned; the signed array receives the cast of those bits.
    const ScanResult r = scanNumber(text.substr(pos), base, false, 32);
    if (r.consumed == 0) {
      ++pos;
      continue;
    }
    out[stored++] = static_cast<T>(static_cast<uint32_t>(r.bits));
    pos += r.consumed;
  }
  return stored;
}

std::u16string_view viewOf(const char16_t* text) {
  // A null pointer is treated as empty text, so the constructor yields an empty string and Split
  // uses no delimiters.
  return text == nullptr ? std::u16string_view() : std::u16string_view(text);
}

}  // namespace

const char* KesStringException::what() const noexcept {
  switch (code_) {
    case kKesErrorInvalidArgument:
      return "KesString: invalid argument";
    case kKesErrorOutOfMemory:
      return "KesString: out of memory";
    default:
      return "KesString: failure";
  }
}

// Two separate buffers, so a UTF8String() result is not overwritten by AnsiString() and the
// reverse.
struct KesString::NarrowCache {
  std::string utf8;
  std::string ansi;
};

KesString::KesString() = default;

// Only the text is copied; the copy builds its own narrow cache on demand.
KesString::KesString(const KesString& other) : KesObject(other), value_(other.value_) {}

KesString::KesString(KesString&& other) noexcept
    : value_(std::move(other.value_)), cache_(std::move(other.cache_)) {
  // Leaves |other| empty whatever the library move left behind, matching the moved-from state the
  // header promises.
  other.value_.clear();
  other.value_.shrink_to_fit();
}

KesString::KesString(const char16_t* text) {
  guarded([&] { value_.assign(viewOf(text)); });
}

KesString::KesString(const char* text, KesStringEncoding encoding) {
  // A null narrow text gives an empty string.
  if (text == nullptr) {
    return;
  }
  guarded([&] {
    // Any encoding other than ANSI is decoded as UTF-8.
    if (encoding == KesStringEncodingAnsi) {
      unicode::ansiToUtf16(text, value_);
    } else {
      unicode::utf8ToUtf16(text, value_);
    }
  });
}

KesString::~KesString() = default;

KesString& KesString::operator=(const KesString& other) {
  if (this != &other) {
    guarded([&] { value_ = other.value_; });
  }
  return *this;
}

KesString& KesString::operator=(KesString&& other) noexcept {
  if (this != &other) {
    value_ = std::move(other.value_);
    cache_ = std::move(other.cache_);
    other.value_.clear();
    other.value_.shrink_to_fit();
  }
  return *this;
}

KesString& KesString::operator=(const char16_t* text) {
  guarded([&] {
    if (text == nullptr) {
      value_.clear();
    } else {
      // The text may point into this string.
      std::u16string copy(text);
      value_.swap(copy);
    }
  });
  return *this;
}

KesString& KesString::operator=(const char* text) {
  // The text is decoded into a local and then swapped in, so a failed decode throws before the
  // current text changes.
  std::u16string decoded;
  if (text != nullptr) {
    guarded([&] { unicode::utf8ToUtf16(text, decoded); });
  }
  value_.swap(decoded);
  return *this;
}

KesString KesString::ObjString() const {
  // A string describes itself by its own text.
  return *this;
}

KesObject* KesString::CopyObj() const {
  return new KesString(*this);
}

char16_t KesString::GetAt(int index) const {
  if (index < 0 || index > GetLength()) {
    raise(kKesErrorInvalidArgument);
  }
  return value_.c_str()[index];
}

void KesString::Empty() {
  value_.clear();
}

int KesString::CopyTo(char16_t* out, int count) const {
  // |count| must leave room for the NUL: length 3 needs count 4.
  if (out == nullptr || count < GetLength() + 1) {
    return -1;
  }
  // Copies size + 1 units so the terminator comes along.
  std::memcpy(out, value_.c_str(), (value_.size() + 1) * sizeof(char16_t));
  return GetLength();
}

KesString& KesString::Append(const char16_t* text) {
  if (text == nullptr) {
    return *this;
  }
  const std::u16string_view add(text);
  // The length is checked before appending, so an over-long result throws with the text unchanged.
  checkLength(value_.size() + add.size());
  guarded([&] {
    // Text that starts inside this string, up to its NUL, is copied first because appending may
    // reallocate and invalidate it.
    if (add.data() >= value_.data() && add.data() <= value_.data() + value_.size()) {
      const std::u16string copy(add);
      value_.append(copy);
    } else {
      value_.append(add);
    }
  });
  return *this;
}

KesString& KesString::Append(const char* text, KesStringEncoding encoding) {
  // The narrow constructor decodes the text first; a null text decodes to empty and appends
  // nothing.
  const KesString converted(text, encoding);
  return Append(converted.GetString());
}

KesString& KesString::AppendChar(char16_t ch) {
  checkLength(value_.size() + 1);
  guarded([&] { value_.push_back(ch); });
  return *this;
}

int KesString::Insert(int index, const char16_t* text) {
  // A null or empty text changes nothing and just reports the length.
  if (text == nullptr || *text == 0) {
    return GetLength();
  }
  const std::u16string copy(text);  // the text may point into this string
  checkLength(value_.size() + copy.size());
  // A negative index inserts at the front and one past the end appends: Insert(99, u"x") on "ab"
  // gives "abx".
  const size_t at = index < 0 ? 0 : std::min(static_cast<size_t>(index), value_.size());
  guarded([&] { value_.insert(at, copy); });
  return GetLength();
}

int KesString::Delete(int index, int count) {
  // A negative index or count is taken as 0, and the count is clamped to the tail: Delete(1, 10)
  // on "abc" leaves "a".
  const size_t at = index < 0 ? 0 : static_cast<size_t>(index);
  const size_t n = count < 0 ? 0 : static_cast<size_t>(count);
  if (at < value_.size() && n > 0) {
    value_.erase(at, std::min(n, value_.size() - at));
  }
  return GetLength();
}

int KesString::Replace(const KesString& oldText, const KesString& newText) {
  // An empty pattern would match everywhere, so it replaces nothing.
  if (oldText.IsEmpty()) {
    return 0;
  }
  const std::u16string from = oldText.value_;  // either may alias this string
  const std::u16string to = newText.value_;
  int replaced = 0;
  // The result is built aside and swapped in only when something matched. The search resumes after
  // each match, so matches never overlap: replacing "aa" by "b" in "aaa" gives "ba" and returns 1.
  std::u16string result;
  size_t pos = 0;
  for (;;) {
    const size_t hit = value_.find(from, pos);
    if (hit == std::u16string::npos) {
      break;
    }
    guarded([&] {
      result.append(value_, pos, hit - pos);
      result.append(to);
    });
    // Checked after each piece so the limit is hit early; value_ is still untouched because the
    // swap comes last.
    checkLength(result.size());
    pos = hit + from.size();
    ++replaced;
  }
  if (replaced > 0) {
    guarded([&] { result.append(value_, pos, std::u16string::npos); });
    checkLength(result.size());
    value_.swap(result);
  }
  return replaced;
}

int KesString::Replace(char16_t oldChar, char16_t newChar) {
  // Identical characters count as 0 replacements even when present.
  if (oldChar == newChar) {
    return 0;
  }
  int replaced = 0;
  for (char16_t& ch : value_) {
    if (ch == oldChar) {
      ch = newChar;
      ++replaced;
    }
  }
  return replaced;
}

KesString& KesString::Trim() {
  const std::u16string_view t = trimmed(value_);
  // The string is reassigned only when something was trimmed.
  if (t.size() != value_.size()) {
    value_ = std::u16string(t);
  }
  return *this;
}

KesString& KesString::MakeLower() {
  for (char16_t& ch : value_) {
    ch = unicode::toLower(ch);
  }
  return *this;
}

KesString& KesString::MakeUpper() {
  for (char16_t& ch : value_) {
    ch = unicode::toUpper(ch);
  }
  return *this;
}

KesString& KesString::MakeReverse() {
  std::reverse(value_.begin(), value_.end());
  return *this;
}

int KesString::Find(const char16_t* sub, int start) const {
  // A start equal to the length is allowed and matches only an empty |sub|.
  if (sub == nullptr || start < 0 || start > GetLength()) {
    return -1;
  }
  const size_t hit = value_.find(sub, static_cast<size_t>(start));
  return hit == std::u16string::npos ? -1 : static_cast<int>(hit);
}

int KesString::FindOneOf(const char16_t* set) const {
  // An empty set matches nothing.
  if (set == nullptr || *set == 0) {
    return -1;
  }
  const size_t hit = value_.find_first_of(set);
  return hit == std::u16string::npos ? -1 : static_cast<int>(hit);
}

int KesString::ReverseFind(char16_t ch) const {
  const size_t hit = value_.rfind(ch);
  return hit == std::u16string::npos ? -1 : static_cast<int>(hit);
}

KesString KesString::Mid(int first, int count) const {
  // A negative first or count is taken as 0 and substr clamps the count, so Mid(1, 99) on "abc"
  // gives "bc"; a first past the end gives an empty string.
  const size_t at = first < 0 ? 0 : static_cast<size_t>(first);
  const size_t n = count < 0 ? 0 : static_cast<size_t>(count);
  KesString result;
  if (at < value_.size()) {
    result.value_ = value_.substr(at, n);
  }
  return result;
}

KesString KesString::Mid(int first) const {
  // INT_MAX stands for "to the end", since substr clamps it.
  return Mid(first, INT_MAX);
}

KesString KesString::Left(int count) const {
  return Mid(0, count);
}

KesString KesString::Right(int count) const {
  if (count <= 0) {
    return KesString();
  }
  // A count past the length returns the whole text.
  const size_t n = std::min(static_cast<size_t>(count), value_.size());
  KesString result;
  result.value_ = value_.substr(value_.size() - n);
  return result;
}

KesArray<KesString> KesString::Split(const char16_t* delimiters) const {
  KesArray<KesString> tokens;
  const std::u16string_view set = viewOf(delimiters);
  size_t pos = 0;
  const size_t n = value_.size();
  while (pos < n) {
    // Runs of delimiters are skipped, so no empty tokens appear: "a,,b" split on "," gives "a" and
    // "b".
    while (pos < n && set.find(value_[pos]) != std::u16string_view::npos) {
      ++pos;
    }
    if (pos >= n) {
      break;
    }
    size_t end = pos;
    while (end < n && set.find(value_[end]) == std::u16string_view::npos) {
      ++end;
    }
    KesString token;
    token.value_.assign(value_, pos, end - pos);
    tokens.Add(token);
    // end + 1 steps over the delimiter that ended the token, or past the end.
    pos = end + 1;
  }
  return tokens;
}

int KesString::Compare(const char16_t* text) const {
  if (text == nullptr) {
    // A null pointer throws here instead of clamping, so the pointer forms of == and != throw on
    // null too.
    raise(kKesErrorFailure);
  }
  // The view comparison orders char16_t code units as unsigned values; sign() reduces the result
  // to -1, 0 or 1.
  return sign(std::u16string_view(value_).compare(text));
}

int KesString::CompareNoCase(const char16_t* text) const {
  if (text == nullptr) {
    raise(kKesErrorFailure);
  }
  const char16_t* a = value_.c_str();
  // Walks both texts to the first differing lowered unit or their shared NUL. The result is the
  // difference of the lowered units, not just -1, 0 or 1.
  for (;; ++a, ++text) {
    const int ca = unicode::toLower(*a);
    const int cb = unicode::toLower(*text);
    if (ca != cb || ca == 0) {
      return ca - cb;
    }
  }
}

void KesString::AssignDecoded(std::u16string&& text) {
  value_.swap(text);
}

KesString& KesString::FromUTF8(const char* data, int length) {
  // Cleared first, so a null or zero-length input leaves the string empty.
  value_.clear();
  if (data == nullptr || length == 0) {
    return *this;
  }
  // A negative length means the data is NUL-terminated.
  const size_t n = length < 0 ? std::strlen(data) : static_cast<size_t>(length);
  std::u16string decoded;
  guarded([&] { unicode::utf8ToUtf16(std::string_view(data, n), decoded); });
  AssignDecoded(std::move(decoded));
  return *this;
}

KesString KesString::FromUtf8(std::string_view text) {
  KesString result;
  if (!text.empty()) {
    std::u16string decoded;
    guarded([&] { unicode::utf8ToUtf16(text, decoded); });
    result.AssignDecoded(std::move(decoded));
  }
  return result;
}

std::string KesString::ToUtf8() const {
  return guarded([&] { return unicode::utf16ToUtf8(value_); });
}

KesString& KesString::FromUTF8(const KesBuffer& buffer) {
  return FromUTF8(buffer.GetCharBuffer(), static_cast<int>(buffer.Size()));
}

KesString& KesString::FromAnsi(const char* data, int length) {
  // The value is not cleared first: a null input, a zero length or a decode that yields nothing
  // leaves the current text.
  if (data == nullptr || length == 0) {
    return *this;
  }
  const size_t n = length < 0 ? std::strlen(data) : static_cast<size_t>(length);
  std::u16string decoded;
  guarded([&] { unicode::ansiToUtf16(std::string_view(data, n), decoded); });
  if (!decoded.empty()) {
    AssignDecoded(std::move(decoded));
  }
  return *this;
}

KesString& KesString::FromAnsi(const KesBuffer& buffer) {
  return FromAnsi(buffer.GetCharBuffer(), static_cast<int>(buffer.Size()));
}

const char* KesString::UTF8String() {
  // The cache is created on first use and then reused.
  if (!cache_) {
    cache_ = std::make_unique<NarrowCache>();
  }
  // Reconverts on every call and overwrites the buffer, so the pointer from the previous
  // UTF8String() call is invalidated.
  guarded([&] { unicode::utf16ToUtf8(value_, cache_->utf8); });
  return cache_->utf8.c_str();
}

const char* KesString::AnsiString() {
  if (!cache_) {
    cache_ = std::make_unique<NarrowCache>();
  }
  guarded([&] { unicode::utf16ToAnsi(value_, cache_->ansi); });
  return cache_->ansi.c_str();
}

int KesString::UTF8Length() const {
  // Counts the bytes including the NUL, but gives 0 rather than 1 for an empty string.
  return value_.empty() ? 0 : static_cast<int>(unicode::utf8Length(value_) + 1);
}

int KesString::AnsiLength() const {
  if (value_.empty()) {
    return 0;
  }
  std::string narrow;
  unicode::utf16ToAnsi(value_, narrow);
  return static_cast<int>(narrow.size() + 1);
}

namespace {

KesBuffer bufferOf(const std::string& text, bool excludeTerminator) {
  // Sized for the text plus a terminator byte; excludeTerminator shrinks it to exactly the text.
  KesBuffer buffer(static_cast<unsigned>(text.size() + 1));
  std::memcpy(buffer.GetByteBuffer(), text.data(), text.size());
  if (excludeTerminator) {
    buffer.ShrinkTo(static_cast<unsigned>(text.size()));
  }
  return buffer;
}

int copyNarrow(const std::string& text, char* out, int size) {
  // |needed| includes the NUL and is the return value, unlike CopyTo, which returns the length.
  const int needed = static_cast<int>(text.size() + 1);
  if (out == nullptr || size < needed) {
    return -1;
  }
  // The whole output is zeroed, so the byte after the text is the terminator and the rest of the
  // buffer is cleared.
  std::memset(out, 0, static_cast<size_t>(size));
  std::memcpy(out, text.data(), text.size());
  return needed;
}

}  // namespace

KesBuffer KesString::UTF8Buffer(bool excludeTerminator) const {
  return bufferOf(unicode::utf16ToUtf8(value_), excludeTerminator);
}

KesBuffer KesString::AnsiBuffer(bool excludeTerminator) const {
  std::string narrow;
  unicode::utf16ToAnsi(value_, narrow);
  return bufferOf(narrow, excludeTerminator);
}

int KesString::UTF8CopyTo(char* out, int size) const {
  return copyNarrow(unicode::utf16ToUtf8(value_), out, size);
}

int KesString::AnsiCopyTo(char* out, int size) const {
  std::string narrow;
  unicode::utf16ToAnsi(value_, narrow);
  return copyNarrow(narrow, out, size);
}

KesString& KesString::FromInt32(int32_t value) {
  Format(u"%d", value);
  return *this;
}

KesString& KesString::FromUInt32(uint32_t value) {
  // Formats the signed reinterpretation, so 4294967295 prints as -1.
  Format(u"%d", static_cast<int32_t>(value));
  return *this;
}

KesString& KesString::FromInt64(int64_t value) {
  Format(u"%I64d", value);
  return *this;
}

KesString& KesString::FromUInt64(uint64_t value) {
  // The same applies in 64 bits: values above INT64_MAX print as negative numbers.
  Format(u"%I64d", static_cast<int64_t>(value));
  return *this;
}

bool KesString::ScanInt32(int32_t& value, int base) const {
  return scanOne(value_, value, base, true);
}

bool KesString::ScanUInt32(uint32_t& value, int base) const {
  return scanOne(value_, value, base, false);
}

bool KesString::ScanInt64(int64_t& value, int base) const {
  return scanOne(value_, value, base, true);
}

bool KesString::ScanUInt64(uint64_t& value, int base) const {
  return scanOne(value_, value, base, false);
}

int KesString::ScanArrayInt32(int32_t* values, int maxCount, int base) const {
  return scanArray(value_, values, maxCount, base);
}

int KesString::ScanArrayUInt32(uint32_t* values, int maxCount, int base) const {
  return scanArray(value_, values, maxCount, base);
}

void KesString::Format(const char16_t* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  FormatV(fmt, args);
  va_end(args);
}

void KesString::FormatV(const char16_t* fmt, va_list args) {
  std::u16string text;
  guarded([&] {
    text.reserve(64);
    // Output is built in a local so a failure leaves value_ unchanged.
    format::appendWide(text, fmt, args);
  });
  // Checked before the swap, so an oversized result throws with the old text kept.
  checkLength(text.size());
  value_.swap(text);
}

void KesString::AppendFormat(const char16_t* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const size_t before = value_.size();
  // Formats straight into value_. If the result passes the limit, the appended part is cut back to
  // |before| ahead of the throw, restoring the old text.
  guarded([&] { format::appendWide(value_, fmt, args); });
  va_end(args);
  if (value_.size() > static_cast<size_t>(INT_MAX - 1)) {
    value_.resize(before);
    raise(kKesErrorInvalidArgument);
  }
}

KesString KesString::FormatString(const char16_t* fmt, ...) {
  KesString result;
  va_list args;
  va_start(args, fmt);
  result.FormatV(fmt, args);
  va_end(args);
  return result;
}

namespace {

void formatNarrow(std::u16string& out, KesStringEncoding encoding, const char* fmt, va_list args) {
  const bool ansi = encoding == KesStringEncodingAnsi;
  std::string narrow;
  guarded([&] {
    // Formats narrow for the chosen target and then decodes with the matching decoder.
    format::appendNarrow(narrow, fmt, args,
                         ansi ? format::NarrowTarget::kAnsi : format::NarrowTarget::kUtf8);
    std::u16string decoded;
    if (ansi) {
      unicode::ansiToUtf16(narrow, decoded);
    } else {
      unicode::utf8ToUtf16(narrow, decoded);
    }
    // The check runs before the decoded text is appended, so an over-long result leaves |out| as
    // it was.
    checkLength(out.size() + decoded.size());
    out.append(decoded);
  });
}

}  // namespace

void KesString::Format(KesStringEncoding encoding, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  FormatV(encoding, fmt, args);
  va_end(args);
}

void KesString::FormatV(KesStringEncoding encoding, const char* fmt, va_list args) {
  if (encoding != KesStringEncodingUTF8 && encoding != KesStringEncodingAnsi) {
    return;
  }
  std::u16string text;
  // The text is built in a local and swapped in, so a throw leaves the value unchanged.
  formatNarrow(text, encoding, fmt, args);
  value_.swap(text);
}

void KesString::AppendFormat(KesStringEncoding encoding, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  // Appends directly to value_; the limit check inside formatNarrow comes first.
  formatNarrow(value_, encoding, fmt, args);
  va_end(args);
}

KesString KesString::FormatString(KesStringEncoding encoding, const char* fmt, ...) {
  KesString result;
  va_list args;
  va_start(args, fmt);
  // Any encoding other than ANSI is formatted as UTF-8 here, whereas Format and FormatV do nothing
  // for such an encoding.
  formatNarrow(result.value_, encoding == KesStringEncodingAnsi ? encoding : KesStringEncodingUTF8,
               fmt, args);
  va_end(args);
  return result;
}

bool operator==(const KesString& a, const KesString& b) {
  // Compares the full stored texts; the pointer forms instead go through Compare and throw on
  // null.
  return a.Str() == b.Str();
}

bool operator==(const KesString& a, const char16_t* b) {
  return a.Compare(b) == 0;
}

bool operator==(const char16_t* a, const KesString& b) {
  return b.Compare(a) == 0;
}

bool operator!=(const KesString& a, const KesString& b) {
  return !(a == b);
}

bool operator!=(const KesString& a, const char16_t* b) {
  return !(a == b);
}

bool operator!=(const char16_t* a, const KesString& b) {
  return !(a == b);
}

KesString operator+(const KesString& a, const KesString& b) {
  KesString result(a);
  // Appends b's text through its pointer, which stops at b's first NUL.
  result.Append(b.GetString());
  return result;
}

KesString stringWithAnsi(const char* text) {
  return KesString(text, KesStringEncodingAnsi);
}

KesString stringWithUTF8(const char* text) {
  return KesString(text, KesStringEncodingUTF8);
}

}  // namespace kes
