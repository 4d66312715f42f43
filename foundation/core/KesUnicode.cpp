/*
 * Converts text between UTF-8, UTF-16 and the locale's narrow character set, and classifies UTF-16
 * code units. UTF-8 decoding runs in decodeUtf8, which copies runs of eight ASCII bytes at once
 * and otherwise validates each sequence by its lead byte; UTF-8 encoding is done by appendUtf8,
 * whose byte counts utf8Length reproduces. Narrow text goes through a per-thread AnsiConverter
 * that holds a pair of iconv descriptors for the current code set; when Prepare reports UTF-8 or a
 * set iconv cannot open, the narrow functions use the UTF-8 paths instead. Case mapping and white
 * space test ASCII directly and use one process-wide C.UTF-8 locale for everything else.
 */
#include "KesUnicode.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include <errno.h>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <wctype.h>

namespace kes::unicode {

namespace {

constexpr char16_t kReplacement = 0xFFFD;

inline bool isContinuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

// True when none of the eight bytes is NUL and none has the high bit set.
inline bool isPlainAscii8(uint64_t v) {
  constexpr uint64_t kLow = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  // Subtracting 1 from each byte borrows into the high bit of a byte that was 0x00 (0x00 - 0x01
  // gives 0xFF, and ~0x00 keeps that bit), so hasZero is exact once the high-bit test has ruled
  // out bytes of 0x80 or more.
  const bool hasZero = ((v - kLow) & ~v & kHigh) != 0;
  return (v & kHigh) == 0 && !hasZero;
}

// Writes the decoded code units to |out| (room for in.size() units) and returns how
// many were written.
size_t decodeUtf8(const unsigned char* p, size_t n, char16_t* out) {
  // The output never outgrows the input: one byte gives at most one unit, and only a four-byte
  // sequence gives two units, so |out| needs room for n units.
  char16_t* const start = out;
  size_t i = 0;
  while (i < n) {
    // Eight NUL-free ASCII bytes widen straight to eight units; a block with a NUL or a non-ASCII
    // byte falls through to the byte-by-byte path, which is where a NUL stops decoding.
    if (i + 8 <= n) {
      uint64_t v;
      std::memcpy(&v, p + i, 8);
      if (isPlainAscii8(v)) {
        for (int k = 0; k < 8; ++k) {
          out[k] = p[i + k];
        }
        out += 8;
        i += 8;
        continue;
      }
    }
    const unsigned char lead = p[i];
    if (lead < 0x80) {
      if (lead == 0) {
        break;
      }
      *out++ = lead;
      ++i;
      continue;
    }
    // Bounds of the second byte and the number of continuation bytes by lead byte.
    unsigned char lo = 0x80, hi = 0xBF;
    int extra;
    // C0 and C1 (which could only start overlong forms), F5 and above, and stray continuation
    // bytes 80..BF all reach the else branch and become one replacement each. The narrowed
    // second-byte ranges reject E0 overlongs (below A0), ED-encoded surrogates (above 9F), F0
    // overlongs (below 90) and F4 values beyond U+10FFFF (above 8F).
    if (lead >= 0xC2 && lead <= 0xDF) {
      extra = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      extra = 2;
      if (lead == 0xE0) {
        lo = 0xA0;
      } else if (lead == 0xED) {
        hi = 0x9F;
      }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      extra = 3;
      if (lead == 0xF0) {
        lo = 0x90;
      } else if (lead == 0xF4) {
        hi = 0x8F;
      }
    } else {
      *out++ = kReplacement;
      ++i;
      continue;
    }
    // 0x3F >> extra keeps 0x1F, 0x0F or 0x07 of the lead for 2-, 3- and 4-byte forms. Example F0
    // 9F 98 80: cp goes 0x00, 0x1F, 0x7D8, 0x1F600.
    uint32_t cp = lead & (0x3F >> extra);
    size_t j = i + 1;
    bool ok = true;
    for (int k = 0; k < extra; ++k, ++j) {
      if (j >= n) {
        ok = false;
        break;
      }
      const unsigned char b = p[j];
      // Only the second byte gets the narrowed range; later bytes only need the form 10xxxxxx.
      if (k == 0 ? (b < lo || b > hi) : !isContinuation(b)) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (b & 0x3F);
    }
    if (!ok) {
      // The maximal subpart read so far becomes one replacement; the offending byte is
      // looked at again as a possible lead.
      *out++ = kReplacement;
      // Example "\xE4\xB8z": the break comes before ++j, so j points at 'z'; E4 B8 yield one
      // replacement and 'z' decodes next.
      i = j;
      continue;
    }
    // Example 0x1F600: minus 0x10000 is 0xF600, giving 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 =
    // 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      *out++ = static_cast<char16_t>(0xD800 + (cp >> 10));
      *out++ = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      *out++ = static_cast<char16_t>(cp);
    }
    i = j;
  }
  return static_cast<size_t>(out - start);
}

inline bool isHighSurrogate(char16_t c) {
  return c >= 0xD800 && c <= 0xDBFF;
}
inline bool isLowSurrogate(char16_t c) {
  return c >= 0xDC00 && c <= 0xDFFF;
}

// Locale-independent Unicode tables of glibc for case mapping and white space.
locale_t unicodeLocale() {
  // Created once on first use and kept for the life of the process; newlocale returns null when
  // C.UTF-8 is not available, and the callers then fall back to ASCII-only behaviour.
  static const locale_t locale = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return locale;
}

// Native byte order lets iconv read and write char16_t buffers directly, and the explicit LE/BE
// name keeps iconv from writing or expecting a byte-order mark.
constexpr const char* kUtf16Native =
    std::endian::native == std::endian::little ? "UTF-16LE" : "UTF-16BE";

// iconv descriptors for the locale's narrow set, kept per thread and reopened when
// the locale's code set changes.
class AnsiConverter {
 public:
  ~AnsiConverter() { Close(); }

