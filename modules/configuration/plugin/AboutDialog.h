// The about dialog (script 103 of the module's resources): the product picture, the
// version line, a line about the product and the service's home page as a link, which
// opens in the user's chosen browser ("GoHomepage"). It runs modally; while it is open a
// second request brings it to the front instead of opening another.
//
//   publisher.SetAboutDialogView(std::make_shared<AboutDialogWindowView>());
//
// UI thread only.
#pragma once

#include <memory>

#include "AboutDialogView.h"

namespace tav {
class TavDialog;
}

namespace kesm {

inline constexpr int kAboutDialogScript = 103;

class AboutDialogWindowView : public AboutDialogView {
 public:
  AboutDialogWindowView();
  ~AboutDialogWindowView() override;

  void Show(const AboutDialogInfo& info) override;

  // The open dialog, or null.
  tav::TavDialog* OpenDialog() const;

  // The dialog of |info| with its window created but not yet shown or animated, its
  // "GoHomepage" handler installed; null when its script is missing. |slot| points at it
  // while it lives.
  static tav::TavDialog* CreateDialog(const AboutDialogInfo& info,
                                      std::shared_ptr<tav::TavDialog*> slot = nullptr);

 private:
  // Shared with the open dialog, which clears it when it goes.
  std::shared_ptr<tav::TavDialog*> open_;
};

}  // namespace kesm
