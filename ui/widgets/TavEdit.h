// TavEdit: the toolkit's text input. It draws itself like every other widget: a frame of
// nine pieces with the text (or '*' per character in password mode) or, while the text is
// empty, a grey prompt. The typing happens in a real text field (a QLineEdit in a frameless
// popup) that the edit places over its inset rectangle while it has the dialog's focus; the
// field brings input methods, the clipboard and selection. Every change the user makes is
// copied into the widget text and reported with the widget command "TextEditing" (no
// argument record; the widget text already holds the new text).
//
//   auto* edit = new tav::TavEdit;
//   edit->SetWidgetName(u"account");
//   edit->SetPromptText(u"Account", promptStyle);
//   edit->SetTextMargin(6, 4);
//   dialog->AddWidget(edit);
//   dialog->SetFocus(edit);          // opens the field over the edit
//
// The field: created on the first opening and reused afterwards; all text selected when it
// takes the keyboard focus; its line kept to kMaxTextLength characters; Enter and Escape go
// to the dialog's default keys (the field closes when a widget took them); Tab closes it and
// moves the dialog's focus to the next tab stop; it closes when it loses activation. It is
// owned by the dialog's window, follows it when the window moves and goes with the edit or
// the window, whichever goes first.
//
// Frames: normal and hover are chosen by the pointer; the focused frame is drawn while the
// edit has the focus and the disabled frame while it is disabled, when those images exist.
//
// Ownership: like every widget, the edit belongs to its container. UI thread only.

#pragma once

#include <QPointer>
#include <array>
#include <memory>

#include "TavSharedBitmap.h"
#include "TavSharedFont.h"
#include "TavWidget.h"
#include "TavWidgetKinds.h"

class QLineEdit;
class QWidget;

namespace tav {

class TavEditHost;

// Four frames cut from one PNG (rectangles in image pixels), each then cut in nine pieces.
struct TavEditFrameImageSingleResource {
  TavModuleHandle module = nullptr;
  int resourceId = 0;
  TavRect normal, hover, focused, disabled;
  TavImageStretching stretching;
};

// One PNG per frame (0: absent), each cut in nine pieces.
struct TavEditFrameImageMultiResource {
  TavModuleHandle module = nullptr;
  int normal = 0, hover = 0, focused = 0, disabled = 0;
  TavImageStretching stretching;
};

enum TavEditFrame {
  TavEditFrameNormal = 0,
  TavEditFrameHover = 1,
  TavEditFrameFocused = 2,
  TavEditFrameDisabled = 3,
};

class TAV_EXPORT TavEdit : public TavWidget {
 public:
  // The longest text the field hands back (its first line).
  static constexpr int kMaxTextLength = 1023;

  static const TavWidgetKind& Kind();

  TavEdit();
  ~TavEdit() override;

  void SetEditFrameImages(const TavEditFrameImageSingleResource& images);
  void SetEditFrameImages(const TavEditFrameImageMultiResource& images);
  // The prompt shown while the text is empty, drawn with a font made from |style|.
  void SetPromptText(const kes::KesString& text, const TavTextStyle& style);
  void SetTextMargin(unsigned int horizontal, unsigned int vertical);
  // Password mode draws one '*' per character, here and in the open field.
  void SetPasswordMode(int password);
  // Sets the widget text, copies it into the open field and redraws.
  void ChangeEditText(const kes::KesString& text);
  // Replaces the text as typing into the field would: kept to its first line and to
  // kMaxTextLength characters, copied into the open field and reported with "TextEditing".
  void EnterText(const QString& text);

  int IsPasswordMode() const { return password_; }
  const kes::KesString& PromptText() const { return prompt_; }
  const TavSharedFont& PromptFont() const { return promptFont_; }
  unsigned int TextMarginHorizontal() const { return marginH_; }
  unsigned int TextMarginVertical() const { return marginV_; }
  // The frame the pointer chose (normal or hover).
  TavEditFrame FrameIndex() const { return frame_; }
  // The frame drawn now.
  TavEditFrame DrawnFrame() const;
  const std::array<TavSharedBitmap, 9>& FramePieces(TavEditFrame frame) const;
  // The text area: the widget rectangle less the margins.
  TavRect TextRect() const;
  // The text as drawn ('*' per character in password mode).
  kes::KesString DisplayText() const;

  // The field and its popup; null until editing first opens (and after its window went).
  QLineEdit* EditorField() const;
  QWidget* EditorHost() const;
  int IsEditorOpen() const;
  // Closes the field; the edit draws the text itself.
  void CloseEditor();

  int IsTavClientArea() override;
  void OnTavDraw(TavGraphics& graphics) override;
  void OnTavMouseMoveEvent(const TavMouseMoveEvent& event, TavMouseMoveResult& result) override;
  void OnTavMouseButtonEvent(const TavMouseButtonEvent& event) override;
  void OnTavFocusChanged(int focused) override;
  void OnTavConcernedEvent(TavWidgetConcerned code, unsigned int wParam, intptr_t lParam) override;
  void OnTavAfterFieldChange(TavWidgetField field) override;
  void OnTavDestroy() override;

 private:
  friend class TavEditHost;

  void DoOpenEditing();
  // The field's text changed by the user.
  void OnFieldEdited(const QString& text);
  // Enter or Escape in the field (phase 0 down, 1 up); returns 1 when a widget took it.
  int OnFieldDefaultKey(int phase, TavDefaultKey key);
  void OnFieldTab();
  void PlaceEditor();
  // Screen rectangle of the text area.
  TavRect EditorScreenRect() const;

  std::array<std::array<TavSharedBitmap, 9>, 4> frames_;
  std::array<bool, 4> frameLoaded_{};
  TavImageStretching stretching_;
  TavEditFrame frame_ = TavEditFrameNormal;
  kes::KesString prompt_;
  TavSharedFont promptFont_;
  unsigned int marginH_ = 0;
  unsigned int marginV_ = 0;
  int password_ = 0;
  // Guards the field's change signal while the edit itself writes the field.
  bool writingField_ = false;
  QPointer<TavEditHost> host_;
};

}  // namespace tav