  // False when the narrow set is UTF-8 or iconv does not know it.
  bool Prepare() {
    // CODESET follows the current LC_CTYPE setting; a missing or empty name is treated as UTF-8.
    const char* codeset = nl_langinfo(CODESET);
    if (codeset == nullptr || *codeset == '\0') {
      codeset = "UTF-8";
    }
    // A locale change between calls shows up as a different name and reopens both descriptors;
    // while the name stays the same the open descriptors are reused.
    if (codeset_ != codeset) {
      Close();
      codeset_ = codeset;
      utf8_ = isUtf8Name(codeset_);
      if (!utf8_) {
        decode_ = iconv_open(kUtf16Native, codeset);
        encode_ = iconv_open(codeset, kUtf16Native);
      }
    }
    // A failed iconv_open leaves that descriptor at kInvalid, so an unknown set also returns false
    // and the callers take the UTF-8 paths.
    return !utf8_ && decode_ != kInvalid && encode_ != kInvalid;
  }

  void Decode(std::string_view in, std::u16string& out) {
    // Resets the shift state an earlier call may have left mid-sequence.
    iconv(decode_, nullptr, nullptr, nullptr, nullptr);
    out.resize(in.size() + 4);
    char* src = const_cast<char*>(in.data());
    size_t srcLeft = in.size();
    size_t written = 0;
    while (srcLeft > 0) {
      char* dst = reinterpret_cast<char*>(out.data() + written);
      size_t dstLeft = (out.size() - written) * sizeof(char16_t);
      // iconv advances src and dst past what it converted, so |written| is recomputed from dst
      // after every call, including a failed one.
      const size_t r = iconv(decode_, &src, &srcLeft, &dst, &dstLeft);
      written = static_cast<size_t>(reinterpret_cast<char16_t*>(dst) - out.data());
      if (r != static_cast<size_t>(-1)) {
        break;
      }
      // Output full: the converted part stays, the buffer grows to twice its size plus 8, and the
      // loop resumes where iconv stopped.
      if (errno == E2BIG) {
        out.resize(out.size() * 2 + 8);
        continue;
      }
      // An undecodable or truncated sequence: one replacement per byte skipped.
      if (written == out.size()) {
        out.resize(out.size() * 2 + 8);
      }
      out[written++] = kReplacement;
      // One undecodable byte is skipped, and the shift state is reset so the next byte is read as
      // a fresh start.
      ++src;
      --srcLeft;
      iconv(decode_, nullptr, nullptr, nullptr, nullptr);
    }
    out.resize(written);
  }

