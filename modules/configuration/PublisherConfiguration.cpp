/*
 * Handles the configuration module's commands. The constructor puts the settings source and the
 * check's environment behind shared pointers, and the setters change the prompt view and the about
 * view in that shared state. OnExecute switches on the command id, does the work and copies the
 * answer into the caller's result object when one is given. Each update check runs on a copy of
 * the environment taken at the start of the command.
 */
#include "PublisherConfiguration.h"

#include "ConfigurationApi.h"
#include "KesCommandV3.h"
#include "KesLogger.h"

namespace kesm {
namespace {

// A null result stays null, so callers skip the copy. Otherwise the cast relies on result having
// been made for TResult by the command's caller.
template <class TResult>
TResult* resultOf(kes::KesRunnable* result) {
  auto* typed = static_cast<kes::KesCommandResultV3<TResult>*>(result);
  return typed != nullptr ? &typed->data : nullptr;
}

}  // namespace

// Uses the framework's settings and a default UpdateCheckEnvironment.
PublisherConfiguration::PublisherConfiguration()
    : PublisherConfiguration(frameworkSettingsSource()) {}

PublisherConfiguration::PublisherConfiguration(ClientSettingsSource source,
                                               UpdateCheckEnvironment check)
    : settings_(std::make_shared<ClientSettings>(std::move(source))),
      check_(std::make_shared<UpdateCheckEnvironment>(std::move(check))),
      about_(std::make_shared<std::shared_ptr<AboutDialogView>>()) {}

void PublisherConfiguration::SetUpdatePromptView(std::shared_ptr<UpdatePromptView> view) {
  check_->view = std::move(view);
}

void PublisherConfiguration::SetAboutDialogView(std::shared_ptr<AboutDialogView> view) {
  *about_ = std::move(view);
}

void PublisherConfiguration::OnDispatchEvent(kes::KesEventListenerObjectV3* /*listener*/,
                                             kes::KesObject* /*args*/) {}

void PublisherConfiguration::OnExecute(kes::KesTask* task,
                                       const kes::KesCommandObjectV3* command,
                                       kes::KesRunnable* result) {
  // With no command nothing runs and result is left as it was.
  if (command == nullptr) {
    return;
  }
  switch (command->CommandId()) {
    case UICommandCheckUpdate::kId: {
      UICommandCheckUpdateResult answer;
      if (task != nullptr) {
        // UpdateCheck takes its environment by value, so a prompt view set after this line is not
        // used by this run.
        answer.code = UpdateCheck(*check_).Run(*task);
      } else {
        // The check waits for the service and the user: it cannot run outside a task.
        KES_LOG_AS(kes::KesLogLevelError, "PublisherConfiguration::OnExecute",
                   "PublisherConfiguration")
            .message = u"UICommandCheckUpdate Outside A Task";
        // Without a task the answer is the unreachable code, and the check is not run at all.
        answer.code = kCheckUpdatePlatformUnreachable;
      }
      // The answer is worked out even with no result object, so its side effects still happen.
      if (auto* out = resultOf<UICommandCheckUpdateResult>(result)) {
        *out = answer;
      }
      break;
    }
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
    case UIShowAboutDialog::kId: {
      // Held for the dialog's modal run, which may outlive a later SetAboutDialogView.
      const std::shared_ptr<AboutDialogView> view = *about_;
      if (view == nullptr) {
        KES_LOG_AS(kes::KesLogLevelWarn, "PublisherConfiguration::OnExecute",
                   "PublisherConfiguration")
            .message = u"UIShowAboutDialog Without A Dialog";
        break;
      }
      // The dialog combines both settings queries, which are read again on each show.
      view->Show(aboutDialogInfo(settings_->ServerSetting(), settings_->ClientSetting()));
      break;
    }
    // Unknown ids leave result untouched.
    default:
      break;
  }
}

}  // namespace kesm
