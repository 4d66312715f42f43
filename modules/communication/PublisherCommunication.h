// PublisherCommunication: the communication module's doorway. It serves UICommandLaunchMain
// (100) and UICommandShowUpMainDialog (101) on the module's entry; other ids are ignored.
// The module has no events of its own.
#pragma once

#include "KesPublisherV3.h"

namespace kesm {

class EntryCommunication;

class PublisherCommunication : public kes::KesPublisherV3 {
 public:
  explicit PublisherCommunication(EntryCommunication* entry) : entry_(entry) {}

  void OnDispatchEvent(kes::KesEventListenerObjectV3* listener, kes::KesObject* args) override;
  void OnExecute(kes::KesTask* task,
                 const kes::KesCommandObjectV3* command,
                 kes::KesRunnable* result) override;

 private:
  EntryCommunication* entry_;
};

}  // namespace kesm