  void Encode(std::u16string_view in, std::string& out) {
    iconv(encode_, nullptr, nullptr, nullptr, nullptr);
    // Two bytes per unit plus eight covers single- and double-byte sets; anything wider grows
    // through the E2BIG path.
    out.resize(in.size() * 2 + 8);
    char* src = reinterpret_cast<char*>(const_cast<char16_t*>(in.data()));
    size_t srcLeft = in.size() * sizeof(char16_t);
    size_t written = 0;
    while (srcLeft > 0) {
      char* dst = out.data() + written;
      size_t dstLeft = out.size() - written;
      const size_t r = iconv(encode_, &src, &srcLeft, &dst, &dstLeft);
      written = static_cast<size_t>(dst - out.data());
      // Success means iconv consumed all input, so srcLeft is zero here.
      if (r != static_cast<size_t>(-1)) {
        break;
      }
      if (errno == E2BIG) {
        out.resize(out.size() * 2 + 8);
        continue;
      }
      // A character the narrow set cannot hold, or an unpaired surrogate.
      if (written == out.size()) {
        out.resize(out.size() * 2 + 8);
      }
      out[written++] = '?';
      const char16_t unit = *reinterpret_cast<const char16_t*>(src);
      // A surrogate pair the set cannot hold is skipped as one character and so gives one '?',
      // while a lone surrogate skips one unit.
      size_t skip = sizeof(char16_t);
      if (isHighSurrogate(unit) && srcLeft >= 2 * sizeof(char16_t) &&
          isLowSurrogate(*reinterpret_cast<const char16_t*>(src + sizeof(char16_t)))) {
        skip *= 2;
      }
      src += skip;
      srcLeft -= skip;
      iconv(encode_, nullptr, nullptr, nullptr, nullptr);
    }
    out.resize(written);
  }

 private:
  // The value iconv_open returns on failure; it also marks a descriptor that is closed or was
  // never opened.
  static inline const iconv_t kInvalid = reinterpret_cast<iconv_t>(-1);

  static bool isUtf8Name(const std::string& name) {
    return strcasecmp(name.c_str(), "UTF-8") == 0 || strcasecmp(name.c_str(), "UTF8") == 0;
  }

  void Close() {
    if (decode_ != kInvalid) {
      iconv_close(decode_);
    }
    if (encode_ != kInvalid) {
      iconv_close(encode_);
    }
    decode_ = encode_ = kInvalid;
    codeset_.clear();
  }

  std::string codeset_;
  bool utf8_ = false;
  iconv_t decode_ = kInvalid;
  iconv_t encode_ = kInvalid;
};

AnsiConverter& ansiConverter() {
  // One converter per thread, so the conversion state of its descriptors is never shared between
  // threads.
  thread_local AnsiConverter converter;
  return converter;
}

}  // namespace

void utf8ToUtf16(std::string_view in, std::u16string& out) {
  // Sized for the worst case of one unit per input byte, then trimmed to the count decodeUtf8
  // returns.
  out.resize(in.size());
  const size_t n =
      decodeUtf8(reinterpret_cast<const unsigned char*>(in.data()), in.size(), out.data());
  out.resize(n);
}

size_t utf8Length(std::u16string_view in) {
  // Counts exactly the bytes appendUtf8 writes. Example 'a', U+D800, 'b', U+DC00: 1 + 3 + 1 + 3 =
  // 8.
  size_t bytes = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    const char16_t c = in[i];
    if (c < 0x80) {
      bytes += 1;
    } else if (c < 0x800) {
      bytes += 2;
    } else if (isHighSurrogate(c) && i + 1 < in.size() && isLowSurrogate(in[i + 1])) {
      bytes += 4;
      ++i;
    } else {
      bytes += 3;  // BMP character, or an unpaired surrogate written as U+FFFD
    }
  }
  return bytes;
}

void utf16ToUtf8(std::u16string_view in, std::string& out) {
  out.clear();
  appendUtf8(in, out);
}

