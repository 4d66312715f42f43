// Fuzz target for KesSharedMessage::FromBuffer: arbitrary bytes from a pipe peer must be
// decoded without reading outside them, and what was decoded must encode and decode
// back to the same message.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "KesSharedMessage.h"

namespace {

bool sameMessage(const kes::KesSharedMessage& a, const kes::KesSharedMessage& b) {
  if (a.GetType() != b.GetType() || a.GetMethod() != b.GetMethod() ||
      a.GetWParam() != b.GetWParam() || a.GetLParam() != b.GetLParam() ||
      a.CountOfTexts() != b.CountOfTexts()) {
    return false;
  }
  for (int i = 0; i < a.CountOfTexts(); ++i) {
    if (a.GetText(i) != b.GetText(i)) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kes::KesBuffer;
  using kes::KesSharedMessage;
  const KesBuffer in(data, static_cast<unsigned>(size));
  KesSharedMessage message;
  const int result = message.FromBuffer(in);
  if (result != (size >= KesSharedMessage::kHeaderBytes ? 1 : 0)) {
    std::abort();
  }
  (void)message.FullDescription();

  KesBuffer out;
  message.ToBuffer(out);
  KesSharedMessage back;
  if (back.FromBuffer(out) != 1 || !sameMessage(message, back)) {
    std::abort();
  }
  // The header always survives byte for byte.
  if (result == 1) {
    for (unsigned i = 0; i < KesSharedMessage::kHeaderBytes; ++i) {
      if (out[i] != data[i]) {
        std::abort();
      }
    }
  }
  return 0;
}
