// TavLinkButton: a text that acts as a link: left-aligned, the hand cursor over it, "Click"
// on a left-button release.
//
// UI thread only.

#pragma once

#include "TavWidget.h"
#include "TavWidgetKinds.h"

namespace tav {

class TAV_EXPORT TavLinkButton : public TavWidget {
 public:
  static const TavWidgetKind& Kind();

  void OnTavDraw(TavGraphics& graphics) override;
  void OnTavMouseMoveEvent(const TavMouseMoveEvent& event, TavMouseMoveResult& result) override;
  void OnTavMouseButtonEvent(const TavMouseButtonEvent& event) override;
};

}  // namespace tav
