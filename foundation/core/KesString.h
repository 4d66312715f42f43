// KesString: the system's text value. UTF-16 code units with a terminating NUL, the
// length counted in code units and never including the NUL. UTF-8 and the locale's
// narrow ("ANSI") character set appear only at the edges and are converted here.
//
// Copies are independent values. A moved-from string holds no text and may only be
// destroyed or assigned to. Pointers from GetString() stay valid until the next
// change; those from UTF8String()/AnsiString() until the next call of the same
// operation on this string or its destruction.
//
// Only this class raises exceptions (KesStringException): for an index out of range
// or a length that would overflow (invalid argument), a null pointer in a
// comparison (failure) and exhausted memory (out of memory). Every other operation
// clamps its indexes and does not fail.
//
// Formatting follows the Windows printf conventions on every platform: in a wide
// format "%s" takes a const char16_t* and "%S" a narrow string; in a narrow format
// the reverse; "%I64d" prints a 64-bit integer and "%ld" a 32-bit one.
//
//   KesString line = KesString::FormatString(u"%s ( %d ) %I64d", name.GetString(), 7, id);
//
// Thread: none; a string is used by one thread at a time.

#pragma once

#include <cstdarg>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "KesObject.h"

namespace kes {

class KesBuffer;
template <class T>
class KesArray;

enum KesStringEncoding {
  KesStringEncodingUTF8 = 0,
  KesStringEncodingAnsi = 1,
};

// Error codes carried by KesStringException (the Windows HRESULT values).
inline constexpr uint32_t kKesErrorInvalidArgument = 0x80070057u;
inline constexpr uint32_t kKesErrorFailure = 0x80004005u;
inline constexpr uint32_t kKesErrorOutOfMemory = 0x8007000Eu;

class KES_EXPORT KesStringException : public std::exception {
 public:
  explicit KesStringException(uint32_t code) : code_(code) {}
  uint32_t Code() const { return code_; }
  const char* what() const noexcept override;

 private:
  uint32_t code_;
};

class KES_EXPORT KesString : public KesObject {
 public:
  KesString();
  KesString(const KesString& other);
  KesString(KesString&& other) noexcept;
  KesString(const char16_t* text);  // NOLINT: implicit by design, like the wide literal it holds
  KesString(const char* text, KesStringEncoding encoding);
  ~KesString() override;

  KesString& operator=(const KesString& other);
  KesString& operator=(KesString&& other) noexcept;
  KesString& operator=(const char16_t* text);
  // Converts the narrow text as UTF-8.
  KesString& operator=(const char* text);

  KesString ObjString() const override;
  KesObject* CopyObj() const override;

  const char16_t* GetString() const { return value_.c_str(); }
  operator const char16_t*() const { return value_.c_str(); }
  int GetLength() const { return static_cast<int>(value_.size()); }
  bool IsEmpty() const { return value_.empty(); }
  // The code unit at |index|; |index| == length yields the NUL. Throws for others.
  char16_t GetAt(int index) const;
  void Empty();
  // Copies the text and its NUL when |count| >= length + 1 and returns the length;
  // otherwise returns -1 and writes nothing.
  int CopyTo(char16_t* out, int count) const;

  KesString& Append(const char16_t* text);
  KesString& Append(const char* text, KesStringEncoding encoding);
  KesString& AppendChar(char16_t ch);
  KesString& operator+=(const char16_t* text) { return Append(text); }
  KesString& operator+=(char16_t ch) { return AppendChar(ch); }
  int Insert(int index, const char16_t* text);
  int Delete(int index, int count = 1);
  int Replace(const KesString& oldText, const KesString& newText);
  int Replace(char16_t oldChar, char16_t newChar);
  KesString& Trim();
  KesString& MakeLower();
  KesString& MakeUpper();
  KesString& MakeReverse();

