// Fuzz target for the credential file store's text form: whatever entries are read
// from arbitrary bytes stay within the limits and survive writing and reading again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "KesCredentialStore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kes::credentialStore;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<KesCredential> first;
  if (!parseFile(text, first)) {
    return 0;
  }
  if (first.size() > kMaxFileEntries) {
    std::abort();
  }
  std::vector<KesCredential> second;
  if (!parseFile(serializeFile(first), second) || second.size() != first.size()) {
    std::abort();
  }
  for (size_t i = 0; i < first.size(); ++i) {
    if (first[i].target.empty() || first[i].target.size() > kMaxTargetChars ||
        first[i].userName.size() > kMaxUserChars || first[i].secret.size() > kMaxSecretBytes ||
        second[i].target != first[i].target || second[i].userName != first[i].userName ||
        second[i].secret != first[i].secret) {
      std::abort();
    }
  }
  return 0;
}
