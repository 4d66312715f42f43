// PublisherSignIn: the sign-in module's doorway. It serves the commands 10, 11, 15, 16, 20
// and 30 of SignInApi.h on its manager (other ids are ignored) and delivers the events 100,
// 200 and 1000 to their listeners (other ids are ignored). The module's entry may take over
// 10 (the launch, which also brings the tray icon) and 11 (the show-up, which needs the
// dialog); without an entry 10 only launches the manager and 11 is ignored.
#pragma once

#include <functional>
#include <memory>

#include "KesPublisherV3.h"

namespace kesm {

class SignInManager;

class PublisherSignIn : public kes::KesPublisherV3 {
 public:
  // The manager is attached once both exist; commands before that are ignored.
  void SetManager(std::shared_ptr<SignInManager> manager) { manager_ = std::move(manager); }
  // What the entry does for UICommandLaunchSignIn and UICommandShowUp (thread 1).
  void SetEntryHandlers(std::function<void()> launch, std::function<void()> showUp) {
    launch_ = std::move(launch);
    showUp_ = std::move(showUp);
  }

  void OnDispatchEvent(kes::KesEventListenerObjectV3* listener, kes::KesObject* args) override;
  void OnExecute(kes::KesTask* task,
                 const kes::KesCommandObjectV3* command,
                 kes::KesRunnable* result) override;

 private:
  std::shared_ptr<SignInManager> manager_;
  std::function<void()> launch_;
  std::function<void()> showUp_;
};

}  // namespace kesm
