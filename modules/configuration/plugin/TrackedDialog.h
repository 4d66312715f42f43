// A script-run dialog that keeps a shared slot pointing at itself from creation until its
// destruction begins, so that its owner knows whether it is open without holding a pointer
// that may dangle.
//
//   auto slot = std::make_shared<tav::TavDialog*>(nullptr);
//   auto* dialog = new TrackedDialog(slot);   // *slot == dialog
//   ...                                       // after DestroyTavDialog: *slot == nullptr
//
// UI thread only.
#pragma once

#include <memory>

#include "TavDialog.h"

namespace kesm {

class TrackedDialog : public tav::TavDialog {
 public:
  explicit TrackedDialog(std::shared_ptr<tav::TavDialog*> slot);
  ~TrackedDialog() override;

  void OnTavDestroy() override;

 private:
  void Forget();

  std::shared_ptr<tav::TavDialog*> slot_;
};

}  // namespace kesm
