/*
 * Implements a single-line text edit: the widget draws itself, and an editing popup opens over it
 * while it has the focus. Drawing uses one of four nine-piece frames chosen by disable, focus and
 * hover, then the text (masked in password mode) or the prompt. On focus, DoOpenEditing creates or
 * shows TavEditHost, a frameless tool window holding a QLineEdit placed over the text area in
 * screen coordinates. User edits flow back through OnFieldEdited into the widget text and a
 * "TextEditing" command; writingField_ stops the edit's own writes to the field from coming back
 * as edits. Enter and Escape go to the dialog's default keys and Tab to its tab stops, and Detach
 * cuts the host's pointer to the edit before the host is deleted later.
 */
#include "TavEdit.h"

#include <QEvent>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLineEdit>
#include <QRegularExpression>
#include <QWidget>

#include "KesLogger.h"
#include "TavDialog.h"
#include "TavModule.h"

namespace tav {

// The popup that carries the text field over the edit. Owned by the dialog's window (Qt
// deletes it with the window); the edit drops it when it goes first.
class TavEditHost : public QWidget {
 public:
  // A frameless tool window over the owner window, so the field floats above the dialog's own
  // drawing.
  TavEditHost(TavEdit* edit, QWidget* owner)
      : QWidget(owner, Qt::Tool | Qt::FramelessWindowHint), edit_(edit) {
    // Lets show() activate the popup, since the popup hides itself when it loses activation.
    setAttribute(Qt::WA_ShowWithoutActivating, false);
    setAutoFillBackground(true);
    QPalette colors = palette();
    colors.setColor(QPalette::Window, Qt::white);
    setPalette(colors);
    field_ = new Field(this);
    field_->setFrame(false);
    field_->setMaxLength(TavEdit::kMaxTextLength);
    // textEdited fires for user edits; the writingField_ check also drops any signal raised while
    // the edit is writing the field itself.
    QObject::connect(field_, &QLineEdit::textEdited, this, [this](const QString& text) {
      if (edit_ != nullptr && !edit_->writingField_) {
        edit_->OnFieldEdited(text);
      }
    });
  }

  QLineEdit* FieldWidget() const { return field_; }
  // The edit is going: the host only waits for its own deletion.
  void Detach() { edit_ = nullptr; }

 protected:
  // The field always fills the host.
  void resizeEvent(QResizeEvent*) override { field_->setGeometry(rect()); }
  void changeEvent(QEvent* event) override {
    QWidget::changeEvent(event);
    // When the popup loses activation while shown it hides, and the dialog redraws so the edit's
    // drawn text shows again; the edit keeps the dialog focus.
    if (event->type() == QEvent::ActivationChange && !isActiveWindow() && isVisible()) {
      hide();
      if (edit_ != nullptr && edit_->GetOwnerDialog() != nullptr) {
        edit_->GetOwnerDialog()->TavRedraw();
      }
    }
  }

 private:
  // The field: Enter and Escape go to the dialog's default keys, Tab to its tab stops.
  class Field : public QLineEdit {
   public:
    explicit Field(TavEditHost* host) : QLineEdit(host), host_(host) {}

   protected:
    bool event(QEvent* event) override {
      // Tab never reaches Qt's focus chain: the dialog has its own tab stops.
      if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        // Both Tab and Backtab move to the next tab stop and are consumed here, before QLineEdit
        // sees them.
        if (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) {
          if (host_->edit_ != nullptr) {
            host_->edit_->OnFieldTab();
          }
          return true;
        }
      }
      return QLineEdit::event(event);
    }
    void keyPressEvent(QKeyEvent* event) override {
      // Enter and Escape are forwarded as phase 0 and not passed to QLineEdit.
      if (const TavDefaultKey key = DefaultKeyOf(event); key != TavDefaultKeyNone) {
        if (host_->edit_ != nullptr) {
          host_->edit_->OnFieldDefaultKey(0, key);
        }
        return;
      }
      QLineEdit::keyPressEvent(event);
    }
    void keyReleaseEvent(QKeyEvent* event) override {
      // The matching release is forwarded as phase 1.
      if (const TavDefaultKey key = DefaultKeyOf(event); key != TavDefaultKeyNone) {
        if (host_->edit_ != nullptr) {
          host_->edit_->OnFieldDefaultKey(1, key);
        }
        return;
      }
      QLineEdit::keyReleaseEvent(event);
    }
    void focusInEvent(QFocusEvent* event) override {
      QLineEdit::focusInEvent(event);
      // Focusing the field selects all its text, so the first keystroke replaces it.
      selectAll();
    }

