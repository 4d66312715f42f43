// Fuzz target for the reading of route notifications: any datagram is read within its
// bounds, and the answer does not depend on bytes after the datagram's end.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ZimWakeWatcher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Datagrams arrive in a buffer aligned for the message headers.
  std::vector<uint64_t> aligned(size / sizeof(uint64_t) + 1);
  std::memcpy(aligned.data(), data, size);
  const bool adds = kesm::ZimWakeWatcher::AddsDefaultRoute(aligned.data(), size);
  std::memset(reinterpret_cast<char*>(aligned.data()) + size, 0xFF,
              aligned.size() * sizeof(uint64_t) - size);
  if (kesm::ZimWakeWatcher::AddsDefaultRoute(aligned.data(), size) != adds) {
    std::abort();
  }
  return 0;
}
