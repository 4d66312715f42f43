// TavWidget: one element of a dialog's widget tree. A widget is created with new, named, given
// text and data, then added to a TavContainer, which owns it from then on; removing it from
// its container puts it on the toolkit's deletion list (deleted after the current event).
//
// Its rectangle comes from its TavLayout measured against its container's rectangle, in the
// dialog's client coordinates. Its text style inherits every unset part from the container
// when it is added. Widget kinds override the OnTav... hooks; the dialog feeds input through
// the private DoTav... dispatchers, which (except mouse moves and focus) do nothing while
// the widget is disabled.
//
// UI thread only.

#pragma once

#include "KesString.h"
#include "TavExport.h"
#include "TavLayout.h"
#include "TavNullableValue.h"
#include "TavTextStyle.h"
#include "TavTypes.h"
#include "TavWidgetEvents.h"

namespace tav {

class TavContainer;
class TavDialog;
class TavDialogLuaState;
class TavGraphics;
class TavXmlState;

class TAV_EXPORT TavWidget {
 public:
  TavWidget();
  TavWidget(const TavWidget&) = delete;
  TavWidget& operator=(const TavWidget&) = delete;

  // Virtual operations, in slot order.
  virtual ~TavWidget();
  virtual int IsContainer();
  // 1: clicks go to the widget; 0: its area drags the dialog.
  virtual int IsTavClientArea();
  virtual void OnTavParseLuaData(TavDialogLuaState* state);
  virtual void OnTavRunXmlData(TavXmlState* state);
  virtual void OnTavHasContainer(TavContainer* container);
  virtual void OnTavDestroy();
  virtual void OnTavDraw(TavGraphics& graphics);
  virtual void OnTavMeasureRect(const TavRect& parent, TavRect& out);
  virtual void OnTavAfterMeasureRect();
  virtual void OnTavMouseMoveEvent(const TavMouseMoveEvent& event, TavMouseMoveResult& result);
  virtual void OnTavMouseMoveEvent(const TavMouseMoveEvent& event);
  virtual void OnTavMouseButtonEvent(const TavMouseButtonEvent& event);
  virtual void OnTavMouseWheelEvent(const TavMouseWheelEvent& event);
  virtual void OnTavKeyButtonEvent(const TavKeyButtonEvent& event, TavKeyButtonResult& result);
  virtual void OnTavKeyCharEvent(const TavKeyCharEvent& event, TavKeyCharResult& result);
  virtual void OnTavSysKeyButtonEvent(const TavKeyButtonEvent& event, TavKeyButtonResult& result);
  virtual void OnTavSysKeyCharEvent(const TavKeyCharEvent& event, TavKeyCharResult& result);
  virtual void OnTavLuaWidgetCommand(TavDialogLuaState* state);
  virtual void OnTavConcernedEvent(TavWidgetConcerned code, unsigned int wParam, intptr_t lParam);
  virtual void OnTavFocusChanged(int focused);
  virtual void OnTavLayoutChanged(const TavLayout& layout);
  virtual void OnTavDefaultKeyEvent(const TavDefaultKeyEvent& event);
  virtual void OnTavAfterFieldChange(TavWidgetField field);
  virtual int OnTavGetLuaData(TavDialogLuaState* state);

