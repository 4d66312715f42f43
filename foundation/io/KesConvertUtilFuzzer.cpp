// Fuzz target for the URL encoding: any decoded text encodes to ASCII that decodes back
// to it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "KesConvertUtil.h"
#include "KesString.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kes;
  KesString input;
  input.FromUTF8(reinterpret_cast<const char*>(data), static_cast<int>(size));
  const KesString decoded = convertUtil::urlDecode(input);
  const KesString encoded = convertUtil::urlEncode(decoded);
  for (char16_t ch : encoded.Str()) {
    if (ch >= 0x80 || ch == u' ') {
      std::abort();
    }
  }
  if (convertUtil::urlDecode(encoded) != decoded) {
    std::abort();
  }
  return 0;
}
