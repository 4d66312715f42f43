// Fuzz target for what the simulator reads from its peers and its data file: query
// strings and form bodies (which must read back the same after encoding every pair
// again), and data files (which must be refused or give well-formed accounts).

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "DevDirectory.h"
#include "DevForm.h"

namespace {

std::string encode(const std::string& text) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace devserver;
  const std::string text(reinterpret_cast<const char*>(data), size);

  const DevFields fields = parseFields(text);
  std::string again;
  for (const auto& [key, value] : fields) {
    if (key.empty() && value.empty()) {
      continue;  // "=" alone: nothing to write back
    }
    again += (again.empty() ? "" : "&") + encode(key) + "=" + encode(value);
  }
  DevFields reread = parseFields(again);
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    if (it->first.empty() && it->second.empty()) {
      continue;
    }
    auto found = reread.find(it->first);
    if (found == reread.end()) {
      std::abort();
    }
    bool matched = false;
    for (auto range = reread.equal_range(it->first); range.first != range.second; ++range.first) {
      if (range.first->second == it->second) {
        reread.erase(range.first);
        matched = true;
        break;
      }
    }
    if (!matched) {
      std::abort();
    }
  }

  // Data files may name portrait files; the fuzzer reads none.
  if (text.find("portraitFile") == std::string::npos) {
    std::string error;
    const auto directory = parseDirectory(text, "/nonexistent", error);
    if (directory) {
      for (const DevUser& user : directory->users) {
        if (user.account.empty() || user.account != toLowerAscii(user.account) ||
            user.portrait.empty()) {
          std::abort();
        }
      }
    } else if (error.empty()) {
      std::abort();
    }
  }
  return 0;
}
