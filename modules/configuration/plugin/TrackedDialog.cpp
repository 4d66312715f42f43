/*
 * Keeps a shared slot pointing at the dialog from construction until OnTavDestroy or the
 * destructor, whichever comes first, clears it.
 */
#include "TrackedDialog.h"

namespace kesm {

TrackedDialog::TrackedDialog(std::shared_ptr<tav::TavDialog*> slot)
    : tav::TavDialog(nullptr), slot_(std::move(slot)) {
  if (slot_) {
    *slot_ = this;
  }
}

TrackedDialog::~TrackedDialog() {
  Forget();
}

void TrackedDialog::OnTavDestroy() {
  Forget();
}

// Clears the slot only while it still names this dialog. A later dialog that took over the slot
// keeps its entry.
void TrackedDialog::Forget() {
  if (slot_ && *slot_ == this) {
    *slot_ = nullptr;
  }
}

}  // namespace kesm
