/*
 * Builds a random version 4 UUID string from 16 bytes of OpenSSL's RAND_bytes, setting the version
 * and variant bits before hex-encoding.
 */
#include "KesStringUtil.h"

#include <openssl/rand.h>

namespace kes::stringUtil {

KesString UuidString() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof(bytes)) != 1) {
    return KesString();
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static const char16_t kDigits[] = u"0123456789abcdef";
  KesString text;
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 group the 16 bytes as 4-2-2-2-6.
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      text.AppendChar(u'-');
    }
    text.AppendChar(kDigits[bytes[i] >> 4]);
    text.AppendChar(kDigits[bytes[i] & 0x0f]);
  }
  return text;
}

}  // namespace kes::stringUtil
