#include "KesAppExitHooks.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace kes {

namespace {

std::mutex& hooksLock() {
  static std::mutex lock;
  return lock;
}

std::vector<KesAppExitHook>& hooks() {
  static std::vector<KesAppExitHook> registered;
  return registered;
}

}  // namespace

void addAppExitHook(KesAppExitHook hook) {
  if (hook == nullptr) {
    return;
  }
  std::lock_guard<std::mutex> lock(hooksLock());
  if (std::find(hooks().begin(), hooks().end(), hook) == hooks().end()) {
    hooks().push_back(hook);
  }
}

void runAppExitHooks() {
  std::vector<KesAppExitHook> toRun;
  {
    std::lock_guard<std::mutex> lock(hooksLock());
    toRun = hooks();
  }
  // Outside the lock: a hook may register again (a pool created anew while it runs).
  for (const KesAppExitHook hook : toRun) {
    hook();
  }
}

}  // namespace kes
