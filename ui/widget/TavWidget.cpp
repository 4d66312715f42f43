/*
 * Holds the state every widget shares and routes dialog input and property changes into the
 * virtual OnTav... hooks, which do nothing here so each widget kind overrides only what it needs.
 * The private DoTav... dispatchers update hover, press and focus first and then call the hook, so
 * a hook always sees the new state. Measuring runs in a fixed order: the hook computes the
 * rectangle, the rectangle is stored (which refreshes the tooltip), and then the after-measure
 * hook runs. Redraws and commands go to the owner dialog and are dropped while the widget has
 * none.
 */
#include "TavWidget.h"

#include "TavAccessible.h"
#include "TavContainer.h"
#include "TavDialog.h"
#include "TavModule.h"
#include "TavSharedFont.h"

namespace tav {

TavWidgetCommandArgs::~TavWidgetCommandArgs() = default;

TavWidget::TavWidget() = default;

TavWidget::~TavWidget() = default;

int TavWidget::IsContainer() {
  return 0;
}

int TavWidget::IsTavClientArea() {
  return 1;
}

void TavWidget::OnTavParseLuaData(TavDialogLuaState*) {}
void TavWidget::OnTavRunXmlData(TavXmlState*) {}
void TavWidget::OnTavHasContainer(TavContainer*) {}
void TavWidget::OnTavDestroy() {}
void TavWidget::OnTavDraw(TavGraphics&) {}

// The default rectangle is the layout measured against the container's rectangle; kinds that size
// themselves replace this.
void TavWidget::OnTavMeasureRect(const TavRect& parent, TavRect& out) {
  out = layout_.Measure(parent);
}

void TavWidget::OnTavAfterMeasureRect() {}

// The result-taking overload forwards to the plain overload, so a kind that never sets a cursor
// can override only the plain one.
void TavWidget::OnTavMouseMoveEvent(const TavMouseMoveEvent& event, TavMouseMoveResult&) {
  OnTavMouseMoveEvent(event);
}

void TavWidget::OnTavMouseMoveEvent(const TavMouseMoveEvent&) {}
void TavWidget::OnTavMouseButtonEvent(const TavMouseButtonEvent&) {}
void TavWidget::OnTavMouseWheelEvent(const TavMouseWheelEvent&) {}
void TavWidget::OnTavKeyButtonEvent(const TavKeyButtonEvent&, TavKeyButtonResult&) {}
void TavWidget::OnTavKeyCharEvent(const TavKeyCharEvent&, TavKeyCharResult&) {}
void TavWidget::OnTavSysKeyButtonEvent(const TavKeyButtonEvent&, TavKeyButtonResult&) {}
void TavWidget::OnTavSysKeyCharEvent(const TavKeyCharEvent&, TavKeyCharResult&) {}
void TavWidget::OnTavLuaWidgetCommand(TavDialogLuaState*) {}
void TavWidget::OnTavConcernedEvent(TavWidgetConcerned, unsigned int, intptr_t) {}
void TavWidget::OnTavFocusChanged(int) {}
void TavWidget::OnTavLayoutChanged(const TavLayout&) {}
void TavWidget::OnTavDefaultKeyEvent(const TavDefaultKeyEvent&) {}
void TavWidget::OnTavAfterFieldChange(TavWidgetField) {}

int TavWidget::OnTavGetLuaData(TavDialogLuaState*) {
  return 0;
}

// The field-change hook runs even when the text is unchanged, but accessibility is told only on a
// real change.
void TavWidget::SetWidgetText(const kes::KesString& text) {
  TAV_DCHECK_UI_THREAD();
  const bool changed = text_ != text;
  text_ = text;
  OnTavAfterFieldChange(TavWidgetFieldText);
  if (changed) {
    tavAccessibleNotifyText(this);
  }
}

void TavWidget::SetWidgetLayout(const TavLayout& layout) {
  TAV_DCHECK_UI_THREAD();
  layout_ = layout;
  OnTavLayoutChanged(layout_);
}

TavRect TavWidget::GetWidgetScreenRect() const {
  if (rect_.IsZero() || ownerDialog_ == nullptr) {
    return rect_;
  }
  const TavPoint origin = ownerDialog_->GetScreenTopLeft();
  return rect_.Offset(origin.x, origin.y);
}

// Any nonzero value is stored as 1, so IsVisible returns only 0 or 1.
void TavWidget::SetVisible(int visible) {
  TAV_DCHECK_UI_THREAD();
  visible_ = visible != 0 ? 1 : 0;
  OnTavAfterFieldChange(TavWidgetFieldVisibility);
  TavRedraw();
}

// Re-enabling sets Normal first, because RecomputeState leaves a Disabled state untouched; it then
// derives Hover or Pressed from the mouse state tracked while disabled.
void TavWidget::SetDisable(int disable) {
  TAV_DCHECK_UI_THREAD();
  if (disable != 0) {
    state_ = TavWidgetStateDisabled;
  } else {
    state_ = TavWidgetStateNormal;
    RecomputeState();
  }
  TavRedraw();
}

void TavWidget::SetTooltipText(const kes::KesString& text) {
  TAV_DCHECK_UI_THREAD();
  tooltipText_ = text;
  DoTavEnsureTooltip();
}

void TavWidget::SetAccessibleName(const kes::KesString& name) {
  TAV_DCHECK_UI_THREAD();
  if (accessibleName_ != name) {
    accessibleName_ = name;
    tavAccessibleNotifyText(this);
  }
}

void TavWidget::SetAccessibleDescription(const kes::KesString& description) {
  TAV_DCHECK_UI_THREAD();
  if (accessibleDescription_ != description) {
    accessibleDescription_ = description;
    tavAccessibleNotifyDescription(this);
  }
}

// Each channel keeps only its low 8 bits, so (0x12, 0x34, 0x56) becomes 0x123456, which is then
// stored as 0xFE123456.
void TavWidget::SetWidgetTextColorRGB(unsigned int r, unsigned int g, unsigned int b) {
  SetWidgetTextColorRGB(((r & 0xFFu) << 16) | ((g & 0xFFu) << 8) | (b & 0xFFu));
}

void TavWidget::SetWidgetTextColorRGB(uint32_t rgb) {
  textStyle_.textColor = 0xFE000000u | (rgb & 0x00FFFFFFu);
}

kes::KesString TavWidget::GetWidgetFontName() const {
  return tavResolveFontFamily(textStyle_.fontFamily);
}

unsigned int TavWidget::GetWidgetFontSize() const {
  // An unset size reads as 12, and an unset style reads as 0 in the getter below.
  return textStyle_.fontSize ? textStyle_.fontSize.Value() : 12;
}

unsigned int TavWidget::GetWidgetFontStyle() const {
  return textStyle_.fontStyle ? textStyle_.fontStyle.Value() : 0;
}

uint32_t TavWidget::GetWidgetTextColorARGB() const {
  return textStyle_.textColor ? textStyle_.textColor.Value() : 0xFE000000u;
}

void TavWidget::TavRedraw() {
  TAV_DCHECK_UI_THREAD();
  if (ownerDialog_ != nullptr) {
    ownerDialog_->TavRedraw();
  }
}

// Storing before the after-measure hook lets that hook read the new rectangle through
// GetWidgetRect.
void TavWidget::TavMeasureRect(const TavRect& parent) {
  TAV_DCHECK_UI_THREAD();
  TavRect out;
  OnTavMeasureRect(parent, out);
  StoreMeasuredRect(out);
  OnTavAfterMeasureRect();
}

// Registering the tooltip here as well as in SetTooltipText means the tooltip appears whichever of
// the two comes last.
void TavWidget::StoreMeasuredRect(const TavRect& rect) {
  rect_ = rect;
  DoTavEnsureTooltip();
}

void TavWidget::TavSendCommand(const char16_t* command, TavWidgetCommandArgs* args) {
  TAV_DCHECK_UI_THREAD();
  if (ownerDialog_ == nullptr) {
    return;
  }
  TavWidgetCommand c;
  // A null command name is sent as an empty string. The dialog receives only a pointer to the
  // arguments, which stay with the caller.
  c.command = command == nullptr ? u"" : command;
  c.widgetName = name_;
  c.widget = this;
  c.args = args;
  ownerDialog_->DispatchWidgetCommand(c);
}

// Pressed needs both hover and press, so a button held down and dragged off the widget shows
// Normal, not Pressed.
void TavWidget::RecomputeState() {
  if (state_ == TavWidgetStateDisabled) {
    return;
  }
  if (hovered_ && pressed_) {
    state_ = TavWidgetStatePressed;
  } else if (hovered_) {
    state_ = TavWidgetStateHover;
  } else {
    state_ = TavWidgetStateNormal;
  }
}

void TavWidget::DoTavMouseMoveEvent(const TavMouseMoveEvent& event, TavMouseMoveResult& result) {
  TAV_DCHECK_UI_THREAD();
  // Leaving the widget also clears the press, so a release outside the widget never counts as a
  // click.
  if (event.kind == TavMouseEnter) {
    hovered_ = 1;
  } else if (event.kind == TavMouseLeave) {
    hovered_ = 0;
    pressed_ = 0;
  }
  RecomputeState();
  OnTavMouseMoveEvent(event, result);
}

void TavWidget::DoTavMouseButtonEvent(const TavMouseButtonEvent& event) {
  TAV_DCHECK_UI_THREAD();
  bool changed = false;
  // Only left-button down and up change the press, and duplicates are ignored: a second down while
  // already pressed sets nothing. The press is tracked even while disabled, so the state stays
  // correct once the widget is enabled again.
  if (event.button == 0) {
    if (event.action == 0 && !pressed_) {
      pressed_ = 1;
      changed = true;
    } else if (event.action == 1 && pressed_) {
      pressed_ = 0;
      changed = true;
    }
  }
  if (IsDisable()) {
    return;
  }
  RecomputeState();
  // A hook hears a down or up only when it changed the press, and hears every double click. For
  // example, an up with no earlier down on this widget reaches no hook.
  if (changed || event.action == 2) {
    OnTavMouseButtonEvent(event);
  }
}

void TavWidget::DoTavMouseWheelEvent(const TavMouseWheelEvent& event) {
  TAV_DCHECK_UI_THREAD();
  if (!IsDisable()) {
    OnTavMouseWheelEvent(event);
  }
}

void TavWidget::DoTavKeyButtonEvent(const TavKeyButtonEvent& event, TavKeyButtonResult& result) {
  TAV_DCHECK_UI_THREAD();
  if (!IsDisable()) {
    OnTavKeyButtonEvent(event, result);
  }
}

void TavWidget::DoTavKeyCharEvent(const TavKeyCharEvent& event, TavKeyCharResult& result) {
  TAV_DCHECK_UI_THREAD();
  if (!IsDisable()) {
    OnTavKeyCharEvent(event, result);
  }
}

void TavWidget::DoTavSysKeyButtonEvent(const TavKeyButtonEvent& event, TavKeyButtonResult& result) {
  if (!IsDisable()) {
    OnTavSysKeyButtonEvent(event, result);
  }
}

void TavWidget::DoTavSysKeyCharEvent(const TavKeyCharEvent& event, TavKeyCharResult& result) {
  if (!IsDisable()) {
    OnTavSysKeyCharEvent(event, result);
  }
}

void TavWidget::DoTavDefaultKeyEvent(const TavDefaultKeyEvent& event) {
  if (!IsDisable()) {
    OnTavDefaultKeyEvent(event);
  }
}

void TavWidget::DoTavSetFocus(int focused) {
  TAV_DCHECK_UI_THREAD();
  focus_ = focused != 0 ? 1 : 0;
  OnTavFocusChanged(focus_);
}

// The style inherits from the container before the hook runs, so the hook already sees the
// inherited font and color.
void TavWidget::DoTavHasContainer(TavContainer* container) {
  if (container != nullptr) {
    textStyle_.InheritFrom(container->GetWidgetTextStyle());
  }
  OnTavHasContainer(container);
}

void TavWidget::DoTavEnsureTooltip() {
  // Registration needs text, an owner dialog and a non-empty rectangle; if any is missing it waits
  // for the next tooltip or measure call.
  if (tooltipText_.IsEmpty() || ownerDialog_ == nullptr || rect_.IsEmpty()) {
    return;
  }
  if (TavTooltip* tooltip = ownerDialog_->TooltipHandle(1)) {
    tooltip->SetTool(this, rect_, tooltipText_);
  }
}

void TavWidget::DoTavParseLuaData(TavDialogLuaState* state) {
  OnTavParseLuaData(state);
}

int TavWidget::DoTavGetLuaData(TavDialogLuaState* state) {
  return OnTavGetLuaData(state);
}

void TavWidget::DoTavRunXmlData(TavXmlState* state) {
  OnTavRunXmlData(state);
}

}  // namespace tav
