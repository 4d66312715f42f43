// Fuzz target for the text converters and the buffer's text decoders: arbitrary bytes
// as UTF-8, as locale text and as Base64 or hexadecimal must decode without reading
// out of bounds, and decoded text must survive the round trip back.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "KesBuffer.h"
#include "KesString.h"
#include "KesUnicode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kes;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  std::u16string wide;
  unicode::utf8ToUtf16(bytes, wide);
  // Whatever was decoded is well formed, so it encodes and decodes to itself.
  const std::string utf8 = unicode::utf16ToUtf8(wide);
  if (utf8.size() != unicode::utf8Length(wide)) {
    std::abort();
  }
  std::u16string again;
  unicode::utf8ToUtf16(utf8, again);
  if (again != wide) {
    std::abort();
  }

  KesString text;
  text.FromUTF8(reinterpret_cast<const char*>(data), static_cast<int>(size));
  text.FromAnsi(reinterpret_cast<const char*>(data), static_cast<int>(size));
  (void)text.AnsiString();

  KesBuffer buffer;
  buffer.FromBase64(text);
  KesBuffer back;
  back.FromBase64(buffer.GetBase64());
  if (back.Size() != buffer.Size()) {
    std::abort();
  }
  buffer.FromHex(text);
  back.FromHex(buffer.GetHexString());
  if (back.Size() != buffer.Size()) {
    std::abort();
  }

  int32_t numbers[8];
  (void)text.ScanArrayInt32(numbers, 8, 0);
  int64_t one;
  (void)text.ScanInt64(one, 0);
  (void)text.Split(u",; ");
  return 0;
}
