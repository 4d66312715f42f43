/*
 * Builds the sample dialogs out of the toolkit's own parts. layoutOf turns a brace list into the
 * code, pointer and count form that TavLayout::FromCode takes. TavSampleLabel draws its text in
 * one of two modes. TavSampleDialog sets its size, nine-piece background and text style in its
 * constructor, then adds the title, panel and buttons in OnTavCreate. Every image is loaded by id
 * from the module handle the constructor receives.
 */
#include "TavSampleDialogs.h"

#include <vector>

namespace tav::samples {

// The brace list is copied into a vector so that FromCode gets a contiguous array and its length.
TavLayout layoutOf(const char16_t* code, std::initializer_list<unsigned int> values) {
  const std::vector<unsigned int> list(values);
  return TavLayout::FromCode(code, list.data(), list.size());
}

TavSampleLabel::TavSampleLabel(const char16_t* name,
                               const char16_t* text,
                               const TavLayout& layout) {
  SetWidgetName(name);
  SetWidgetText(text);
  SetWidgetLayout(layout);
}

// The font is made afresh from the widget's text style on every draw. A centred label draws one
// line centred both ways; the others wrap from the top-left corner.
void TavSampleLabel::OnTavDraw(TavGraphics& graphics) {
  const TavSharedFont font = TavSharedFont::Make(GetWidgetTextStyle());
  font.DrawText(graphics, GetWidgetRect(), GetWidgetText(),
                centred_ ? (TavTextHCenter | TavTextVCenter | TavTextSingleLine)
                         : (TavTextLeftTop | TavTextWordWrap));
}

// images_ is kept because OnTavCreate loads the frame pieces from the same module after
// construction.
TavSampleDialog::TavSampleDialog(TavModuleHandle images) : TavDialog(nullptr), images_(images) {
  SetDialogLayout(layoutOf(u"wh", {360, 250}));
  TavImageStretching stretching;
  stretching.left = 10;
  stretching.top = 10;
  stretching.right = 10;
  stretching.bottom = 10;
  LoadBackgroundImage(images_, kPanelImage, stretching);
  TavTextStyle style;
  style.fontSize = 13u;
  style.textColor = 0xFF26384Eu;
  SetDialogTextStyle(style);
}

void TavSampleDialog::OnTavCreate() {
  TavImageStretching frame;
  frame.left = 4;
  frame.top = 4;
  frame.right = 4;
  frame.bottom = 4;

  auto* title =
      new TavSampleLabel(u"title", u"Quillon 工作台", layoutOf(u"ltrh", {18, 14, 18, 24}));
  TavTextStyle titleStyle;
  titleStyle.fontSize = 16u;
  titleStyle.fontStyle = static_cast<unsigned int>(TavTextStyle::FontStyleBold);
  title->SetWidgetTextStyle(titleStyle);
  AddWidget(title);

  auto* panel = new TavContainer();
  panel->SetWidgetName(u"panel");
  panel->SetWidgetLayout(layoutOf(u"ltrb", {16, 46, 16, 76}));
  panel->LoadBackgroundPieces(images_, kFrameImage, frame);
  AddWidget(panel);
  panel->AddWidget(
      new TavSampleLabel(u"line1", u"3 条新消息，2 个待办", layoutOf(u"ltrh", {12, 12, 12, 20})));
  auto* line2 = new TavSampleLabel(u"line2", u"Reminders are checked every 25 seconds.",
                                   layoutOf(u"ltrh", {12, 40, 12, 40}));
  line2->SetWidgetTextColorRGB(0x5A6B80u);
  panel->AddWidget(line2);

  const char16_t* captions[3] = {u"Messages", u"To-dos", u"Settings"};
  const char16_t* names[3] = {u"button1", u"button2", u"button3"};
  for (int i = 0; i < 3; ++i) {
    auto* button = new TavContainer();
    button->SetWidgetName(names[i]);
    button->SetWidgetLayout(
        layoutOf(u"lbwh", {16u + static_cast<unsigned int>(i) * 112u, 20, 104, 40}));
    button->LoadBackgroundPieces(images_, kFrameImage, frame);
    // All four edge values are 0, so the caption spans its button and SetCentred puts the text in
    // the middle.
    auto* caption = new TavSampleLabel(u"caption", captions[i], layoutOf(u"ltrb", {0, 0, 0, 0}));
    caption->SetCentred(true);
    button->AddWidget(caption);
    AddWidget(button);
  }
}

// The fit dialog sets no layout of its own; its size comes from kFitImage.
TavFitSampleDialog::TavFitSampleDialog(TavModuleHandle images) : TavDialog(nullptr) {
  SetLayoutFitWithBackgroundImage(images, kFitImage);
}

}  // namespace tav::samples
