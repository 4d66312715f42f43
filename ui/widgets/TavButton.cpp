/*
 * Implements a push button, or a switch button when switch mode is on. It has images per state, a
 * cursor, and commands sent to the dialog. Mouse releases, Return and Space, and the dialog's
 * default key all end in Release, which either sends Click or toggles the switch and sends
 * PushDown or PushUp. A keyboard press is kept in its own flag alongside the widget's mouse state
 * so the button can be drawn pressed, and losing focus clears it. The property table maps script
 * and XML names, including alias spellings, onto the image, cursor and mode setters.
 */
#include "TavButton.h"

#include "TavDialog.h"
#include "TavSharedFont.h"

namespace tav {

namespace {

TavButton& button(TavWidget& w) {
  return static_cast<TavButton&>(w);
}

int applySingleResource(TavWidget& w, const TavPropertyArgs& args) {
  TavPropertyReader in(args);
  // Exactly three arguments select the auto-cut form, which is a module, a resource id and a cut
  // text.
  if (args.size() == 3) {
    TavButtonAutoCutImageResource images;
    images.module = in.NextModule();
    images.resourceId = static_cast<int>(in.NextNumber());
    images.cut = in.NextText();
    if (!in.Ok()) {
      return 0;
    }
    button(w).SetButtonImages(images);
    return 1;
  }
  TavButtonImageFromSingleResource images;
  images.module = in.NextModule();
  images.resourceId = static_cast<int>(in.NextNumber());
  in.NextText();  // the letters name the rectangles in order: normal, hover, pressed, disabled
  images.normal = in.NextRect();
  images.hover = in.NextRect();
  images.pressed = in.NextRect();
  images.disabled = in.NextRect();
  // A fifth rectangle, when present, is the switched-on image.
  if (in.HasNext()) {
    images.switchedOn = in.NextRect();
  }
  if (!in.Ok()) {
    return 0;
  }
  button(w).SetButtonImages(images);
  return 1;
}

int applyMultipleResources(TavWidget& w, const TavPropertyArgs& args) {
  TavPropertyReader in(args);
  TavButtonImageFromMultipleResources images;
  images.module = in.NextModule();
  kes::KesString letters = in.NextText();
  letters.MakeUpper();
  // Each letter takes the next number, and reading stops when either the letters or the arguments
  // run out. For "nhp" with 1, 2, 3 the result is normal=1, hover=2 and pressed=3. An unknown
  // letter still takes a number but assigns nothing.
  for (int i = 0; i < letters.GetLength() && in.HasNext(); ++i) {
    const int id = static_cast<int>(in.NextNumber());
    switch (letters.GetAt(i)) {
      case u'N':
        images.normal = id;
        break;
      case u'H':
        images.hover = id;
        break;
      case u'P':
        images.pressed = id;
        break;
      case u'D':
        images.disabled = id;
        break;
      case u'S':
        images.switchedOn = id;
        break;
      default:
        break;
    }
  }
  if (!in.Ok()) {
    return 0;
  }
  button(w).SetButtonImages(images);
  return 1;
}

int applyCursor(TavWidget& w, const TavPropertyArgs& args) {
  TavPropertyReader in(args);
  const kes::KesString name = in.NextText();
  if (!in.Ok()) {
    return 0;
  }
  // The name is matched ignoring case; any other name changes nothing and reports 0.
  if (name.CompareNoCase(u"ARROW") == 0) {
    button(w).SetMouseCursorType(TavMouseCursorArrow);
  } else if (name.CompareNoCase(u"HAND") == 0) {
    button(w).SetMouseCursorType(TavMouseCursorHand);
  } else {
    return 0;
  }
  return 1;
}

int applyPushButtonMode(TavWidget& w, const TavPropertyArgs& args) {
  TavPropertyReader in(args);
  const int64_t on = in.NextNumber();
  if (!in.Ok()) {
    return 0;
  }
  // This property always clears the no-click-switch-off flag.
  button(w).SetSwitchButtonMode(on != 0 ? 1 : 0, 0);
  return 1;
}

// Switch mode with its no-click-switch-off flag: the XML "Mode" element's two attributes.
int applyMode(TavWidget& w, const TavPropertyArgs& args) {
  TavPropertyReader in(args);
  const int64_t on = in.NextNumber();
  // A missing second attribute counts as 0.
  const int64_t noClickOff = in.HasNext() ? in.NextNumber() : 0;
  if (!in.Ok()) {
    return 0;
  }
  button(w).SetSwitchButtonMode(on != 0 ? 1 : 0, noClickOff != 0 ? 1 : 0);
  return 1;
}

const TavWidgetProperty kProperties[] = {
    {{u"SetButtonImages", u"SingleResource", u"SetButtomImagesSingleResource"},
     u"module, resourceId, letters, rect1, rect2, rect3, rect4 | module, resourceId, cutText",
     applySingleResource},
    {{u"MultipleResources", u"SetButtomImagesMultipleResources", u"MultiResource"},
     u"module, letters, id1, id2, ...",
     applyMultipleResources},
    {{u"StandardCursorId"}, u"\"ARROW\" | \"HAND\"", applyCursor},
    {{u"PushButtonMode"}, u"boolean", applyPushButtonMode},
    {{u"Mode"}, u"switcher, [noClickSwitchOff]", applyMode},
};

const TavWidgetKind kKind{u"TavButton", [] { return static_cast<TavWidget*>(new TavButton); },
                          kProperties, tavWidgetIs<TavButton>};

}  // namespace

const TavWidgetKind& TavButton::Kind() {
  return kKind;
}

void TavButton::SetButtonImages(const TavButtonImageFromSingleResource& images) {
  // Clearing first means a failed load leaves the button with no images at all.
  images_.Clear();
  TavSharedBitmap image;
  if (image.LoadFrom(images.module, images.resourceId, u"PNG") == 0) {
    return;
  }
  // The array order, normal, hover, pressed and disabled, matches the TavWidgetState values 0 to 3
  // that index images_.state.
  const TavRect rects[4] = {images.normal, images.hover, images.pressed, images.disabled};
  for (int i = 0; i < 4; ++i) {
    images_.state[static_cast<size_t>(i)].FromPartialOf(&image, rects[i]);
  }
  // An all-zero rectangle means there is no switched-on image.
  if (!images.switchedOn.IsZero()) {
    images_.switchedOn.FromPartialOf(&image, images.switchedOn);
  }
}

void TavButton::SetButtonImages(const TavButtonImageFromMultipleResources& images) {
  images_.Clear();
  const int ids[4] = {images.normal, images.hover, images.pressed, images.disabled};
  // Id 0 names no image: that state stays without one, and nothing is looked up.
  for (int i = 0; i < 4; ++i) {
    if (ids[i] > 0) {
      images_.state[static_cast<size_t>(i)].LoadFrom(images.module, ids[i], u"PNG");
    }
  }
  if (images.switchedOn > 0) {
    images_.switchedOn.LoadFrom(images.module, images.switchedOn, u"PNG");
  }
}

void TavButton::SetButtonImages(const TavButtonAutoCutImageResource& images) {
  images_.Clear();
  tavLoadAutoCutImages(images.module, images.resourceId, images.cut, images_);
}

void TavButton::SetButtonImages(const TavButtonImageNamedMultiResource& images) {
  images_.Clear();
  const int ids[4] = {images.normal, images.hover, images.pressed, images.disabled};
  for (int i = 0; i < 4; ++i) {
    // Unlike the multiple-resource form, any nonzero id is looked up here, negative ids included.
    if (ids[i] != 0) {
      images_.state[static_cast<size_t>(i)].LoadFrom(images.module, ids[i], u"PNG");
    }
  }
  if (images.switchedOn != 0) {
    images_.switchedOn.LoadFrom(images.module, images.switchedOn, u"PNG");
  }
}

void TavButton::SetSwitchButtonMode(int switchMode, int noClickSwitchOff) {
  switchMode_ = switchMode;
  noClickSwitchOff_ = noClickSwitchOff;
}

// Nothing is sent unless switch mode is on and the state actually changes; the redraw comes before
// the command.
void TavButton::SendSwitchOn() {
  if (!switchMode_ || switchedOn_) {
    return;
  }
  switchedOn_ = 1;
  TavRedraw();
  TavSendCommand(u"PushDown", nullptr);
}

void TavButton::SendSwitchOff() {
  if (!switchMode_ || !switchedOn_) {
    return;
  }
  switchedOn_ = 0;
  TavRedraw();
  TavSendCommand(u"PushUp", nullptr);
}

// A keyboard press draws as Pressed unless the button is disabled. A Normal button that is the
// dialog's Enter default draws as Hover to mark it.
int TavButton::DrawnState() const {
  int state = CurrentWidgetState();
  if (keyPressed_ && state != TavWidgetStateDisabled) {
    return TavWidgetStatePressed;
  }
  if (state == TavWidgetStateNormal && GetOwnerDialog() != nullptr &&
      GetOwnerDialog()->HasDefaultKeyOfWidget(const_cast<TavButton*>(this)) == TavDefaultKeyEnter) {
    state = TavWidgetStateHover;
  }
  return state;
}

void TavButton::OnTavDraw(TavGraphics& graphics) {
  const int state = DrawnState();
  const TavSharedBitmap* image = &images_.Of(state);
  // The switched-on image replaces only Normal and Hover, and only when it loaded; Pressed and
  // Disabled keep their own images.
  if (switchMode_ && switchedOn_ && images_.switchedOn.IsBitmapValid() &&
      (state == TavWidgetStateNormal || state == TavWidgetStateHover)) {
    image = &images_.switchedOn;
  }
  const TavRect& rect = GetWidgetRect();
  image->DrawOnGraphics(graphics, rect);
  if (!GetWidgetText().IsEmpty()) {
    TavTextStyle style = GetWidgetTextStyle();
    style.fontStyle = 0u;  // buttons draw their text in the regular style
    TavSharedFont::Make(style).DrawText(graphics, rect, GetWidgetText(),
                                        TavTextHCenter | TavTextVCenter | TavTextSingleLine);
  }
  if (IsFocus()) {
    // The focus rectangle is inset 2 pixels on every side.
    tavDrawFocusRect(graphics,
                     TavRect{rect.left + 2, rect.top + 2, rect.right - 2, rect.bottom - 2});
  }
}

void TavButton::OnTavMouseMoveEvent(const TavMouseMoveEvent& event, TavMouseMoveResult& result) {
  if (event.kind == TavMouseMove || event.kind == TavMouseEnter) {
    result.cursor = cursorType_;
  }
  // Enter, leave and hover can change the drawn state, so they redraw; plain moves do not.
  if (event.kind != TavMouseMove) {
    TavRedraw();
  }
}

void TavButton::Release() {
  if (!switchMode_) {
    TavRedraw();
    TavSendCommand(u"Click", nullptr);
    return;
  }
  if (switchedOn_) {
    // With no-click-switch-off set, a click can switch the button on but never off; only
    // SendSwitchOff turns it off.
    if (noClickSwitchOff_) {
      return;
    }
    switchedOn_ = 0;
    TavRedraw();
    TavSendCommand(u"PushUp", nullptr);
    return;
  }
  switchedOn_ = 1;
  TavRedraw();
  TavSendCommand(u"PushDown", nullptr);
}

void TavButton::OnTavMouseButtonEvent(const TavMouseButtonEvent& event) {
  if (event.button != 0) {
    return;
  }
  // Only a release acts; a down or a double click just redraws.
  if (event.action == 1) {
    Release();
  } else {
    TavRedraw();
  }
}

void TavButton::OnTavKeyButtonEvent(const TavKeyButtonEvent& event, TavKeyButtonResult&) {
  if (event.virtualKey != TavVkReturn && event.virtualKey != TavVkSpace) {
    return;
  }
  if (event.phase == 0) {
    keyPressed_ = 1;
    TavRedraw();
  } else if (keyPressed_) {
    keyPressed_ = 0;
    Release();
  }
  // Not handled: Enter also reaches the dialog's default-key handling.
}

// The dialog's default key, Enter or Escape, presses and releases the button the same way Return
// and Space do.
void TavButton::OnTavDefaultKeyEvent(const TavDefaultKeyEvent& event) {
  if (event.phase == 0) {
    keyPressed_ = 1;
    TavRedraw();
  } else if (keyPressed_) {
    keyPressed_ = 0;
    Release();
  }
}

void TavButton::OnTavFocusChanged(int focused) {
  // Dropping the keyboard press on focus loss stops a later key-up from clicking the button and
  // stops it from drawing as pressed.
  if (!focused) {
    keyPressed_ = 0;
  }
}

}  // namespace tav
