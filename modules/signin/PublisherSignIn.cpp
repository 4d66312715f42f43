/*
 * Routes the framework's calls into the sign-in module. OnDispatchEvent picks the payload type
 * from the listener's event id and hands the typed arguments to that listener. OnExecute switches
 * on the command id, calls the entry's handlers or the shared SignInManager, and copies query
 * answers into the caller's result object. Until SetManager has attached a manager, no command is
 * served.
 */
#include "PublisherSignIn.h"

#include "KesCommandV3.h"
#include "KesEventV3.h"
#include "SignInApi.h"
#include "SignInManager.h"

namespace kesm {
namespace {

// The id names the type: commands and events of an id always carry its payload, so the
// casts are static, as across module libraries run-time type checks cannot be relied on.
template <class TArgs>
void deliver(kes::KesEventListenerObjectV3* listener, kes::KesObject* args) {
  auto* typedListener = static_cast<kes::KesEventListenerV3<TArgs>*>(listener);
  auto* typedArgs = static_cast<kes::KesArgumentV3<TArgs>*>(args);
  if (typedListener != nullptr && typedArgs != nullptr) {
    typedListener->OnEvent(typedArgs);
  }
}

template <class TResult>
TResult* resultOf(kes::KesRunnable* result) {
  // A null result leaves the answer unwritten; for the status command the manager is still
  // queried.
  auto* typed = static_cast<kes::KesCommandResultV3<TResult>*>(result);
  return typed != nullptr ? &typed->data : nullptr;
}

}  // namespace

void PublisherSignIn::OnDispatchEvent(kes::KesEventListenerObjectV3* listener,
                                      kes::KesObject* args) {
  switch (listener->EventId()) {
    case kUIEventSignInStatusChange:
      deliver<UIEventSignInStatusChangeArgs>(listener, args);
      break;
    case kUIEventAuthTicketChange:
      deliver<UIEventAuthTicketChangeArgs>(listener, args);
      break;
    case kUIEventMyPortraitReloaded:
      deliver<UIEventMyPortraitReloadedArgs>(listener, args);
      break;
    default:
      break;
  }
}

void PublisherSignIn::OnExecute(kes::KesTask* /*task*/,
                                const kes::KesCommandObjectV3* command,
                                kes::KesRunnable* result) {
  // This check comes before the entry's handlers too, so launch and show-up commands that arrive
  // before SetManager do nothing.
  if (!manager_ || command == nullptr) {
    return;
  }
  switch (command->CommandId()) {
    case UICommandLaunchSignIn::kId:
      // An entry launch handler replaces LaunchSignIn, so the manager's own launch is then not
      // called.
      if (launch_) {
        launch_();
      } else {
        manager_->LaunchSignIn();
      }
      break;
    case UICommandShowUp::kId:
      if (showUp_) {
        showUp_();
      }
      break;
    case UICommandSignOut::kId: {
      auto* signOut = static_cast<const kes::KesCommandV3<UICommandSignOut>*>(command);
      // exitApp is passed as sent. SignOutAsync queues the program's exit only when it is exactly
      // 1, and skips the progress view for any non-zero value.
      manager_->SignOut(signOut != nullptr ? signOut->data.exitApp : 0);
      break;
    }
    case UICommandOffline::kId:
      manager_->GoOffline();
      break;
    case UICommandQueryStatus::kId: {
      UICommandQueryStatusResult status = manager_->QueryStatus();
      if (auto* out = resultOf<UICommandQueryStatusResult>(result)) {
        *out = status;
      }
      break;
    }
    case UICommandQueryMyPortrait::kId:
      if (auto* out = resultOf<UICommandQueryMyPortraitResult>(result)) {
        *out = manager_->QueryMyPortrait();
      }
      break;
    default:
      break;
  }
}

}  // namespace kesm