   private:
    static TavDefaultKey DefaultKeyOf(const QKeyEvent* event) {
      switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
          return TavDefaultKeyEnter;
        case Qt::Key_Escape:
          return TavDefaultKeyEscape;
        default:
          return TavDefaultKeyNone;
      }
    }
    TavEditHost* host_;
  };

  TavEdit* edit_;
  Field* field_ = nullptr;
};

namespace {

TavEdit& edit(TavWidget& w) {
  return static_cast<TavEdit&>(w);
}

// Expects at least four values; callers check them with stretchingUsable first.
TavImageStretching stretchingOf(const std::vector<int64_t>& list) {
  TavImageStretching s;
  s.left = static_cast<int>(list[0]);
  s.top = static_cast<int>(list[1]);
  s.right = static_cast<int>(list[2]);
  s.bottom = static_cast<int>(list[3]);
  return s;
}

// Border widths beyond this are a damaged description, not a frame.
constexpr int64_t kMaxBorder = 4096;

// Usable only with four values, each from 0 to kMaxBorder; e.g. {4, 4, 4, -1} is rejected.
bool stretchingUsable(const std::vector<int64_t>& list) {
  if (list.size() < 4) {
    return false;
  }
  for (size_t i = 0; i < 4; ++i) {
    if (list[i] < 0 || list[i] > kMaxBorder) {
      return false;
    }
  }
  return true;
}

// The slot of a frame letter: n normal, h hover, f focused, d disabled; -1 for others.
int frameSlotOf(char16_t letter) {
  switch (letter) {
    case u'n':
      return TavEditFrameNormal;
    case u'h':
      return TavEditFrameHover;
    case u'f':
      return TavEditFrameFocused;
    case u'd':
      return TavEditFrameDisabled;
    default:
      return -1;
  }
}

int applyPasswordMode(TavWidget& w, const TavPropertyArgs& args) {
  TavPropertyReader in(args);
  const int64_t on = in.NextNumber();
  if (!in.Ok()) {
    return 0;
  }
  edit(w).SetPasswordMode(on != 0 ? 1 : 0);
  return 1;
}

// module, resourceId, letters, rect1..rect4, {l, t, r, b}
int applyFrameSingle(TavWidget& w, const TavPropertyArgs& args) {
  // Each of the first four letters sends its rectangle to a slot; unknown letters drop the
  // rectangle and a repeated letter keeps its last one.
  TavPropertyReader in(args);
  TavEditFrameImageSingleResource images;
  images.module = in.NextModule();
  images.resourceId = static_cast<int>(in.NextNumber());
  kes::KesString letters = in.NextText();
  TavRect rects[4];
  for (TavRect& r : rects) {
    r = in.NextRect();
  }
  const std::vector<int64_t> stretching = in.NextList();
  // At least four letters are required, and only the first four are read.
  if (!in.Ok() || letters.GetLength() < 4 || !stretchingUsable(stretching)) {
    return 0;
  }
  // Letters are lower-cased first: "NFHD" sends the second rectangle to the focused slot.
  letters.MakeLower();
  TavRect* frameSlots[4] = {&images.normal, &images.hover, &images.focused, &images.disabled};
  for (int i = 0; i < 4; ++i) {
    const int slot = frameSlotOf(letters.GetAt(i));
    if (slot >= 0) {
      *frameSlots[slot] = rects[i];
    }
  }
  images.stretching = stretchingOf(stretching);
  edit(w).SetEditFrameImages(images);
  return 1;
}

// module, letters, id1..id4, {l, t, r, b}
int applyFrameMulti(TavWidget& w, const TavPropertyArgs& args) {
  // Same letter mapping as the single form, with resource ids in place of rectangles.
  TavPropertyReader in(args);
  TavEditFrameImageMultiResource images;
  images.module = in.NextModule();
  kes::KesString letters = in.NextText();
  int64_t ids[4];
  for (int64_t& id : ids) {
    id = in.NextNumber();
  }
  const std::vector<int64_t> stretching = in.NextList();
  if (!in.Ok() || letters.GetLength() < 4 || !stretchingUsable(stretching)) {
    return 0;
  }
  letters.MakeLower();
  int* frameSlots[4] = {&images.normal, &images.hover, &images.focused, &images.disabled};
  for (int i = 0; i < 4; ++i) {
    const int slot = frameSlotOf(letters.GetAt(i));
    // Ids are not range-checked here; the setter skips any id of 0 or less.
    if (slot >= 0) {
      *frameSlots[slot] = static_cast<int>(ids[i]);
    }
  }
  images.stretching = stretchingOf(stretching);
  edit(w).SetEditFrameImages(images);
  return 1;
}

// text, family, size, fontStyle, [colour 0xRRGGBB or {r, g, b}]
int applyPromptText(TavWidget& w, const TavPropertyArgs& args) {
  TavPropertyReader in(args);
  const kes::KesString text = in.NextText();
  TavTextStyle style;
  style.fontFamily = in.NextText();
  const int64_t size = in.NextNumber();
  const int64_t fontStyle = in.NextNumber();
  // A size above 4096 or a font style outside 0..15 rejects the whole property.
  if (!in.Ok() || size < 0 || size > 4096 || fontStyle < 0 || fontStyle > 15) {
    return 0;
  }
  style.fontSize = static_cast<unsigned int>(size);
  style.fontStyle = static_cast<unsigned int>(fontStyle);
  if (in.HasNext()) {
    // The optional colour is read as the fifth argument directly, as a number or a list.
    const TavPropertyValue& colour = args[4];
    uint32_t rgb = 0;
    if (colour.type == TavPropertyValue::Number) {
      // Only the low 24 bits of a number are kept.
      rgb = static_cast<uint32_t>(colour.number) & 0xFFFFFFu;
    } else if (colour.type == TavPropertyValue::NumberList && colour.list.size() >= 3) {
      // Each part is masked to 8 bits: {255, 128, 0} gives 0xFF8000.
      rgb = ((static_cast<uint32_t>(colour.list[0]) & 0xFFu) << 16) |
            ((static_cast<uint32_t>(colour.list[1]) & 0xFFu) << 8) |
            (static_cast<uint32_t>(colour.list[2]) & 0xFFu);
    } else {
      return 0;
    }
    style.textColor = 0xFE000000u | rgb;
  }
  edit(w).SetPromptText(text, style);
  return 1;
}

// horizontal, vertical
int applyTextMargin(TavWidget& w, const TavPropertyArgs& args) {
  TavPropertyReader in(args);
  const int64_t h = in.NextNumber();
  const int64_t v = in.NextNumber();
  // Both margins must lie within 0..kMaxBorder.
  if (!in.Ok() || h < 0 || v < 0 || h > kMaxBorder || v > kMaxBorder) {
    return 0;
  }
  edit(w).SetTextMargin(static_cast<unsigned int>(h), static_cast<unsigned int>(v));
  return 1;
}

const TavWidgetProperty kProperties[] = {
    {{u"PasswordMode"}, u"boolean", applyPasswordMode},
    {{u"SetEditFrameImages", u"FrameSingleResource"},
     u"module, resourceId, letters, rect1..rect4, {l, t, r, b}",
     applyFrameSingle},
    {{u"FrameMultiResource"},
     u"module, letters, id1, id2, id3, id4, {l, t, r, b}",
     applyFrameMulti},
    {{u"PromptText"}, u"text, family, size, fontStyle, [0xRRGGBB | {r, g, b}]", applyPromptText},
    {{u"TextMargin"}, u"horizontal, vertical", applyTextMargin},
};

const TavWidgetKind kKind{u"TavEdit", [] { return static_cast<TavWidget*>(new TavEdit); },
                          kProperties, tavWidgetIs<TavEdit>};

// Draws nine pieces over |rect| as dialog backgrounds are drawn: corners at their own size,
// edges and centre stretched from one pixel column, row or pixel of their pieces.
void drawNinePieces(TavGraphics& graphics,
                    const std::array<TavSharedBitmap, 9>& pieces,
                    const TavImageStretching& stretching,
                    const TavRect& rect) {
  // An unset border counts as 0, which empties the destinations on that side so they are skipped.
  const int l = stretching.left ? stretching.left.Value() : 0;
  const int t = stretching.top ? stretching.top.Value() : 0;
  const int r = stretching.right ? stretching.right.Value() : 0;
  const int b = stretching.bottom ? stretching.bottom.Value() : 0;
  const int w = rect.Width();
  const int h = rect.Height();
  // Pieces are numbered row by row, 0 to 8, with the centre at 4.
  struct Part {
    int piece;
    TavRect destination;
    bool oneColumn;
    bool oneRow;
  };
  // For borders of 4 on a 100 by 30 rect, the top edge goes to {4, 0, 96, 4} and the centre to {4,
  // 4, 96, 26}.
  const Part parts[9] = {
      {0, {0, 0, l, t}, false, false},       {2, {w - r, 0, w, t}, false, false},
      {6, {0, h - b, l, h}, false, false},   {8, {w - r, h - b, w, h}, false, false},
      {1, {l, 0, w - r, t}, true, false},    {7, {l, h - b, w - r, h}, true, false},
      {3, {0, t, l, h - b}, false, true},    {5, {w - r, t, w, h - b}, false, true},
      {4, {l, t, w - r, h - b}, true, true},
  };
  for (const Part& part : parts) {
    const TavSharedBitmap& piece = pieces[static_cast<size_t>(part.piece)];
    // Empty destinations and missing pieces are skipped, so a frame with some pieces missing still
    // draws the rest.
    if (part.destination.IsEmpty() || !piece.IsBitmapValid()) {
      continue;
    }
    // Destinations are relative to the rect and moved onto it here; edges take a one-pixel column
    // or row of their piece, and the centre takes one pixel.
    piece.DrawOnGraphics(graphics, part.destination.Offset(rect.left, rect.top),
                         TavRect{0, 0, part.oneColumn ? 1 : piece.GetValidWidth(),
                                 part.oneRow ? 1 : piece.GetValidHeight()});
  }
}

}  // namespace

