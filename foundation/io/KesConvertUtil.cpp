/*
 * Percent-encodes text for form fields and query values over its UTF-8 bytes, and decodes it back.
 * urlDecode converts to UTF-8, runs the byte decoder, then reads the result as UTF-8, so the
 * escapes of a multibyte character join up again only after every byte is restored.
 */
#include "KesConvertUtil.h"

#include <string>

#include "KesUnicode.h"

namespace kes::convertUtil {

namespace {

int hexValue(char ch) {
  if (ch >= '0' && ch <= '9') {
    return ch - '0';
  }
  if (ch >= 'a' && ch <= 'f') {
    return ch - 'a' + 10;
  }
  if (ch >= 'A' && ch <= 'F') {
    return ch - 'A' + 10;
  }
  return -1;
}

bool passesUnchanged(unsigned char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
         ch == '-' || ch == '_' || ch == '.' || ch == '~';
}

}  // namespace

KesString urlEncode(const KesString& text) {
  static const char kDigits[] = "0123456789ABCDEF";
  const std::string bytes = text.ToUtf8();
  std::string out;
  out.reserve(bytes.size() * 3);
  for (const char c : bytes) {
    const auto ch = static_cast<unsigned char>(c);
    if (passesUnchanged(ch)) {
      out.push_back(c);
    } else if (ch == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // The high four bits give the first digit and the low four the second: '&' is 0x26, so it
      // becomes "%26".
      out.push_back(kDigits[ch >> 4]);
      out.push_back(kDigits[ch & 0x0f]);
    }
  }
  return KesString::FromUtf8(out);
}

KesString urlDecode(const KesString& text) {
  return KesString::FromUtf8(urlDecodeBytes(text.ToUtf8()));
}

std::string urlDecodeBytes(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    const char ch = bytes[i];
    if (ch == '+') {
      out.push_back(' ');
      continue;
    }
    // Both digits must be present and hexadecimal; a "%4" or a trailing "%" fails this test, and
    // the "%" is then copied as it is.
    if (ch == '%' && i + 2 < bytes.size() && hexValue(bytes[i + 1]) >= 0 &&
        hexValue(bytes[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(bytes[i + 1]) * 16 + hexValue(bytes[i + 2])));
      i += 2;
      continue;
    }
    out.push_back(ch);
  }
  return out;
}

}  // namespace kes::convertUtil
