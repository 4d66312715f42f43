// The reminder polling's view of its host: the other modules' publishers, the program's
// folder, and the module's one floating panel. FrameworkRemindEnvironment forwards the first
// two to the framework host and leaves the panel to the module's entry; tests use their own.
//
// Thread: thread 1, except AbsolutePathFromRelative (any).
#pragma once

#include <memory>

#include "KesPublisherV3.h"
#include "KesString.h"
#include "RemindPanel.h"

namespace kesm {

class RemindEnvironment {
 public:
  virtual ~RemindEnvironment() = default;
  virtual kes::KesPublisherV3* FindPublisher(const char16_t* moduleName) = 0;
  // The program's folder joined with |relative|.
  virtual kes::KesString AbsolutePathFromRelative(const char16_t* relative) = 0;
  // The floating panel open now, or null. A new panel is a new object, so a holder of the
  // old one's weak reference can tell them apart.
  virtual std::shared_ptr<RemindPanel> CurrentPanel() = 0;
  // Destroys |panel| at once and forgets it, when it is still the current one.
  virtual void DestroyPanel(const std::shared_ptr<RemindPanel>& panel) = 0;
};

class FrameworkRemindEnvironment : public RemindEnvironment {
 public:
  kes::KesPublisherV3* FindPublisher(const char16_t* moduleName) override;
  kes::KesString AbsolutePathFromRelative(const char16_t* relative) override;
};

}  // namespace kesm
