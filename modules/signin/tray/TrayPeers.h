// Sending the tray's commands to other modules: executed at once or queued on the module's
// publisher, or nothing (logged) when the module is not there.
//
// Thread: UI thread (key 1) only, where the commands run.
#pragma once

#include <cstdint>

#include "KesCommandV3.h"
#include "KesPublisherV3.h"
#include "TrayIconActions.h"

namespace kesm::trayPeers {

// The module's publisher; null, with a warning naming the command, when it is not there.
kes::KesPublisherV3* findPeer(const TrayPublisherLookup& lookup,
                              const char16_t* moduleName,
                              const char16_t* commandName,
                              uint32_t commandId);

// Returns 1 when the module was there and ran the command.
template <class TCommand>
int executeOn(const TrayPublisherLookup& lookup, const char16_t* moduleName) {
  kes::KesPublisherV3* publisher = findPeer(lookup, moduleName, TCommand::kName, TCommand::kId);
  if (publisher == nullptr) {
    return 0;
  }
  kes::Execute<kes::KesEmptyCommandResultV3>(publisher, nullptr, kes::KesCommandV3<TCommand>());
  return 1;
}

// Returns 1 when the module was there and the command was queued for it.
template <class TCommand>
int queueOn(const TrayPublisherLookup& lookup, const char16_t* moduleName) {
  kes::KesPublisherV3* publisher = findPeer(lookup, moduleName, TCommand::kName, TCommand::kId);
  if (publisher == nullptr) {
    return 0;
  }
  kes::QueueExecute(publisher, kes::KesCommandV3<TCommand>(), nullptr);
  return 1;
}

}  // namespace kesm::trayPeers
