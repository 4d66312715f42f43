// TavCheckBox: a check image at the left edge followed by its text. The images come from two
// PNGs (unchecked and checked), each cut into four state images. A left-button release
// toggles it and sends "Checked" or "UnChecked"; Enter and Space released while it has the
// focus do the same.
//
// UI thread only.

#pragma once

#include "TavWidget.h"
#include "TavWidgetImages.h"
#include "TavWidgetKinds.h"

namespace tav {

class TAV_EXPORT TavCheckBox : public TavWidget {
 public:
  static const TavWidgetKind& Kind();

  void SetCheckBoxImages(const TavCheckBoxDoubleResources& images);
  void SetCheckBoxImages(const TavCheckBoxAutoCutDoubleResources& images);
  // No command, no redraw.
  void SetChecked(int checked) { checked_ = checked ? 1 : 0; }
  int IsChecked() const { return checked_; }
  int IsKeyPressed() const { return keyPressed_; }

  void OnTavDraw(TavGraphics& graphics) override;
  void OnTavMouseMoveEvent(const TavMouseMoveEvent& event, TavMouseMoveResult& result) override;
  void OnTavMouseButtonEvent(const TavMouseButtonEvent& event) override;
  void OnTavKeyButtonEvent(const TavKeyButtonEvent& event, TavKeyButtonResult& result) override;
  void OnTavFocusChanged(int focused) override;

 protected:
  // What a release (mouse or key) does: toggles and sends the new state.
  virtual void OnRelease();
  // What a press does; nothing here.
  virtual void OnPress() {}
  // What releasing Enter or Space does: the same as a mouse release here.
  virtual void OnKeyRelease() { OnRelease(); }

  TavStateImages unchecked_;
  TavStateImages checked_images_;
  int checked_ = 0;
  int keyPressed_ = 0;
};

}  // namespace tav
