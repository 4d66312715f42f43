// Fuzz target for the cookie texts of HTTP answers and the URL split: any Set-Cookie text
// parses without harm, its decoded value encodes to letters, digits and "%XX" only and
// decodes back to itself; any URL splits into a path that is empty or starts with "/".

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "KesHttpTransport.h"
#include "KesString.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kes;
  const std::string_view header(reinterpret_cast<const char*>(data), size);
  std::string name;
  std::string value;
  if (http::parseSetCookie(header, name, value)) {
    if (name.empty() || name.size() + value.size() >= header.size()) {
      std::abort();
    }
    const std::string decoded = http::decodeCookieValue(value);
    const std::string encoded = http::encodeCookieValue(decoded);
    for (size_t i = 0; i < encoded.size(); ++i) {
      const char ch = encoded[i];
      const bool alnum =
          (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
      if (!alnum && !(ch == '%' && i + 2 < encoded.size() + 0)) {
        std::abort();
      }
      if (ch == '%') {
        i += 2;
      }
    }
    if (http::decodeCookieValue(encoded) != decoded) {
      std::abort();
    }
  }
  KesString url;
  url.FromUTF8(reinterpret_cast<const char*>(data), static_cast<int>(size));
  http::KesHttpUrlParts parts;
  http::splitUrl(url, parts);
  if (!parts.path.IsEmpty() && parts.path.GetAt(0) != u'/') {
    std::abort();
  }
  return 0;
}
