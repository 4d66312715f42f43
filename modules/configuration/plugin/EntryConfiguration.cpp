/*
 * Builds the configuration module's entry. The constructor hands the publisher its two dialog
 * views. Both exit callbacks report all work done at once, and they check the out-parameter for
 * null before writing it.
 */
#include "EntryConfiguration.h"

#include <memory>

#include "AboutDialog.h"
#include "UpdatePromptDialog.h"

namespace kesm {

// The views are shared with the publisher. Each view holds the slot of its open dialog, so the
// publisher can ask it whether a dialog is showing.
EntryConfiguration::EntryConfiguration() {
  publisher_.SetUpdatePromptView(std::make_shared<UpdatePromptDialogView>());
  publisher_.SetAboutDialogView(std::make_shared<AboutDialogWindowView>());
}

EntryConfiguration::~EntryConfiguration() = default;

kes::KesPublisherV3* EntryConfiguration::GetPublisher() {
  return &publisher_;
}

void EntryConfiguration::OnLoaded() {}

void EntryConfiguration::OnAppExit(int* allWorkDone) {
  if (allWorkDone != nullptr) {
    *allWorkDone = 1;
  }
}

void EntryConfiguration::OnAppExitCountDown(int /*remainMs*/, int* allWorkDone) {
  if (allWorkDone != nullptr) {
    *allWorkDone = 1;
  }
}

}  // namespace kesm

KES_DEFINE_MODULE_ENTRY(kesm::EntryConfiguration)
