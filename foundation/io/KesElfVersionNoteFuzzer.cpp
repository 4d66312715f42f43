// Fuzz target for the version-note reader: arbitrary bytes as an ELF file must be
// searched without reading outside them, and the same stamp must come out whether the
// file is read from memory or through the offset reader.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "KesElfVersionNote.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kes::elfNote;
  KesVersionStamp fromMemory{};
  const bool found = findVersionNote(data, size, fromMemory);

  // A reader that, like a file, may deliver less than asked near the end.
  const ReadAt read = [data, size](uint64_t offset, void* out, size_t count) {
    if (offset > size || count > size - offset) {
      return false;
    }
    std::memcpy(out, data + offset, count);
    return true;
  };
  KesVersionStamp fromReader{};
  if (findVersionNote(read, size, fromReader) != found) {
    std::abort();
  }
  if (found && std::memcmp(&fromMemory, &fromReader, sizeof(fromMemory)) != 0) {
    std::abort();
  }
  return 0;
}