const TavWidgetKind& TavEdit::Kind() {
  return kKind;
}

TavEdit::TavEdit() = default;

// Detaching first means the host can no longer reach the edit between now and its later deletion;
// hiding takes it off screen at once.
TavEdit::~TavEdit() {
  if (host_) {
    host_->Detach();
    host_->hide();
    host_->deleteLater();
  }
}

void TavEdit::SetEditFrameImages(const TavEditFrameImageSingleResource& images) {
  // Frames and flags are reset before loading, so a failed PNG load leaves no frame loaded.
  stretching_ = images.stretching;
  frames_ = {};
  frameLoaded_ = {};
  TavSharedBitmap source;
  if (source.LoadFrom(images.module, images.resourceId, u"PNG") == 0) {
    return;
  }
  const TavRect* rects[4] = {&images.normal, &images.hover, &images.focused, &images.disabled};
  const int l = stretching_.left.Value();
  const int t = stretching_.top.Value();
  const int r = stretching_.right.Value();
  const int b = stretching_.bottom.Value();
  for (size_t i = 0; i < 4; ++i) {
    // An empty rectangle leaves its slot unloaded.
    if (rects[i]->IsEmpty()) {
      continue;
    }
    TavSharedBitmap frame;
    frame.FromPartialOf(&source, *rects[i]);
    // The slice is cut into nine pieces along the stretching borders, as drawNinePieces expects.
    frames_[i] = frame.CutNinePieces(l, t, r, b);
    frameLoaded_[i] = frame.IsBitmapValid() != 0;
  }
}

