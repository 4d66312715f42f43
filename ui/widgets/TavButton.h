// TavButton: an image button with a centred text. Its images come from one PNG cut by
// rectangles or automatically by letters, or from one PNG per state. A left-button release
// (or Enter / Space released while it has the focus, or its default key) sends "Click"; in
// switch mode it toggles instead and sends "PushDown" (switched on) or "PushUp" (switched
// off).
//
// UI thread only.

#pragma once

#include "TavWidget.h"
#include "TavWidgetImages.h"
#include "TavWidgetKinds.h"

namespace tav {

enum TavMouseCursorType {
  TavMouseCursorNone = 0,
  TavMouseCursorArrow = 1,
  TavMouseCursorHand = 2,
};

class TAV_EXPORT TavButton : public TavWidget {
 public:
  static const TavWidgetKind& Kind();

  void SetButtonImages(const TavButtonImageFromSingleResource& images);
  void SetButtonImages(const TavButtonImageFromMultipleResources& images);
  void SetButtonImages(const TavButtonAutoCutImageResource& images);
  void SetButtonImages(const TavButtonImageNamedMultiResource& images);
  void SetSwitchButtonMode(int switchMode, int noClickSwitchOff);
  void SendSwitchOn();
  void SendSwitchOff();
  void SetMouseCursorType(TavMouseCursorType type) { cursorType_ = type; }

  int IsSwitchMode() const { return switchMode_; }
  int IsSwitchedOn() const { return switchedOn_; }
  int IsKeyPressed() const { return keyPressed_; }
  TavMouseCursorType MouseCursorType() const { return cursorType_; }
  const TavStateImages& Images() const { return images_; }
  // The state the button draws: pressed while a key holds it, hover as the Enter default.
  int DrawnState() const;

  void OnTavDraw(TavGraphics& graphics) override;
  void OnTavMouseMoveEvent(const TavMouseMoveEvent& event, TavMouseMoveResult& result) override;
  void OnTavMouseButtonEvent(const TavMouseButtonEvent& event) override;
  void OnTavKeyButtonEvent(const TavKeyButtonEvent& event, TavKeyButtonResult& result) override;
  void OnTavDefaultKeyEvent(const TavDefaultKeyEvent& event) override;
  void OnTavFocusChanged(int focused) override;

 private:
  void Release();

  TavStateImages images_;
  int keyPressed_ = 0;
  int switchMode_ = 0;
  int switchedOn_ = 0;
  int noClickSwitchOff_ = 0;
  TavMouseCursorType cursorType_ = TavMouseCursorNone;
};

}  // namespace tav
