// What the framework host's test modules answer about themselves (test code only).

#pragma once

#include <cstdint>

#include "KesCommandV3.h"

namespace kes::test {

// A key 0 command, so that it runs wherever it is executed.
struct QueryModuleStats {
  static constexpr uint32_t kId = 1;
  static constexpr const char16_t* kName = u"QueryModuleStats";
  static constexpr int kThreadKey = 0;
};

struct ModuleStats {
  int entryCalls = 0;   // calls of KesEntry
  int loadedCalls = 0;  // calls of OnLoaded
  int loadedOnKey = -1;
};

}  // namespace kes::test