  int Find(const char16_t* sub, int start = 0) const;
  int FindOneOf(const char16_t* set) const;
  int ReverseFind(char16_t ch) const;
  KesString Mid(int first, int count) const;
  KesString Mid(int first) const;
  KesString Left(int count) const;
  KesString Right(int count) const;
  KesArray<KesString> Split(const char16_t* delimiters) const;

  // -1, 0 or 1 comparing code units as unsigned numbers; a prefix sorts first.
  int Compare(const char16_t* text) const;
  // Case-insensitive comparison (simple Unicode case folding of the BMP).
  int CompareNoCase(const char16_t* text) const;
  bool operator<(const KesString& other) const { return Compare(other) < 0; }
  bool operator>(const KesString& other) const { return Compare(other) > 0; }

  KesString& FromUTF8(const char* data, int length);
  KesString& FromUTF8(const KesBuffer& buffer);
  // The one conversion pair for code that works with standard strings: the whole view is
  // converted (its length, not a terminator, ends it), invalid sequences as in FromUTF8.
  static KesString FromUtf8(std::string_view text);
  std::string ToUtf8() const;
  KesString& FromAnsi(const char* data, int length);
  KesString& FromAnsi(const KesBuffer& buffer);
  const char* UTF8String();
  const char* AnsiString();
  int UTF8Length() const;
  int AnsiLength() const;
  KesBuffer UTF8Buffer(bool excludeTerminator) const;
  KesBuffer AnsiBuffer(bool excludeTerminator) const;
  int UTF8CopyTo(char* out, int size) const;
  int AnsiCopyTo(char* out, int size) const;

  // "%d" of the value; FromUInt32 takes its argument as signed as well.
  KesString& FromInt32(int32_t value);
  KesString& FromUInt32(uint32_t value);
  KesString& FromInt64(int64_t value);
  KesString& FromUInt64(uint64_t value);
  bool ScanInt32(int32_t& value, int base = 10) const;
  bool ScanUInt32(uint32_t& value, int base = 10) const;
  bool ScanInt64(int64_t& value, int base = 10) const;
  bool ScanUInt64(uint64_t& value, int base = 10) const;
  int ScanArrayInt32(int32_t* values, int maxCount, int base = 10) const;
  int ScanArrayUInt32(uint32_t* values, int maxCount, int base = 10) const;

  void Format(const char16_t* fmt, ...);
  void FormatV(const char16_t* fmt, va_list args);
  void AppendFormat(const char16_t* fmt, ...);
  static KesString FormatString(const char16_t* fmt, ...);
  // Narrow formats: the text is formatted narrow, then decoded. Format and FormatV
  // leave the value unchanged for an encoding other than UTF-8 or ANSI.
  void Format(KesStringEncoding encoding, const char* fmt, ...);
  void FormatV(KesStringEncoding encoding, const char* fmt, va_list args);
  void AppendFormat(KesStringEncoding encoding, const char* fmt, ...);
  static KesString FormatString(KesStringEncoding encoding, const char* fmt, ...);

  // The text as a standard string, for code that works with the standard library.
  const std::u16string& Str() const { return value_; }

 private:
  struct NarrowCache;

  void AssignDecoded(std::u16string&& text);

  std::u16string value_;
  std::unique_ptr<NarrowCache> cache_;
};

KES_EXPORT bool operator==(const KesString& a, const KesString& b);
KES_EXPORT bool operator==(const KesString& a, const char16_t* b);
KES_EXPORT bool operator==(const char16_t* a, const KesString& b);
KES_EXPORT bool operator!=(const KesString& a, const KesString& b);
KES_EXPORT bool operator!=(const KesString& a, const char16_t* b);
KES_EXPORT bool operator!=(const char16_t* a, const KesString& b);
KES_EXPORT KesString operator+(const KesString& a, const KesString& b);

KES_EXPORT KesString stringWithAnsi(const char* text);
KES_EXPORT KesString stringWithUTF8(const char* text);

}  // namespace kes

#include "KesArray.h"
