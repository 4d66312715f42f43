#include "PublisherConfiguration.h"

#include "ConfigurationApi.h"
#include "KesCommandV3.h"

namespace kesm {
namespace {

template <class TResult>
TResult* resultOf(kes::KesRunnable* result) {
  auto* typed = static_cast<kes::KesCommandResultV3<TResult>*>(result);
  return typed != nullptr ? &typed->data : nullptr;
}

}  // namespace

PublisherConfiguration::PublisherConfiguration()
    : PublisherConfiguration(frameworkSettingsSource()) {}

PublisherConfiguration::PublisherConfiguration(ClientSettingsSource source)
    : settings_(std::make_shared<ClientSettings>(std::move(source))) {}

void PublisherConfiguration::OnDispatchEvent(kes::KesEventListenerObjectV3* /*listener*/,
                                             kes::KesObject* /*args*/) {}

void PublisherConfiguration::OnExecute(kes::KesTask* /*task*/,
                                       const kes::KesCommandObjectV3* command,
                                       kes::KesRunnable* result) {
  if (command == nullptr) {
    return;
  }
  switch (command->CommandId()) {
    case SyncQueryServerSetting::kId: {
      SyncQueryServerSettingResult answer = settings_->ServerSetting();
      if (auto* out = resultOf<SyncQueryServerSettingResult>(result)) {
        *out = answer;
      }
      break;
    }
    case SyncQueryClientSetting::kId: {
      SyncQueryClientSettingResult answer = settings_->ClientSetting();
      if (auto* out = resultOf<SyncQueryClientSettingResult>(result)) {
        *out = answer;
      }
      break;
    }
    default:
      break;
  }
}

}  // namespace kesm
