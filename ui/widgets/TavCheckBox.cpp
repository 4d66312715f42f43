/*
 * Gives TavCheckBox its property readers, its kind and its drawing and input handling. The two
 * resource readers turn positional property arguments into image descriptions; TavComboGroup.cpp
 * also uses them. The apply functions in kProperties cast the widget and pass on what they read.
 * Mouse and key events end in the virtual OnPress, OnRelease and OnKeyRelease hooks, which
 * TavCombo overrides, while keyPressed_ carries a held Enter or Space from press to release and
 * into the drawn state.
 */
#include "TavCheckBox.h"

#include "TavSharedFont.h"

namespace tav {

namespace {

// Relies on the widget being a TavCheckBox or a subclass, since the property table is bound to
// this kind.
TavCheckBox& box(TavWidget& w) {
  return static_cast<TavCheckBox&>(w);
}

}  // namespace

// module, uncheckedId, letters, rect1..rect4, checkedId, letters, rect5..rect8
int tavReadDoubleResources(const TavPropertyArgs& args, TavCheckBoxDoubleResources& out) {
  // Arguments are consumed in order; the letters text is read only to step past it, so the
  // rectangles are taken by position.
  TavPropertyReader in(args);
  out.module = in.NextModule();
  out.uncheckedId = static_cast<int>(in.NextNumber());
  in.NextText();
  for (TavRect& r : out.uncheckedRects) {
    r = in.NextRect();
  }
  out.checkedId = static_cast<int>(in.NextNumber());
  in.NextText();
  for (TavRect& r : out.checkedRects) {
    r = in.NextRect();
  }
  // Extra arguments after the eighth rectangle are not checked here, unlike the auto-cut reader.
  return in.Ok() ? 1 : 0;
}

// module, uncheckedId, cut, checkedId, cut: the automatic-cut form.
int tavReadAutoCutDoubleResources(const TavPropertyArgs& args,
                                  TavCheckBoxAutoCutDoubleResources& out) {
  TavPropertyReader in(args);
  out.module = in.NextModule();
  out.uncheckedId = static_cast<int>(in.NextNumber());
  out.uncheckedCut = in.NextText();
  out.checkedId = static_cast<int>(in.NextNumber());
  out.checkedCut = in.NextText();
  // Any argument left over after the second cut makes the read fail.
  return in.Ok() && !in.HasNext() ? 1 : 0;
}

namespace {

int applyDouble(TavWidget& w, const TavPropertyArgs& args) {
  TavCheckBoxDoubleResources images;
  if (tavReadDoubleResources(args, images) == 0) {
    return 0;
  }
  box(w).SetCheckBoxImages(images);
  return 1;
}

int applyAutoCut(TavWidget& w, const TavPropertyArgs& args) {
  TavCheckBoxAutoCutDoubleResources images;
  if (tavReadAutoCutDoubleResources(args, images) == 0) {
    return 0;
  }
  box(w).SetCheckBoxImages(images);
  return 1;
}

int applyChecked(TavWidget& w, const TavPropertyArgs& args) {
  TavPropertyReader in(args);
  const int64_t checked = in.NextNumber();
  if (!in.Ok()) {
    return 0;
  }
  // Any nonzero number checks the box, e.g. 5 gives 1; as with SetChecked, no command is sent.
  box(w).SetChecked(checked != 0 ? 1 : 0);
  return 1;
}

const TavWidgetProperty kProperties[] = {
    {{u"ImagesDoubleResources"},
     u"module, uncheckedId, letters, rect1..rect4, checkedId, letters, rect5..rect8",
     applyDouble},
    {{u"DoubleResource"}, u"module, uncheckedId, cut, checkedId, cut", applyAutoCut},
    {{u"Checked"}, u"boolean", applyChecked},
};

const TavWidgetQuery kQueries[] = {
    {{u"IsChecked"},
     [](const TavWidget& w) {
       return TavWidgetValue{
           TavWidgetValue::Boolean, static_cast<const TavCheckBox&>(w).IsChecked(), {}};
     }},
};

// The kind joins the factory, the property table, the type test and the IsChecked query.
const TavWidgetKind kKind{u"TavCheckBox", [] { return static_cast<TavWidget*>(new TavCheckBox); },
                          kProperties, tavWidgetIs<TavCheckBox>, kQueries};

}  // namespace

const TavWidgetKind& TavCheckBox::Kind() {
  return kKind;
}

// Both sets are cleared before loading, so each call starts from empty sets.
void TavCheckBox::SetCheckBoxImages(const TavCheckBoxDoubleResources& images) {
  unchecked_.Clear();
  checked_images_.Clear();
  tavLoadStateImages(images.module, images.uncheckedId, images.uncheckedRects, unchecked_);
  tavLoadStateImages(images.module, images.checkedId, images.checkedRects, checked_images_);
}

void TavCheckBox::SetCheckBoxImages(const TavCheckBoxAutoCutDoubleResources& images) {
  unchecked_.Clear();
  checked_images_.Clear();
  tavLoadAutoCutImages(images.module, images.uncheckedId, images.uncheckedCut, unchecked_);
  tavLoadAutoCutImages(images.module, images.checkedId, images.checkedCut, checked_images_);
}

void TavCheckBox::OnTavDraw(TavGraphics& graphics) {
  // The checked flag picks the image set; the widget state then picks the image within it.
  const TavStateImages& set = checked_ ? checked_images_ : unchecked_;
  const int widgetState = CurrentWidgetState();
  // A held key draws as pressed unless the box is disabled, which keeps the disabled image.
  const int state =
      keyPressed_ && widgetState != TavWidgetStateDisabled ? TavWidgetStatePressed : widgetState;
  const TavSharedBitmap& image = set.Of(state);
  const TavRect& rect = GetWidgetRect();
  int textLeft = rect.left;
  if (image.IsBitmapValid()) {
    const int w = image.GetValidWidth();
    const int h = image.GetValidHeight();
    // Centres the image vertically: in a 16-pixel-high box a 12-pixel image starts 2 pixels below
    // the top.
    const int top = rect.top + (rect.Height() - h) / 2;
    image.DrawOnGraphics(graphics, TavRect{rect.left, top, rect.left + w, top + h});
    // The text starts one pixel right of the image, or at the left edge when there is no image.
    textLeft = rect.left + w + 1;
  }
  if (!GetWidgetText().IsEmpty()) {
    TavTextStyle style = GetWidgetTextStyle();
    // The font style is forced to 0 whatever the widget's text style holds.
    style.fontStyle = 0u;
    TavSharedFont::Make(style).DrawText(graphics,
                                        TavRect{textLeft, rect.top, rect.right, rect.bottom},
                                        GetWidgetText(), TavTextVCenter | TavTextSingleLine);
  }
  if (IsFocus()) {
    tavDrawFocusRect(graphics, rect);
  }
}

void TavCheckBox::OnTavMouseMoveEvent(const TavMouseMoveEvent& event, TavMouseMoveResult&) {
  // Plain moves are ignored; only other kinds of move event cause a redraw.
  if (event.kind != TavMouseMove) {
    TavRedraw();
  }
}

void TavCheckBox::OnRelease() {
  // Toggles first, so the command names the new state: unchecked becomes "Checked".
  checked_ = checked_ ? 0 : 1;
  TavRedraw();
  TavSendCommand(checked_ ? u"Checked" : u"UnChecked", nullptr);
}

void TavCheckBox::OnTavMouseButtonEvent(const TavMouseButtonEvent& event) {
  // Only button 0 is handled.
  if (event.button != 0) {
    return;
  }
  // Action 1 is the release that toggles; action 0 runs the press hook; both the press and any
  // other action only redraw.
  if (event.action == 1) {
    OnRelease();
  } else {
    if (event.action == 0) {
      OnPress();
    }
    TavRedraw();
  }
}

void TavCheckBox::OnTavKeyButtonEvent(const TavKeyButtonEvent& event, TavKeyButtonResult&) {
  // Only Return and Space drive the box from the keyboard.
  if (event.virtualKey != TavVkReturn && event.virtualKey != TavVkSpace) {
    return;
  }
  if (event.phase == 0) {
    keyPressed_ = 1;
    TavRedraw();
  } else if (keyPressed_) {
    keyPressed_ = 0;
    OnKeyRelease();
  }
}

void TavCheckBox::OnTavFocusChanged(int focused) {
  // Losing the focus drops a held key, so the pressed look does not stick and the later release
  // does not toggle.
  if (!focused) {
    keyPressed_ = 0;
  }
  TavRedraw();
}

}  // namespace tav
