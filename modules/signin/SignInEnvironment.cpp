/*
 * Implements the host-backed environment: each method forwards one call to the global framework
 * object and returns its result unchanged, holding no state of its own.
 */
#include "SignInEnvironment.h"

#include "KesFrameworkV3.h"

namespace kesm {

kes::KesPublisherV3* FrameworkSignInEnvironment::FindPublisher(const char16_t* moduleName) {
  return kes::globalFrameworkV3()->FindPublisher(moduleName);
}

int FrameworkSignInEnvironment::WriteRegValue(const kes::KesString& subKey,
                                              const char16_t* valueName,
                                              const kes::KesString& value) {
  // The subkey goes to the host as its raw character string, while the value keeps its type, so it
  // decides which of the host's string or buffer writers is called.
  return kes::globalFrameworkV3()->WriteRegValue(subKey.GetString(), valueName, value);
}

int FrameworkSignInEnvironment::WriteRegValue(const kes::KesString& subKey,
                                              const char16_t* valueName,
                                              const kes::KesBuffer& value) {
  return kes::globalFrameworkV3()->WriteRegValue(subKey.GetString(), valueName, value);
}

uint16_t FrameworkSignInEnvironment::ExeVersionNumber() {
  return kes::globalFrameworkV3()->GetExeVersionNumber();
}

void FrameworkSignInEnvironment::QueueAppExit() {
  kes::globalFrameworkV3()->QueueAppExit();
}

}  // namespace kesm
