/*
 * Registers the TavLinkButton kind with no properties. It draws its text as one vertically centred
 * line, asks for the hand cursor while the pointer moves over or enters it, and sends "Click" for
 * button 0 with action 1.
 */
#include "TavLinkButton.h"

#include "TavSharedFont.h"

namespace tav {

namespace {

const TavWidgetKind kKind{u"TavLinkButton",
                          [] { return static_cast<TavWidget*>(new TavLinkButton); },
                          {},
                          tavWidgetIs<TavLinkButton>};

}  // namespace

const TavWidgetKind& TavLinkButton::Kind() {
  return kKind;
}

void TavLinkButton::OnTavDraw(TavGraphics& graphics) {
  if (GetWidgetText().IsEmpty()) {
    return;
  }
  TavTextStyle style = GetWidgetTextStyle();
  // A zero fontStyle replaces whatever font style the widget's text style carries.
  style.fontStyle = 0u;
  TavSharedFont::Make(style).DrawText(graphics, GetWidgetRect(), GetWidgetText(),
                                      TavTextVCenter | TavTextSingleLine);
}

void TavLinkButton::OnTavMouseMoveEvent(const TavMouseMoveEvent& event,
                                        TavMouseMoveResult& result) {
  if (event.kind == TavMouseMove || event.kind == TavMouseEnter) {
    result.cursor = TavCursorHand;
  }
}

void TavLinkButton::OnTavMouseButtonEvent(const TavMouseButtonEvent& event) {
  if (event.button == 0 && event.action == 1) {
    TavSendCommand(u"Click", nullptr);
  }
}

}  // namespace tav
