/*
 * Implements printf-style formatting that appends to a UTF-16 or a narrow string, following
 * Windows conventions. These include %s and %c taking the format's own character width while %S
 * and %C take the other one, the h/l/w width overrides, I32/I64 sizes, "0" padding strings and %p
 * as fixed-width uppercase hex. formatInto walks the format, copies literal runs and, for each
 * '%', calls parseSpec, then parseLengthModifier, then dispatches on the conversion letter.
 * Integers go through emitInteger, strings and characters are converted to the output's encoding
 * and then passed to emitText, and floats are delegated to snprintf by emitFloat. appendWide and
 * appendNarrow are the entry points; a null format leaves the output unchanged.
 */
#include "KesFormat.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <type_traits>
#include <vector>

#include "KesUnicode.h"

namespace kes::format {

namespace {

// Flags, width and precision of one conversion as parsed; the emitters read these and nothing
// else.
struct Spec {
  bool left = false;
  bool plus = false;
  bool space = false;
  bool alt = false;
  bool zero = false;
  int width = 0;
  int precision = -1;  // -1: none given
};

// Size picks the va_arg type; kLong32 ('l') stays 32 bits and kPointer reads 64 bits. Width only
// decides whether %c and %s read a char16_t or a char argument.
enum class Size { kDefault, kChar, kShort, kLong32, kLong64, kPointer, kLongDouble };
enum class Width { kDefault, kNarrow, kWide };

template <class Out>
void pad(Out& out, int count, char fill) {
  if (count > 0) {
    out.append(static_cast<size_t>(count), static_cast<typename Out::value_type>(fill));
  }
}

// Appends ASCII bytes to either output.
template <class Out>
void appendAscii(Out& out, const char* text, size_t n) {
  if constexpr (std::is_same_v<typename Out::value_type, char>) {
    out.append(text, n);
  } else {
    // Each byte is widened through unsigned char, so ASCII text keeps the same code values in
    // UTF-16 output.
    const size_t base = out.size();
    out.resize(base + n);
    for (size_t i = 0; i < n; ++i) {
      out[base + i] = static_cast<unsigned char>(text[i]);
    }
  }
}

template <class Out>
void emitInteger(Out& out, const Spec& spec, uint64_t magnitude, bool negative, char conv) {
  // 72 bytes hold any 64-bit value; octal, the longest case, needs 22 digits.
  char digits[72];
  int n = 0;
  const bool upper = conv == 'X';
  const unsigned base = (conv == 'o') ? 8 : (conv == 'x' || conv == 'X') ? 16 : 10;
  const char* alphabet = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  // A zero magnitude produces no digits (n stays 0); the minimum-digit rule below adds the single
  // "0".
  for (uint64_t v = magnitude; v != 0; v /= base) {
    digits[n++] = alphabet[v % base];
  }
  // The digits are reversed; a precision of zero prints no digit for zero.
  int minDigits = spec.precision >= 0 ? spec.precision : 1;
  // The precision is capped at 512; the leading zeros go through pad, so the digit buffers never
  // see them.
  if (minDigits > 512) {
    minDigits = 512;
  }
  // Example: 5 with precision 3 gives n = 1 and zeros = 2, so "005".
  int zeros = minDigits > n ? minDigits - n : 0;
  // "%#o" ensures a leading 0 unless padding zeros already give one; digits[n - 1] is the most
  // significant digit. With precision 0 and a zero value, this prints a lone "0".
  if (conv == 'o' && spec.alt && zeros == 0 && (n == 0 || digits[n - 1] != '0')) {
    zeros = 1;
  }

  char prefix[3];
  int prefixLength = 0;
  if (conv == 'd' || conv == 'i') {
    if (negative) {
      prefix[prefixLength++] = '-';
    } else if (spec.plus) {
      prefix[prefixLength++] = '+';
    } else if (spec.space) {
      prefix[prefixLength++] = ' ';
    }
  } else if (base == 16 && spec.alt && magnitude != 0) {
    prefix[prefixLength++] = '0';
    prefix[prefixLength++] = upper ? 'X' : 'x';
  }

  const int body = prefixLength + zeros + n;
  int fill = spec.width > body ? spec.width - body : 0;
  // The "0" flag turns the width padding into zeros only when it is not left-justified and no
  // precision is given. Example: "%08x" of 255 gives n = 2 and fill 6, which become zeros, so
  // "000000ff".
  if (!spec.left && spec.zero && spec.precision < 0) {
    zeros += fill;
    fill = 0;
  }
  if (!spec.left) {
    pad(out, fill, ' ');
  }
  appendAscii(out, prefix, static_cast<size_t>(prefixLength));
  pad(out, zeros, '0');
  char forward[72];
  // The digits were produced least significant first, so they are reversed before they are
  // appended.
  for (int i = 0; i < n; ++i) {
    forward[i] = digits[n - 1 - i];
  }
  appendAscii(out, forward, static_cast<size_t>(n));
  if (spec.left) {
    pad(out, fill, ' ');
  }
}

// Appends already converted text with width, precision (a cut in output units) and
// the Windows rule that "0" pads strings with zeros too.
template <class Out, class Char>
void emitText(Out& out, const Spec& spec, const Char* text, size_t n) {
  // The precision cuts output code units, counted after any conversion, not characters.
  if (spec.precision >= 0 && static_cast<size_t>(spec.precision) < n) {
    n = static_cast<size_t>(spec.precision);
  }
  const int fill = spec.width > static_cast<int>(n) ? spec.width - static_cast<int>(n) : 0;
  if (!spec.left) {
    pad(out, fill, spec.zero ? '0' : ' ');
  }
  out.append(text, n);
  if (spec.left) {
    pad(out, fill, ' ');
  }
}

template <class Out>
void emitFloat(Out& out, const Spec& spec, Size size, char conv, long double ld, double d) {
  // At most 12 characters are built ('%', five flags, "*.*", 'L', the conversion, NUL), well
  // inside 32.
  char fmt[32];
  int k = 0;
  fmt[k++] = '%';
  if (spec.left)
    fmt[k++] = '-';
  if (spec.plus)
    fmt[k++] = '+';
  if (spec.space)
    fmt[k++] = ' ';
  if (spec.alt)
    fmt[k++] = '#';
  if (spec.zero)
    fmt[k++] = '0';
  fmt[k++] = '*';
  fmt[k++] = '.';
  fmt[k++] = '*';
  if (size == Size::kLongDouble)
    fmt[k++] = 'L';
  fmt[k++] = conv;
  fmt[k] = '\0';
  // Without a precision, %a passes -1, which snprintf treats as omitted and so prints the exact
  // value; the other conversions default to 6. Precision and width are capped at 4096.
  const int precision = spec.precision < 0 ? ((conv == 'a' || conv == 'A') ? -1 : 6)
                                           : (spec.precision > 4096 ? 4096 : spec.precision);
  const int width = spec.width > 4096 ? 4096 : spec.width;
  char small[128];
  // The format is built above from a fixed set of characters.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  int n = size == Size::kLongDouble ? std::snprintf(small, sizeof small, fmt, width, precision, ld)
                                    : std::snprintf(small, sizeof small, fmt, width, precision, d);
  // On an snprintf error, nothing is appended.
  if (n < 0) {
    return;
  }
  // Output that fits in 128 bytes is appended directly. Otherwise n gives the exact length, and
  // the value is formatted again into a buffer of n + 1 bytes.
  if (static_cast<size_t>(n) < sizeof small) {
    appendAscii(out, small, static_cast<size_t>(n));
    return;
  }
  std::vector<char> big(static_cast<size_t>(n) + 1);
  n = size == Size::kLongDouble ? std::snprintf(big.data(), big.size(), fmt, width, precision, ld)
                                : std::snprintf(big.data(), big.size(), fmt, width, precision, d);
#pragma GCC diagnostic pop
  appendAscii(out, big.data(), static_cast<size_t>(n));
}

template <class Char>
int parseDecimal(const Char*& p) {
  int64_t value = 0;
  while (*p >= '0' && *p <= '9') {
    if (value < 1000000) {
      value = value * 10 + (*p - '0');
    }
    ++p;
  }
  return static_cast<int>(value);
}

// Reads the flags, the width and the precision of one conversion; '*' takes them from |ap|.
template <class Char>
Spec parseSpec(const Char*& p, va_list& ap) {
  Spec spec;
  for (;; ++p) {
    if (*p == '-') {
      spec.left = true;
    } else if (*p == '+') {
      spec.plus = true;
    } else if (*p == ' ') {
      spec.space = true;
    } else if (*p == '#') {
      spec.alt = true;
    } else if (*p == '0') {
      spec.zero = true;
    } else {
      break;
    }
  }
  if (*p == '*') {
    spec.width = va_arg(ap, int);
    // A negative '*' width means left-justify, as in C. INT32_MIN is mapped to INT32_MAX because
    // negating it would overflow.
    if (spec.width < 0) {
      spec.left = true;
      spec.width = spec.width == INT32_MIN ? INT32_MAX : -spec.width;
    }
    ++p;
  } else {
    spec.width = parseDecimal(p);
  }
  if (spec.width > (1 << 20)) {
    spec.width = 1 << 20;
  }
  if (*p == '.') {
    ++p;
    if (*p == '*') {
      spec.precision = va_arg(ap, int);
      // A negative '*' precision counts as no precision.
      if (spec.precision < 0) {
        spec.precision = -1;
      }
      ++p;
    } else {
      spec.precision = parseDecimal(p);
    }
  }
  return spec;
}

// Reads the length modifier of one conversion (h, hh, l, ll, w, L, z, t, j, I, I32, I64).
template <class Char>
void parseLengthModifier(const Char*& p, Size& size, Width& width) {
  // Only one modifier is read; a 'z', 't', 'j' or a bare 'I' means the 64-bit kPointer size. 'h'
  // also selects narrow text for %c and %s, while 'l' and 'w' select wide text.
  switch (*p) {
    case 'h':
      ++p;
      width = Width::kNarrow;
      size = Size::kShort;
      if (*p == 'h') {
        ++p;
        size = Size::kChar;
      }
      break;
    case 'l':
      ++p;
      width = Width::kWide;
      size = Size::kLong32;
      if (*p == 'l') {
        ++p;
        size = Size::kLong64;
      }
      break;
    case 'w':
      ++p;
      width = Width::kWide;
      break;
    case 'L':
      ++p;
      size = Size::kLongDouble;
      break;
    case 'z':
    case 't':
    case 'j':
      ++p;
      size = Size::kPointer;
      break;
    case 'I':
      if (p[1] == '6' && p[2] == '4') {
        p += 3;
        size = Size::kLong64;
      } else if (p[1] == '3' && p[2] == '2') {
        p += 3;
        size = Size::kLong32;
      } else {
        ++p;
        size = Size::kPointer;
      }
      break;
    default:
      break;
  }
}

template <class Char, class Out>
void formatInto(Out& out, const Char* fmt, va_list args, NarrowTarget target) {
  constexpr bool kWideFormat = std::is_same_v<Char, char16_t>;
  va_list ap;
  // The list is copied, so the caller's va_list stays untouched; the copy is ended at the end of
  // the loop.
  va_copy(ap, args);
  std::u16string wideScratch;
  std::string narrowScratch;

  const Char* p = fmt;
  while (*p) {
    if (*p != '%') {
      const Char* run = p;
      while (*p && *p != '%') {
        ++p;
      }
      // The format and output share their character type for each entry point, so literal runs are
      // appended unchanged.
      out.append(run, static_cast<size_t>(p - run));
      continue;
    }
    // start keeps the '%', so unknown or cut-off conversions can be echoed as written.
    const Char* start = p++;
    Spec spec = parseSpec(p, ap);
    Size size = Size::kDefault;
    Width width = Width::kDefault;
    parseLengthModifier(p, size, width);

    const Char conv = *p;
    // Example: a format ending in "%-5" prints "%-5". Any argument taken by '*' stays consumed.
    if (conv == 0) {
      // A format that ends inside a conversion prints what it has.
      out.append(start, static_cast<size_t>(p - start));
      break;
    }
    ++p;
    switch (conv) {
      case 'd':
      case 'i': {
        int64_t v;
        switch (size) {
          case Size::kLong64:
          case Size::kPointer:
            v = va_arg(ap, int64_t);
            break;
          case Size::kShort:
            // Short sizes truncate the promoted int; for example, 70000 under "%hd" prints 4464.
            v = static_cast<int16_t>(va_arg(ap, int));
            break;
          case Size::kChar:
            v = static_cast<int8_t>(va_arg(ap, int));
            break;
          default:
            v = va_arg(ap, int32_t);
            break;
        }
        // The magnitude is computed in unsigned arithmetic, so INT64_MIN gives 2^63 without
        // overflow.
        const uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        emitInteger(out, spec, magnitude, v < 0, 'd');
        break;
      }
      case 'u':
      case 'o':
      case 'x':
      case 'X': {
        uint64_t v;
        switch (size) {
          case Size::kLong64:
          case Size::kPointer:
            v = va_arg(ap, uint64_t);
            break;
          case Size::kShort:
            v = static_cast<uint16_t>(va_arg(ap, unsigned));
            break;
          case Size::kChar:
            v = static_cast<uint8_t>(va_arg(ap, unsigned));
            break;
          default:
            v = va_arg(ap, uint32_t);
            break;
        }
        emitInteger(out, spec, v, false, static_cast<char>(conv));
        break;
      }
      case 'p': {
        const uintptr_t v = reinterpret_cast<uintptr_t>(va_arg(ap, void*));
        Spec pointerSpec = spec;
        // The precision is twice the pointer size (16 digits on 64-bit) and the alt flag is
        // cleared. For example, 0x1234 prints "0000000000001234" with no prefix.
        pointerSpec.precision = static_cast<int>(sizeof(void*) * 2);
        pointerSpec.alt = false;
        emitInteger(out, pointerSpec, v, false, 'X');
        break;
      }
      case 'c':
      case 'C': {
        // Lower case takes the format's own width, upper case the other one.
        bool wide = (conv == 'c') == kWideFormat;
        if (width != Width::kDefault) {
          wide = width == Width::kWide;
        }
        const int value = va_arg(ap, int);
        if (wide) {
          // The value is cut to one UTF-16 unit; for narrow output it is converted to ANSI or
          // UTF-8 according to target.
          const char16_t unit = static_cast<char16_t>(value);
          if constexpr (kWideFormat) {
            emitText(out, spec, &unit, 1);
          } else {
            if (target == NarrowTarget::kAnsi) {
              unicode::utf16ToAnsi(std::u16string_view(&unit, 1), narrowScratch);
            } else {
              unicode::utf16ToUtf8(std::u16string_view(&unit, 1), narrowScratch);
            }
            emitText(out, spec, narrowScratch.data(), narrowScratch.size());
          }
        } else {
          const char byte = static_cast<char>(value);
          if constexpr (kWideFormat) {
            unicode::utf8ToUtf16(std::string_view(&byte, 1), wideScratch);
            // If converting the single byte yields no unit, the byte's own value is used as the
            // code unit.
            if (wideScratch.empty()) {
              wideScratch.push_back(static_cast<unsigned char>(byte));
            }
            emitText(out, spec, wideScratch.data(), wideScratch.size());
          } else {
            emitText(out, spec, &byte, 1);
          }
        }
        break;
      }
      case 's':
      case 'S': {
        bool wide = (conv == 's') == kWideFormat;
        if (width != Width::kDefault) {
          wide = width == Width::kWide;
        }
        if (wide) {
          const char16_t* text = va_arg(ap, const char16_t*);
          // A null string prints "(null)" in either width.
          if (text == nullptr) {
            text = u"(null)";
          }
          if constexpr (kWideFormat) {
            size_t n = 0;
            if (spec.precision >= 0) {
              // With a precision, at most that many units are read, so the text does not need a
              // terminator within that range.
              while (n < static_cast<size_t>(spec.precision) && text[n]) {
                ++n;
              }
            } else {
              n = unicode::length(text);
            }
            emitText(out, spec, text, n);
          } else {
            // A wide string for narrow output is converted whole; the precision then cuts the
            // converted bytes.
            const std::u16string_view view(text);
            if (target == NarrowTarget::kAnsi) {
              unicode::utf16ToAnsi(view, narrowScratch);
            } else {
              unicode::utf16ToUtf8(view, narrowScratch);
            }
            emitText(out, spec, narrowScratch.data(), narrowScratch.size());
          }
        } else {
          const char* text = va_arg(ap, const char*);
          if (text == nullptr) {
            text = "(null)";
          }
          if constexpr (kWideFormat) {
            unicode::utf8ToUtf16(std::string_view(text), wideScratch);
            emitText(out, spec, wideScratch.data(), wideScratch.size());
          } else {
            size_t n = 0;
            if (spec.precision >= 0) {
              while (n < static_cast<size_t>(spec.precision) && text[n]) {
                ++n;
              }
            } else {
              n = std::strlen(text);
            }
            emitText(out, spec, text, n);
          }
        }
        break;
      }
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G':
      case 'a':
      case 'A': {
        long double ld = 0;
        double d = 0;
        // Only the 'L' modifier reads a long double; otherwise the double is read and ld stays 0.
        if (size == Size::kLongDouble) {
          ld = va_arg(ap, long double);
        } else {
          d = va_arg(ap, double);
        }
        emitFloat(out, spec, size, static_cast<char>(conv), ld, d);
        break;
      }
      // %n consumes its pointer argument but writes nothing through it.
      case 'n':
        (void)va_arg(ap, void*);
        break;
      case '%':
        // "%%" prints one '%'; any flags or width given with it are ignored.
        out.push_back('%');
        break;
      default:
        // Not a conversion: the text stands as written.
        out.append(start, static_cast<size_t>(p - start));
        break;
    }
  }
  va_end(ap);
}

}  // namespace

// Narrow arguments to a wide format are always read as UTF-8; the target only matters for narrow
// output.
void appendWide(std::u16string& out, const char16_t* fmt, va_list args) {
  if (fmt == nullptr) {
    return;
  }
  formatInto(out, fmt, args, NarrowTarget::kUtf8);
}

// The target chooses ANSI or UTF-8 for wide arguments placed into the narrow output.
void appendNarrow(std::string& out, const char* fmt, va_list args, NarrowTarget target) {
  if (fmt == nullptr) {
    return;
  }
  formatInto(out, fmt, args, target);
}

}  // namespace kes::format
