// The sign-in manager's view of its host: publishers of other modules, the settings in the
// registry, the program's version and the exit. FrameworkSignInEnvironment forwards to the
// framework host; tests use their own.
#pragma once

#include <cstdint>

#include "KesBuffer.h"
#include "KesPublisherV3.h"
#include "KesString.h"

namespace kesm {

class SignInEnvironment {
 public:
  virtual ~SignInEnvironment() = default;
  virtual kes::KesPublisherV3* FindPublisher(const char16_t* moduleName) = 0;
  virtual int WriteRegValue(const kes::KesString& subKey,
                            const char16_t* valueName,
                            const kes::KesString& value) = 0;
  virtual int WriteRegValue(const kes::KesString& subKey,
                            const char16_t* valueName,
                            const kes::KesBuffer& value) = 0;
  virtual uint16_t ExeVersionNumber() = 0;
  virtual void QueueAppExit() = 0;
};

class FrameworkSignInEnvironment : public SignInEnvironment {
 public:
  kes::KesPublisherV3* FindPublisher(const char16_t* moduleName) override;
  int WriteRegValue(const kes::KesString& subKey,
                    const char16_t* valueName,
                    const kes::KesString& value) override;
  int WriteRegValue(const kes::KesString& subKey,
                    const char16_t* valueName,
                    const kes::KesBuffer& value) override;
  uint16_t ExeVersionNumber() override;
  void QueueAppExit() override;
};

}  // namespace kesm
