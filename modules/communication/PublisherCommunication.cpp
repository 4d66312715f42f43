#include "PublisherCommunication.h"

#include "CommunicationApi.h"
#include "EntryCommunication.h"

namespace kesm {

void PublisherCommunication::OnDispatchEvent(kes::KesEventListenerObjectV3*, kes::KesObject*) {}

void PublisherCommunication::OnExecute(kes::KesTask*,
                                       const kes::KesCommandObjectV3* command,
                                       kes::KesRunnable*) {
  if (command == nullptr) {
    return;
  }
  switch (command->CommandId()) {
    case UICommandLaunchMain::kId:
      entry_->LaunchMain();
      break;
    case UICommandShowUpMainDialog::kId:
      entry_->ShowUpMainDialog();
      break;
    default:
      break;
  }
}

}  // namespace kesm