void TavEdit::SetEditFrameImages(const TavEditFrameImageMultiResource& images) {
  stretching_ = images.stretching;
  frames_ = {};
  frameLoaded_ = {};
  const int ids[4] = {images.normal, images.hover, images.focused, images.disabled};
  for (size_t i = 0; i < 4; ++i) {
    // Ids of 0 or less leave their slot unloaded.
    if (ids[i] <= 0) {
      continue;
    }
    const std::vector<TavSharedBitmap> pieces =
        TavSharedBitmap::LoadNinePieces(images.module, ids[i], images.stretching);
    // A slot counts as loaded only when all nine pieces came back.
    if (pieces.size() == 9) {
      std::copy(pieces.begin(), pieces.end(), frames_[i].begin());
      frameLoaded_[i] = true;
    }
  }
}

void TavEdit::SetPromptText(const kes::KesString& text, const TavTextStyle& style) {
  prompt_ = text;
  // The prompt font is built once here rather than at each draw.
  promptFont_ = TavSharedFont::Make(style);
}

void TavEdit::SetTextMargin(unsigned int horizontal, unsigned int vertical) {
  marginH_ = horizontal;
  marginV_ = vertical;
  // Moves an open popup at once to match the new margins.
  if (IsEditorOpen()) {
    PlaceEditor();
  }
}

