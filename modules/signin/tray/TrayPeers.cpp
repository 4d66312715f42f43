/*
 * Finds a peer module's publisher on the UI thread through a lookup that can be swapped out. The
 * framework's lookup asks the global framework for the module by name. A missing lookup or a null
 * result returns null and logs a warning that names the command.
 */
#include "TrayPeers.h"

#include "KesFrameworkV3.h"
#include "KesLogger.h"
#include "KesTaskManager.h"
#include "KesThreadChecker.h"

namespace kesm {

TrayPublisherLookup frameworkPublisherLookup() {
  return [](const char16_t* moduleName) {
    return kes::globalFrameworkV3()->FindPublisher(moduleName);
  };
}

namespace trayPeers {

kes::KesPublisherV3* findPeer(const TrayPublisherLookup& lookup,
                              const char16_t* moduleName,
                              const char16_t* commandName,
                              uint32_t commandId) {
  KES_DCHECK_ON_THREAD(kes::kKesThreadKeyUI);
  // A lookup that converts to false counts the same as a module that is not there.
  kes::KesPublisherV3* publisher = lookup ? lookup(moduleName) : nullptr;
  if (publisher == nullptr) {
    KES_LOG(kes::KesLogLevelWarn)
        .message.Format(u"Publisher Not Found, Module: %s, Command: %s (%d)", moduleName,
                        commandName, static_cast<int>(commandId));
  }
  return publisher;
}

}  // namespace trayPeers

}  // namespace kesm
