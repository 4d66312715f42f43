// PublisherConfiguration: the configuration module's doorway. It runs the start-up update
// check (command 1, UpdateCheck.h), answers the settings queries 100 and 110 of
// ConfigurationApi.h from its ClientSettings and shows the about dialog (200) through its
// AboutDialogView (a command without a result object is still
// answered, into a local result); other ids are ignored here. The module defines no
// events, so OnDispatchEvent delivers nothing.
//
//   PublisherConfiguration publisher;                     // the framework's settings
//   publisher.SetUpdatePromptView(std::make_shared<...>()); // the module's message dialog
//
// Ownership: copies share the settings and the check's environment.
// Thread: the settings queries on any thread (thread key 0); the check inside a task on
// the UI thread (key 1); SetUpdatePromptView on the UI thread before the check.
#pragma once

#include <memory>

#include "AboutDialogView.h"
#include "ClientSettings.h"
#include "KesPublisherV3.h"
#include "UpdateCheck.h"

namespace kesm {

class PublisherConfiguration : public kes::KesPublisherV3 {
 public:
  // The framework's settings by default; tests give a source of their own.
  PublisherConfiguration();
  explicit PublisherConfiguration(ClientSettingsSource source,
                                  UpdateCheckEnvironment check = UpdateCheckEnvironment());

  // What the check asks the user through; without one every prompt counts as closed.
  void SetUpdatePromptView(std::shared_ptr<UpdatePromptView> view);
  // What command 200 shows the about dialog through; without one the command only logs.
  void SetAboutDialogView(std::shared_ptr<AboutDialogView> view);

  void OnDispatchEvent(kes::KesEventListenerObjectV3* listener, kes::KesObject* args) override;
  void OnExecute(kes::KesTask* task,
                 const kes::KesCommandObjectV3* command,
                 kes::KesRunnable* result) override;

 private:
  // Shared: copies of a publisher share its state, and so its settings.
  std::shared_ptr<ClientSettings> settings_;
  std::shared_ptr<UpdateCheckEnvironment> check_;
  std::shared_ptr<std::shared_ptr<AboutDialogView>> about_;
};

}  // namespace kesm