void TavEdit::SetPasswordMode(int password) {
  password_ = password != 0 ? 1 : 0;
  if (host_) {
    // An existing field changes its echo mode at once; a later field picks it up in DoOpenEditing.
    host_->FieldWidget()->setEchoMode(password_ ? QLineEdit::Password : QLineEdit::Normal);
  }
  TavRedraw();
}

// Unlike EnterText this sends no command.
void TavEdit::ChangeEditText(const kes::KesString& text) {
  SetWidgetText(text);
  if (host_) {
    writingField_ = true;
    host_->FieldWidget()->setText(QString::fromUtf16(GetWidgetText().GetString()));
    writingField_ = false;
  }
  TavRedraw();
}

TavEditFrame TavEdit::DrawnFrame() const {
  // Disabled beats focused, which beats the mouse-driven frame_, but each only when its frame is
  // loaded.
  if (IsDisable() && frameLoaded_[TavEditFrameDisabled]) {
    return TavEditFrameDisabled;
  }
  if (IsFocus() && frameLoaded_[TavEditFrameFocused]) {
    return TavEditFrameFocused;
  }
  return frame_;
}

const std::array<TavSharedBitmap, 9>& TavEdit::FramePieces(TavEditFrame frame) const {
  // Masking keeps the index within the four slots.
  return frames_[static_cast<size_t>(frame) & 3u];
}

TavRect TavEdit::TextRect() const {
  const TavRect& r = GetWidgetRect();
  // Margins are capped at 0xFFFF: a margin of 5 on {0, 0, 100, 24} gives {5, 5, 95, 19}.
  const int h = static_cast<int>(std::min(marginH_, 0xFFFFu));
  const int v = static_cast<int>(std::min(marginV_, 0xFFFFu));
  return TavRect{r.left + h, r.top + v, r.right - h, r.bottom - v};
}

kes::KesString TavEdit::DisplayText() const {
  if (!password_) {
    return GetWidgetText();
  }
  // One '*' per UTF-16 unit: three units draw as "***".
  return kes::KesString(
      std::u16string(static_cast<size_t>(GetWidgetText().GetLength()), u'*').c_str());
}

QLineEdit* TavEdit::EditorField() const {
  return host_ ? host_->FieldWidget() : nullptr;
}

QWidget* TavEdit::EditorHost() const {
  return host_.data();
}

int TavEdit::IsEditorOpen() const {
  return host_ && host_->isVisible() ? 1 : 0;
}

void TavEdit::CloseEditor() {
  // Closing only hides the popup; the host and its field are kept for the next opening.
  if (host_ && host_->isVisible()) {
    host_->hide();
    TavRedraw();
  }
}

int TavEdit::IsTavClientArea() {
  return 1;
}

void TavEdit::OnTavDraw(TavGraphics& graphics) {
  const TavEditFrame drawn = DrawnFrame();
  TavEditFrame frame = drawn;
  // A state without a loaded frame falls back to the normal frame, and nothing is drawn if that is
  // missing too.
  if (!frameLoaded_[frame]) {
    frame = TavEditFrameNormal;
  }
  if (frameLoaded_[frame]) {
    drawNinePieces(graphics, frames_[frame], stretching_, GetWidgetRect());
  }
  const TavRect area = TextRect();
  if (area.IsEmpty()) {
    return;
  }
  // The text is drawn in the widget's font with a regular style; the prompt shows only while the
  // text is empty.
  if (!GetWidgetText().IsEmpty()) {
    TavTextStyle style;
    style.fontFamily = GetWidgetFontName();
    style.fontSize = GetWidgetFontSize();
    style.fontStyle = TavTextStyle::FontStyleRegular;
    style.textColor = GetWidgetTextColorARGB();
    TavSharedFont::Make(style).DrawText(graphics, area, DisplayText(),
                                        TavTextSingleLine | TavTextVCenter);
  } else if (!prompt_.IsEmpty() && promptFont_.IsValid()) {
    promptFont_.DrawText(graphics, area, prompt_, TavTextSingleLine | TavTextVCenter);
  }
}

