// Module-wide state shared by the toolkit's own files. Not exported.

#pragma once

#include <set>

namespace tav {
class TavDialog;
}

namespace tav::internal {

// Dialogs that have a window.
std::set<TavDialog*>& dialogsWithWindow();
// The dialogs in a modal run, in the order they entered it.
void addModalDialog(TavDialog* dialog);
void removeModalDialog(TavDialog* dialog);
// Runs one nested modal loop; returns when the end-of-modal request or a quit arrives.
void runModalLoop();
// Posts the end-of-modal request; the innermost running modal loop takes it.
void postEndModal();

}  // namespace tav::internal
