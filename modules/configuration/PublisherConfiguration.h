// PublisherConfiguration: the configuration module's doorway. It answers the settings
// queries 100 and 110 of ConfigurationApi.h from its ClientSettings (a command without a
// result object is still answered, into a local result); other ids are ignored here. The
// module defines no events, so OnDispatchEvent delivers nothing.
//
// Ownership: copies share the settings. Thread: any; the commands carry thread key 0.
#pragma once

#include <memory>

#include "ClientSettings.h"
#include "KesPublisherV3.h"

namespace kesm {

class PublisherConfiguration : public kes::KesPublisherV3 {
 public:
  // The framework's settings by default; tests give a source of their own.
  PublisherConfiguration();
  explicit PublisherConfiguration(ClientSettingsSource source);

  void OnDispatchEvent(kes::KesEventListenerObjectV3* listener, kes::KesObject* args) override;
  void OnExecute(kes::KesTask* task,
                 const kes::KesCommandObjectV3* command,
                 kes::KesRunnable* result) override;

 private:
  // Shared: copies of a publisher share its state, and so its settings.
  std::shared_ptr<ClientSettings> settings_;
};

}  // namespace kesm