void TavEdit::OnTavMouseMoveEvent(const TavMouseMoveEvent& event, TavMouseMoveResult& result) {
  // Entering and leaving switch frame_ between hover and normal, redrawing only on a change.
  if (event.kind == TavMouseEnter && frame_ != TavEditFrameHover) {
    frame_ = TavEditFrameHover;
    TavRedraw();
  } else if (event.kind == TavMouseLeave && frame_ != TavEditFrameNormal) {
    frame_ = TavEditFrameNormal;
    TavRedraw();
  }
  // The I-beam cursor is asked for on every kind but leave.
  if (event.kind != TavMouseLeave) {
    result.cursor = TavCursorIBeam;
  }
}

void TavEdit::OnTavMouseButtonEvent(const TavMouseButtonEvent& event) {
  // Only a release of button 0 opens editing.
  if (event.button != 0 || event.action != 1 || GetOwnerDialog() == nullptr) {
    return;
  }
  if (GetOwnerDialog()->FocusWidget() == this) {
    // Already the focus widget, its field closed by a deactivation: a click opens it again.
    DoOpenEditing();
  } else {
    // Taking the focus opens the field through OnTavFocusChanged.
    GetOwnerDialog()->SetFocus(this);
  }
}

void TavEdit::OnTavFocusChanged(int focused) {
  if (focused) {
    DoOpenEditing();
  } else {
    CloseEditor();
  }
}

void TavEdit::OnTavConcernedEvent(TavWidgetConcerned code, unsigned int, intptr_t) {
  // Keeps an open popup over the edit as the widget moves or resizes.
  if ((code == TavWidgetConcernedMoved || code == TavWidgetConcernedResized) && IsEditorOpen()) {
    PlaceEditor();
  }
}

void TavEdit::OnTavAfterFieldChange(TavWidgetField field) {
  // A hidden edit hides its popup.
  if (field == TavWidgetFieldVisibility && !IsVisible()) {
    CloseEditor();
  }
  // Text set by any means reaches an existing field, so that the next keystroke never
  // brings back what the field held before.
  if (field == TavWidgetFieldText && host_ && !writingField_) {
    const QString text = QString::fromUtf16(GetWidgetText().GetString());
    if (host_->FieldWidget()->text() != text) {
      writingField_ = true;
      host_->FieldWidget()->setText(text);
      writingField_ = false;
    }
  }
}

void TavEdit::OnTavDestroy() {
  // Same teardown as the destructor; clearing host_ keeps the destructor from repeating it.
  if (host_) {
    host_->Detach();
    host_->hide();
    host_->deleteLater();
    host_ = nullptr;
  }
}

TavRect TavEdit::EditorScreenRect() const {
  // The same margins as TextRect, applied in screen coordinates.
  const TavRect screen = GetWidgetScreenRect();
  const int h = static_cast<int>(std::min(marginH_, 0xFFFFu));
  const int v = static_cast<int>(std::min(marginV_, 0xFFFFu));
  return TavRect{screen.left + h, screen.top + v, screen.right - h, screen.bottom - v};
}

void TavEdit::PlaceEditor() {
  if (!host_) {
    return;
  }
  const TavRect r = EditorScreenRect();
  // At least 1 by 1, so an empty text area still gives the host a valid geometry.
  host_->setGeometry(r.left, r.top, std::max(r.Width(), 1), std::max(r.Height(), 1));
}

