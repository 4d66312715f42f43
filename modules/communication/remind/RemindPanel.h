// What the reminder polling asks of the floating panel, and of whoever keeps the module's
// one panel. The panel (a toolkit dialog) implements RemindPanel; the module's entry
// implements RemindEnvironment's panel part. Everything here lives on thread 1.
#pragma once

#include <map>

namespace kesm {

// Count key -> count, in key order. The keys are those UserManager documents.
using RemindCounts = std::map<int, int>;

class RemindPanel {
 public:
  virtual ~RemindPanel() = default;
  // Every badge shows the sum of its keys' counts (absent keys add nothing).
  virtual void ShowCounts(const RemindCounts& counts) = 0;
  // After a sound: show the panel without activating it, move it to the top of the topmost
  // group, and back out of that group unless the panel is set to stay on top.
  virtual void RaiseAfterSound() = 0;
};

}  // namespace kesm
