// PublisherSignIn: the sign-in module's doorway. It serves the commands 10, 15, 16, 20 and
// 30 of SignInApi.h on its manager (other ids are ignored) and delivers the events 100,
// 200 and 1000 to their listeners (other ids are ignored).
#pragma once

#include <memory>

#include "KesPublisherV3.h"

namespace kesm {

class SignInManager;

class PublisherSignIn : public kes::KesPublisherV3 {
 public:
  // The manager is attached once both exist; commands before that are ignored.
  void SetManager(std::shared_ptr<SignInManager> manager) { manager_ = std::move(manager); }

  void OnDispatchEvent(kes::KesEventListenerObjectV3* listener, kes::KesObject* args) override;
  void OnExecute(kes::KesTask* task,
                 const kes::KesCommandObjectV3* command,
                 kes::KesRunnable* result) override;

 private:
  std::shared_ptr<SignInManager> manager_;
};

}  // namespace kesm