void appendUtf8(std::u16string_view in, std::string& out) {
  // At most 3 bytes per UTF-16 unit: a surrogate pair (2 units) takes 4.
  const size_t start = out.size();
  // Text already in |out| before |start| is kept; the worst-case size is trimmed to the bytes
  // written at the end.
  out.resize(start + in.size() * 3);
  char* p = out.data() + start;
  for (size_t i = 0; i < in.size(); ++i) {
    uint32_t c = in[i];
    if (c < 0x80) {
      *p++ = static_cast<char>(c);
      continue;
    }
    if (c < 0x800) {
      *p++ = static_cast<char>(0xC0 | (c >> 6));
      *p++ = static_cast<char>(0x80 | (c & 0x3F));
      continue;
    }
    if (isHighSurrogate(static_cast<char16_t>(c)) && i + 1 < in.size() &&
        isLowSurrogate(in[i + 1])) {
      // Example D83D DE00: (0x3D << 10) = 0xF400, plus 0x200 and 0x10000 gives 0x1F600, written as
      // F0 9F 98 80.
      c = 0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      ++i;
      *p++ = static_cast<char>(0xF0 | (c >> 18));
      *p++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *p++ = static_cast<char>(0x80 | (c & 0x3F));
      continue;
    }
    // Only an unpaired surrogate is still in D800..DFFF here: a high unit with no low unit after
    // it, or a low unit on its own.
    if (c >= 0xD800 && c <= 0xDFFF) {
      c = kReplacement;
    }
    *p++ = static_cast<char>(0xE0 | (c >> 12));
    *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *p++ = static_cast<char>(0x80 | (c & 0x3F));
  }
  out.resize(static_cast<size_t>(p - out.data()));
}

std::string utf16ToUtf8(std::u16string_view in) {
  std::string out;
  utf16ToUtf8(in, out);
  return out;
}

bool ansiIsUtf8() {
  // Also true when iconv cannot open the locale's set, since the narrow functions then use UTF-8
  // as well.
  return !ansiConverter().Prepare();
}

void ansiToUtf16(std::string_view in, std::u16string& out) {
  in = in.substr(0, in.find('\0'));
  // The input was already cut at its first NUL, so the iconv path stops there just as utf8ToUtf16
  // does.
  AnsiConverter& converter = ansiConverter();
  if (!converter.Prepare()) {
    utf8ToUtf16(in, out);
    return;
  }
  converter.Decode(in, out);
}

void utf16ToAnsi(std::u16string_view in, std::string& out) {
  AnsiConverter& converter = ansiConverter();
  // A UTF-8 or unusable set gives UTF-8 output, where an unpaired surrogate becomes U+FFFD instead
  // of '?'.
  if (!converter.Prepare()) {
    utf16ToUtf8(in, out);
    return;
  }
  converter.Encode(in, out);
}

char16_t toLower(char16_t ch) {
  if (ch < 0x80) {
    // ASCII upper and lower case letters differ by 32, so no locale lookup is needed.
    return (ch >= u'A' && ch <= u'Z') ? static_cast<char16_t>(ch + 32) : ch;
  }
  const locale_t locale = unicodeLocale();
  if (locale == nullptr) {
    return ch;
  }
  const wint_t lower = towlower_l(ch, locale);
  // A mapping outside the BMP cannot fit one code unit, so the character is returned unchanged.
  return lower <= 0xFFFF ? static_cast<char16_t>(lower) : ch;
}

char16_t toUpper(char16_t ch) {
  if (ch < 0x80) {
    return (ch >= u'a' && ch <= u'z') ? static_cast<char16_t>(ch - 32) : ch;
  }
  const locale_t locale = unicodeLocale();
  if (locale == nullptr) {
    return ch;
  }
  const wint_t upper = towupper_l(ch, locale);
  return upper <= 0xFFFF ? static_cast<char16_t>(upper) : ch;
}

bool isSpace(char16_t ch) {
  if (ch < 0x80) {
    // ASCII white space is the space and 0x09 through 0x0D: tab, line feed, vertical tab, form
    // feed and carriage return.
    return ch == u' ' || (ch >= 0x09 && ch <= 0x0D);
  }
  const locale_t locale = unicodeLocale();
  // Without the C.UTF-8 locale no non-ASCII character counts as space.
  return locale != nullptr && iswspace_l(ch, locale) != 0;
}

}  // namespace kes::unicode
