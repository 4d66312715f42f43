// What the tray's tests ask the stand-in modules: the commands they received so far.
#pragma once

#include <cstdint>

#include "KesString.h"

namespace kesm::test {

// Thread key 0: answered at once on any thread.
struct QueryReceivedCommands {
  static constexpr uint32_t kId = 9000;
  static constexpr const char16_t* kName = u"QueryReceivedCommands";
  static constexpr int kThreadKey = 0;
};

// The identifiers of the commands received, in order, as "101 200 ..."; the query itself is
// not among them.
struct ReceivedCommands {
  kes::KesString ids;
};

// Forgets what was received.
struct ClearReceivedCommands {
  static constexpr uint32_t kId = 9001;
  static constexpr const char16_t* kName = u"ClearReceivedCommands";
  static constexpr int kThreadKey = 0;
};

}  // namespace kesm::test
