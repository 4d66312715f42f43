// EntryConfiguration: the configuration module's entry (libKesmConfiguration.so). It holds
// the module's publisher "KesmConfiguration" with the framework's settings and gives it the
// module's dialogs: the message dialog for the update check's prompts and the about dialog.
//
// The module keeps no work running that the exit would have to wait for: the listener link
// reads on thread 2, which the exit sequence stops, so OnAppExit and OnAppExitCountDown
// report all work done at once. An open dialog is ended by the exit sequence with the
// other modal dialogs.
//
// Thread: created by the exported KesEntry on whichever thread first asks for the module;
// OnLoaded and the exit callbacks on thread 1.
#pragma once

#include "KesComponentEntry.h"
#include "PublisherConfiguration.h"

namespace kesm {

class EntryConfiguration : public kes::KesComponentEntry {
 public:
  EntryConfiguration();
  ~EntryConfiguration() override;

  kes::KesPublisherV3* GetPublisher() override;
  void OnLoaded() override;
  void OnAppExit(int* allWorkDone) override;
  void OnAppExitCountDown(int remainMs, int* allWorkDone) override;

 private:
  PublisherConfiguration publisher_;
};

}  // namespace kesm