  void SetWidgetName(const kes::KesString& name) { name_ = name; }
  const kes::KesString& GetWidgetName() const { return name_; }
  void SetWidgetText(const kes::KesString& text);
  const kes::KesString& GetWidgetText() const { return text_; }
  void SetWidgetLayout(const TavLayout& layout);
  const TavLayout& GetWidgetLayout() const { return layout_; }
  const TavRect& GetWidgetRect() const { return rect_; }
  // The rectangle in screen coordinates; an all-zero rectangle stays zero.
  TavRect GetWidgetScreenRect() const;
  void SetVisible(int visible);
  int IsVisible() const { return visible_; }
  void SetDisable(int disable);
  int IsDisable() const { return state_ == TavWidgetStateDisabled ? 1 : 0; }
  TavWidgetState CurrentWidgetState() const { return state_; }
  int IsFocus() const { return focus_; }
  int IsHovered() const { return hovered_; }
  int IsPressed() const { return pressed_; }
  void SetTabStopIndex(TavNullableValue<unsigned int> index) { tabStopIndex_ = index; }
  TavNullableValue<unsigned int> GetTabStopIndex() const { return tabStopIndex_; }
  void SetTooltipText(const kes::KesString& text);
  const kes::KesString& GetTooltipText() const { return tooltipText_; }
  // What assistive technology calls the widget and says about it, where its text and
  // tooltip do not tell (a picture-only button); empty means the text, then the tooltip.
  void SetAccessibleName(const kes::KesString& name);
  const kes::KesString& GetAccessibleName() const { return accessibleName_; }
  void SetAccessibleDescription(const kes::KesString& description);
  const kes::KesString& GetAccessibleDescription() const { return accessibleDescription_; }
  void SetWidgetTextStyle(const TavTextStyle& style) { textStyle_ = style; }
  // Both store ARGB with alpha 0xFE.
  void SetWidgetTextColorRGB(unsigned int r, unsigned int g, unsigned int b);
  void SetWidgetTextColorRGB(uint32_t rgb);
  const TavTextStyle& GetWidgetTextStyle() const { return textStyle_; }
  TavDialog* GetOwnerDialog() const { return ownerDialog_; }
  TavContainer* GetParentContainer() const { return parent_; }

 protected:
  // The style's family when it is set and installed, else the default family.
  kes::KesString GetWidgetFontName() const;
  unsigned int GetWidgetFontSize() const;
  unsigned int GetWidgetFontStyle() const;
  uint32_t GetWidgetTextColorARGB() const;
  // Redraws the owner dialog, if any.
  void TavRedraw();
  void TavMeasureRect(const TavRect& parent);
  // Hands a command named |command| from this widget to the owner dialog.
  void TavSendCommand(const char16_t* command, TavWidgetCommandArgs* args);

 private:
  friend class TavContainer;
  friend class TavDialog;
  friend struct TavScriptAccess;

  void RecomputeState();
  void StoreMeasuredRect(const TavRect& rect);

  void DoTavMouseMoveEvent(const TavMouseMoveEvent& event, TavMouseMoveResult& result);
  void DoTavMouseButtonEvent(const TavMouseButtonEvent& event);
  void DoTavMouseWheelEvent(const TavMouseWheelEvent& event);
  void DoTavKeyButtonEvent(const TavKeyButtonEvent& event, TavKeyButtonResult& result);
  void DoTavKeyCharEvent(const TavKeyCharEvent& event, TavKeyCharResult& result);
  void DoTavSysKeyButtonEvent(const TavKeyButtonEvent& event, TavKeyButtonResult& result);
  void DoTavSysKeyCharEvent(const TavKeyCharEvent& event, TavKeyCharResult& result);
  void DoTavDefaultKeyEvent(const TavDefaultKeyEvent& event);
  void DoTavSetFocus(int focused);
  void DoTavHasContainer(TavContainer* container);
  void DoTavEnsureTooltip();
  void DoTavParseLuaData(TavDialogLuaState* state);
  int DoTavGetLuaData(TavDialogLuaState* state);
  void DoTavRunXmlData(TavXmlState* state);

  TavDialog* ownerDialog_ = nullptr;
  TavLayout layout_;
  kes::KesString name_;
  kes::KesString text_;
  TavContainer* parent_ = nullptr;
  TavRect rect_;
  int visible_ = 1;
  TavWidgetState state_ = TavWidgetStateNormal;
  int hovered_ = 0;
  int pressed_ = 0;
  TavTextStyle textStyle_;
  TavNullableValue<unsigned int> tabStopIndex_;
  int focus_ = 0;
  kes::KesString tooltipText_;
  kes::KesString accessibleName_;
  kes::KesString accessibleDescription_;
};

}  // namespace tav
