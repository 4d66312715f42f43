/*
 * Tests for TavEdit built on the input fixture: each test adds edits with all four frames and a
 * red prompt, shows the dialog, then drives the real field by sending key events straight to the
 * QLineEdit. Results are read back from the widget text, the dialog's recorded commands, the field
 * itself and rendered pictures, where pixelsNear counts prompt- or text-coloured pixels. Tests
 * that need the field must first open it through a click or SetFocus after Show.
 */
#include <QApplication>
#include <QLineEdit>
#include <QPainter>

#include <gtest/gtest.h>

#include "TavButton.h"
#include "TavEdit.h"
#include "TavInputFixture.h"
#include "TavPictureCheck.h"

namespace tav {
namespace {

// Red prompt and near-black text are far apart in every channel, so the 60-per-channel tolerance
// in pixelsNear never counts one as the other.
constexpr uint32_t kPromptColour = 0xFFFF0000u;
constexpr uint32_t kTextColour = 0xFF202020u;

// Pixels of |picture| inside |rect| whose colour is close to |argb|.
int pixelsNear(const QImage& picture, const TavRect& rect, uint32_t argb) {
  // The rectangle is half-open: rows top to bottom-1 and columns left to right-1; a pixel counts
  // only when nearly opaque (alpha above 200) and each channel is within 59 of the wanted colour.
  const QColor want = QColor::fromRgba(argb);
  int count = 0;
  for (int y = rect.top; y < rect.bottom; ++y) {
    for (int x = rect.left; x < rect.right; ++x) {
      const QColor c = picture.pixelColor(x, y);
      if (c.alpha() > 200 && std::abs(c.red() - want.red()) < 60 &&
          std::abs(c.green() - want.green()) < 60 && std::abs(c.blue() - want.blue()) < 60) {
        ++count;
      }
    }
  }
  return count;
}

class EditTest : public testing::InputFixture {
 protected:
  // The dialog's text style gives the typed text kTextColour, which the typed-picture check
  // counts.
  void SetUp() override {
    InputFixture::SetUp();
    TavTextStyle style;
    style.textColor = kTextColour;
    style.fontSize = 14u;
    dialog_->SetDialogTextStyle(style);
  }
  TavEdit* AddEdit(const char16_t* name, unsigned int top) {
    auto* edit = Add(new TavEdit, name, {10, top, 180, 26});
    // All four frames are given so the focused and disabled frames exist and get drawn.
    TavEditFrameImageMultiResource frames;
    frames.module = tavCurrentModule();
    frames.normal = 109;
    frames.hover = 110;
    frames.focused = 111;
    frames.disabled = 112;
    frames.stretching = TavImageStretching{4, 4, 4, 4};
    edit->SetEditFrameImages(frames);
    TavTextStyle prompt;
    prompt.fontSize = 13u;
    prompt.textColor = kPromptColour;
    edit->SetPromptText(u"Account", prompt);
    edit->SetTextMargin(6, 3);
    return edit;
  }
  // A key typed into |edit|'s field, as the window system delivers it.
  static void Type(TavEdit* edit, int key, const QString& text = QString()) {
    QLineEdit* field = edit->EditorField();
    ASSERT_NE(field, nullptr);
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QCoreApplication::sendEvent(field, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QCoreApplication::sendEvent(field, &release);
  }
  // Each match is an identical copy of |command|; the tests use only the count.
  std::vector<std::u16string> CommandsOf(const std::u16string& command) {
    std::vector<std::u16string> out;
    for (const auto& c : dialog_->commands) {
      if (c == command) {
        out.push_back(c);
      }
    }
    return out;
  }
};

// Trace: the prompt shows while empty; "a", "b", "1" then Backspace give "ab" and four TextEditing
// commands, one per keystroke that changed the field.
TEST_F(EditTest, TypingReplacesThePromptAndReportsEveryKeystroke) {
  TavEdit* edit = AddEdit(u"account", 20);
  Show();
  EXPECT_GT(pixelsNear(dialog_->RenderPicture(1.0), edit->TextRect(), kPromptColour), 10);

  // A click opens the field over the text area, all its text selected.
  Click(QPointF(50, 30));
  ASSERT_EQ(dialog_->FocusWidget(), edit);
  ASSERT_EQ(edit->IsEditorOpen(), 1);
  // The field's popup sits at the text area shifted by the dialog window's screen position, which
  // this expectation takes as (100, 100).
  const TavRect inset = edit->TextRect().Offset(100, 100);
  EXPECT_EQ(TavRect::FromQRect(edit->EditorHost()->geometry()), inset);

  for (const char* key : {"a", "b", "1"}) {
    // The key code stays Key_A; the event's text carries the character the field inserts.
    Type(edit, Qt::Key_A, QString::fromLatin1(key));
  }
  Type(edit, Qt::Key_Backspace);
  EXPECT_EQ(edit->GetWidgetText().Compare(u"ab"), 0);
  EXPECT_EQ(CommandsOf(u"account:TextEditing").size(), 4u);

  const QImage typed = dialog_->RenderPicture(1.0);
  EXPECT_EQ(pixelsNear(typed, edit->TextRect(), kPromptColour), 0);
  EXPECT_GT(pixelsNear(typed, edit->TextRect(), kTextColour), 10);

  // Text set by the program reaches the field without a TextEditing, also as plain widget
  // text (a script's "Text"), so the next keystroke edits the new text.
  edit->ChangeEditText(u"bob");
  EXPECT_EQ(edit->EditorField()->text(), u"bob"_qs);
  edit->SetWidgetText(u"carol");
  // End moves the caret past "carol" so the "s" appends instead of replacing a selection; only
  // that keystroke adds a TextEditing, making five.
  Type(edit, Qt::Key_End);
  Type(edit, Qt::Key_S, u"s"_qs);
  EXPECT_EQ(edit->GetWidgetText().Compare(u"carols"), 0);
  EXPECT_EQ(CommandsOf(u"account:TextEditing").size(), 5u);
}

TEST_F(EditTest, PasswordModeShowsStarsInTheFieldAndInThePicture) {
  TavEdit* edit = AddEdit(u"password", 20);
  edit->SetPasswordMode(1);
  edit->ChangeEditText(u"abc");
  Show();
  dialog_->SetFocus(edit);
  ASSERT_NE(edit->EditorField(), nullptr);
  EXPECT_EQ(edit->EditorField()->echoMode(), QLineEdit::Password);
  EXPECT_EQ(edit->EditorField()->displayText(), u"***"_qs);
  // The field opens with all its text selected; End keeps it.
  Type(edit, Qt::Key_End);
  Type(edit, Qt::Key_D, u"d"_qs);
  EXPECT_EQ(edit->GetWidgetText().Compare(u"abcd"), 0);
  EXPECT_EQ(edit->EditorField()->displayText(), u"****"_qs);

  // With the focus gone the field closes and the edit draws its own stars, which must match
  // literal "****" in plain mode pixel for pixel.
  dialog_->SetFocus(nullptr);
  const QImage password = dialog_->RenderPicture(1.0);
  edit->SetPasswordMode(0);
  edit->ChangeEditText(u"****");
  EXPECT_TRUE(tavComparePictures(dialog_->RenderPicture(1.0), password, {}).matches);
}

TEST_F(EditTest, EnterAndEscapeGoToTheDefaultKeyWidgets) {
  struct Case {
    const char* what;
    int key;
    TavDefaultKey registered;
    bool clicked;
  } cases[] = {
      {"Enter with a default button", Qt::Key_Return, TavDefaultKeyEnter, true},
      {"keypad Enter", Qt::Key_Enter, TavDefaultKeyEnter, true},
      {"Escape with a cancel button", Qt::Key_Escape, TavDefaultKeyEscape, true},
      {"Enter without a default button", Qt::Key_Return, TavDefaultKeyEscape, false},
  };
  TavEdit* edit = AddEdit(u"account", 20);
  auto* button = Add(new TavButton, u"ok", {10, 60, 60, 24});
  Show();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dialog_->commands.clear();
    // Both keys are cleared each round so a registration from an earlier case never leaks into the
    // next.
    dialog_->SetDefaultKeyWidget(TavDefaultKeyEnter, nullptr);
    dialog_->SetDefaultKeyWidget(TavDefaultKeyEscape, nullptr);
    dialog_->SetDefaultKeyWidget(c.registered, button);
    // Clearing the focus first makes SetFocus reopen a field that the previous case closed.
    dialog_->SetFocus(nullptr);
    dialog_->SetFocus(edit);
    ASSERT_EQ(edit->IsEditorOpen(), 1);
    Type(edit, c.key);
    EXPECT_EQ(CommandsOf(u"ok:Click").size(), c.clicked ? 1u : 0u);
    EXPECT_EQ(edit->IsEditorOpen(), c.clicked ? 0 : 1);
    // The key never becomes text.
    EXPECT_TRUE(edit->GetWidgetText().IsEmpty());
  }
}

TEST_F(EditTest, TabOpensTheNextTabStopsEditor) {
  TavEdit* first = AddEdit(u"first", 10);
  TavEdit* second = AddEdit(u"second", 50);
  first->SetTabStopIndex(1u);
  second->SetTabStopIndex(2u);
  Show();
  dialog_->SetFocus(first);
  ASSERT_EQ(first->IsEditorOpen(), 1);
  // The Tab's "\t" is not inserted; the first edit's text stays empty.
  Type(first, Qt::Key_Tab, u"\t"_qs);
  EXPECT_EQ(dialog_->FocusWidget(), second);
  EXPECT_EQ(first->IsEditorOpen(), 0);
  EXPECT_EQ(second->IsEditorOpen(), 1);
  EXPECT_TRUE(first->GetWidgetText().IsEmpty());
  // And round again: the first field is reused, not made anew.
  QLineEdit* firstField = first->EditorField();
  Type(second, Qt::Key_Tab, u"\t"_qs);
  EXPECT_EQ(dialog_->FocusWidget(), first);
  EXPECT_EQ(first->EditorField(), firstField);
  EXPECT_EQ(first->IsEditorOpen(), 1);
}

TEST_F(EditTest, TextLongerThanTheLimitIsCut) {
  TavEdit* edit = AddEdit(u"account", 20);
  Show();
  dialog_->SetFocus(edit);
  // One event carries 1100 characters; both the widget text and the field stop at kMaxTextLength
  // (1023).
  Type(edit, Qt::Key_X, QString(1100, u'x'));
  EXPECT_EQ(edit->GetWidgetText().GetLength(), TavEdit::kMaxTextLength);
  EXPECT_EQ(edit->EditorField()->text().size(), TavEdit::kMaxTextLength);
}

TEST_F(EditTest, TheFieldFollowsItsDialogAndGoesWithIt) {
  TavEdit* edit = AddEdit(u"account", 20);
  Show();
  dialog_->SetFocus(edit);
  QPointer<QWidget> host = edit->EditorHost();
  ASSERT_FALSE(host.isNull());
  // After the move the popup's rectangle is the text area at the new window position (300, 250).
  dialog_->MoveTavDialog(TavPoint{300, 250}, 0);
  EXPECT_EQ(TavRect::FromQRect(host->geometry()), edit->TextRect().Offset(300, 250));

  // The dialog itself waits for the toolkit's deletion step (the fixture's tear-down).
  dialog_->DestroyTavDialog(0);
  // Running the deferred deletions destroys the popup with the dialog's window, clearing the
  // QPointer.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(host.isNull());
}

TEST_F(EditTest, TheFieldClosesWhenItLosesActivationAndAClickOpensItAgain) {
  TavEdit* edit = AddEdit(u"account", 20);
  Show();
  dialog_->SetFocus(edit);
  // The popup becomes the active window only once this event is processed.
  QCoreApplication::processEvents();  // the window system's activation arrives as an event
  ASSERT_EQ(edit->IsEditorOpen(), 1);
  ASSERT_EQ(QApplication::activeWindow(), edit->EditorHost());
  // Activating the dialog's window takes activation from the popup, which closes the field while
  // the dialog's focus stays on the edit; a click then reopens it.
  window_->activateWindow();
  QCoreApplication::processEvents();
  EXPECT_EQ(edit->IsEditorOpen(), 0);
  EXPECT_EQ(dialog_->FocusWidget(), edit);
  Click(QPointF(50, 30));
  EXPECT_EQ(edit->IsEditorOpen(), 1);
}

// What a person sees of an edit: empty with its prompt, focused with the field open over it
// (the field's own window drawn where it stands), and in password mode.
TEST_F(EditTest, ReferencePicturesOfTheEditsStates) {
  TavEdit* empty = AddEdit(u"empty", 8);
  TavEdit* focused = AddEdit(u"focused", 42);
  TavEdit* password = AddEdit(u"password", 76);
  focused->ChangeEditText(u"alice@example");
  password->SetPasswordMode(1);
  password->ChangeEditText(u"secret");
  TavTextStyle grey;
  grey.fontSize = 13u;
  // The grey prompt replaces the red one so the reference picture shows the usual look.
  grey.textColor = 0xFF9AA0A8u;
  empty->SetPromptText(u"Account", grey);
  Show();
  dialog_->SetFocus(focused);
  ASSERT_EQ(empty->IsEditorOpen(), 0);
  ASSERT_EQ(focused->IsEditorOpen(), 1);
  // Deselecting and placing the caret at 5 make the field's appearance the same on every run.
  focused->EditorField()->deselect();
  focused->EditorField()->setCursorPosition(5);

  QImage picture = dialog_->RenderPicture(1.0);
  {
    QPainter painter(&picture);
    // The rendered picture holds only the dialog, so the popup's own grab is painted at its offset
    // from the window, again taken as (100, 100).
    const QPoint at = focused->EditorHost()->geometry().topLeft() - QPoint(100, 100);
    painter.drawPixmap(at, focused->EditorHost()->grab());
  }
  // Up to 80 pixels may differ, and only by more than 48 in a channel, before the picture counts
  // as changed.
  const TavPictureDiff diff =
      tavCheckPicture(picture, QStringLiteral(TAV_REFERENCE_DIR "/edit-states.png"),
                      TavPictureTolerance{.maxChannelDelta = 48, .maxDifferingPixels = 80},
                      QStringLiteral(TAV_OUTPUT_DIR));
  EXPECT_TRUE(diff.matches) << diff.message.toStdString();
}

}  // namespace
}  // namespace tav