void TavEdit::DoOpenEditing() {
  TavDialog* dialog = GetOwnerDialog();
  // Opens only for a visible, enabled edit in a dialog that has a window.
  if (dialog == nullptr || dialog->WindowHandle() == nullptr || !IsVisible() || IsDisable()) {
    return;
  }
  // The host is built only on the first opening; later openings reuse it and its text.
  if (!host_) {
    host_ = new TavEditHost(this, dialog->WindowHandle());
    QLineEdit* field = host_->FieldWidget();
    QFont font;
    font.setFamily(QString::fromUtf16(GetWidgetFontName().GetString()));
    // The pixel size is at least 1, so a font size of 0 still gives a usable font.
    font.setPixelSize(static_cast<int>(std::max(1u, GetWidgetFontSize())));
    field->setFont(font);
    // One line of the height of two CJK characters, centred in the field.
    const int lineHeight = QFontMetrics(font).size(Qt::TextSingleLine, u"中文"_qs).height();
    const int height = EditorScreenRect().Height();
    // The line is centred: a height of 23 and a line of 16 give a top margin of 3 and a bottom
    // margin of 4.
    const int top = std::max(0, (height - lineHeight) / 2);
    field->setTextMargins(0, top, 0, std::max(0, height - lineHeight - top));
    QPalette colors = field->palette();
    colors.setColor(QPalette::Base, Qt::white);
    // The text colour is made fully opaque.
    colors.setColor(QPalette::Text, QColor::fromRgba(GetWidgetTextColorARGB() | 0xFF000000u));
    field->setPalette(colors);
    field->setEchoMode(password_ ? QLineEdit::Password : QLineEdit::Normal);
    // Password mode shows '*' per character, as the edit draws it.
    field->setStyleSheet(u"QLineEdit { lineedit-password-character: 42; }"_qs);
    writingField_ = true;
    field->setText(QString::fromUtf16(GetWidgetText().GetString()));
    writingField_ = false;
  }
  // Assistive technology meets the open field as the edit itself, named by its prompt.
  host_->FieldWidget()->setAccessibleName(
      QString::fromUtf16((prompt_.IsEmpty() ? GetTooltipText() : prompt_).GetString()));
  // Reports this edit to the dialog with the Moved code, the code OnTavConcernedEvent answers by
  // placing the popup.
  dialog->SetWidgetConcerned(this, TavWidgetConcernedMoved);
  PlaceEditor();
  host_->show();
  host_->raise();
  // The popup is activated and the field focused, so keys go to it; selecting all means typing
  // replaces the text.
  host_->activateWindow();
  host_->FieldWidget()->setFocus(Qt::OtherFocusReason);
  host_->FieldWidget()->selectAll();
}

namespace {

// The field keeps one line: what follows a line break is not part of the text.
QString fieldLine(const QString& text) {
  // "ab\ncd" gives "ab"; the line is then capped at kMaxTextLength units.
  QString line = text;
  const qsizetype end = line.indexOf(QRegularExpression(u"[\r\n]"_qs));
  if (end >= 0) {
    line.truncate(end);
  }
  if (line.size() > TavEdit::kMaxTextLength) {
    line.truncate(TavEdit::kMaxTextLength);
  }
  return line;
}

}  // namespace

void TavEdit::OnFieldEdited(const QString& text) {
  const QString line = fieldLine(text);
  // Only the widget text is set here; the field already holds what the user typed.
  SetWidgetText(kes::KesString(reinterpret_cast<const char16_t*>(line.utf16())));
  TavRedraw();
  // Every user edit sends a command.
  TavSendCommand(u"TextEditing", nullptr);
}

// Enters text as if typed: the field is updated too and the same command is sent.
void TavEdit::EnterText(const QString& text) {
  const QString line = fieldLine(text);
  ChangeEditText(kes::KesString(reinterpret_cast<const char16_t*>(line.utf16())));
  TavSendCommand(u"TextEditing", nullptr);
}

int TavEdit::OnFieldDefaultKey(int phase, TavDefaultKey key) {
  TavDialog* dialog = GetOwnerDialog();
  if (dialog == nullptr) {
    return 0;
  }
  // The dialog decides what the key does; the result is returned to the caller.
  const int taken = dialog->SendDefaultKeyEvent(TavDefaultKeyEvent{phase, key});
  // Only a taken release hides the popup; a press, or a key the dialog did not take, leaves it
  // open.
  if (phase == 1 && taken && host_) {
    host_->hide();
    TavRedraw();
  }
  return taken;
}

void TavEdit::OnFieldTab() {
  KES_LOG(kes::KesLogLevelDebug).message = u"TavEdit__ Tab Press";
  TavDialog* dialog = GetOwnerDialog();
  if (host_) {
    // The popup hides before the focus moves, so the next tab stop takes over the keys.
    host_->hide();
  }
  if (dialog != nullptr) {
    dialog->SetFocusNextTabStop();
    dialog->TavRedraw();
  }
}

}  // namespace tav
