/*
 * Builds and runs the update notification window. Create loads the script, installs a handler that
 * answers the script's text requests from a copy of the NotificationTexts, creates the window,
 * shortens the description to fit its box, and places the window at the bottom right of the
 * primary screen's free area. Run then queues the opening animation and runs modally, and its
 * result is the choice. A button name set through PressWhenShown is pressed once, after the first
 * show. NotificationDialogPrompt makes a new dialog for each Ask.
 */
#include "NotificationDialog.h"

#include <QCoreApplication>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPointer>
#include <QScreen>
#include <QWidget>

#include "KesLogger.h"
#include "TavDialogLuaState.h"
#include "TavQt.h"
#include "TavSharedFont.h"
#include "TavWidget.h"

namespace quil {
namespace {

constexpr const char* kFunction = "NotificationDialog::Run";
constexpr const char* kFile = "QuillonNotification";
constexpr unsigned long kShowAnimeMs = 200;

// Answers the script's call('Text', key) with the text of |key|.
class TextHandler : public tav::TavDialogLuaHandler {
 public:
  explicit TextHandler(const NotificationTexts& texts) : texts_(texts) {}
  // Handles only calls with at least two string parameters where the first is exactly "Text". Any
  // other call, or an unknown key, returns without marking the result handled. A known key returns
  // its text to the script as one value.
  void OnTavLuaCall(tav::TavDialogLuaState* state, tav::TavDialogLuaCallResult& result) override {
    if (state->CountOfParam() < 2 || !state->IsStringParam(1) || !state->IsStringParam(2) ||
        state->ReadStringParam(1) != u"Text") {
      return;
    }
    const kes::KesString* text = Find(state->ReadStringParam(2));
    if (text == nullptr) {
      return;
    }
    state->WriteStringParam(*text);
    result.pushed = 1;
    result.handled = true;
  }

 private:
  // Looks the key up in a fixed table of six names. The pointer it returns points into this
  // handler's own copy of the texts.
  const kes::KesString* Find(const kes::KesString& key) const {
    const struct {
      const char16_t* key;
      const kes::KesString* text;
    } fields[] = {{u"title", &texts_.title},     {u"headline", &texts_.headline},
                  {u"current", &texts_.current}, {u"details", &texts_.details},
                  {u"button1", &texts_.button1}, {u"button2", &texts_.button2}};
    for (const auto& field : fields) {
      if (key == field.key) {
        return field.text;
      }
    }
    return nullptr;
  }

  NotificationTexts texts_;
};

// For a move, the event's changed button is NoButton; for a press or release it is the left
// button. |buttons| gives the state after the event. The event is delivered synchronously.
void sendMouse(QWidget* window, QEvent::Type type, QPointF at, Qt::MouseButtons buttons) {
  QMouseEvent event(type, at, window->mapToGlobal(at),
                    type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, buttons,
                    Qt::NoModifier);
  QCoreApplication::sendEvent(window, &event);
}

// The description box holds what fits: a longer text ends with "…" on its last line.
void fitDetails(tav::TavDialog& dialog) {
  // Binary search for the longest prefix that, with "…" added and wrapped at the box's width, fits
  // the box's height. The measuring rectangle is 2^20 pixels tall, so the wrapped height is
  // measured in full.
  tav::TavWidget* details = dialog.FindWidget(u"details", 1);
  if (details == nullptr) {
    return;
  }
  const tav::TavRect rect = details->GetWidgetRect();
  const tav::TavSharedFont font = tav::TavSharedFont::Make(details->GetWidgetTextStyle());
  // Without a font or with an empty box, the text is left as it is.
  if (font.Font() == nullptr || rect.Width() <= 0 || rect.Height() <= 0) {
    return;
  }
  const QFontMetrics metrics(*font.Font());
  const auto fits = [&](const QString& text) {
    return metrics.boundingRect(QRect(0, 0, rect.Width(), 1 << 20), Qt::TextWordWrap, text)
               .height() <= rect.Height();
  };
  const QString text = tav::toQString(details->GetWidgetText());
  if (fits(text)) {
    return;
  }
  const QString ellipsis(QChar(0x2026));
  qsizetype shortest = 0;
  // The full text is already known not to fit, so at most size - 1 characters are kept. Invariant:
  // a prefix of length |shortest| fits with the ellipsis, or |shortest| is 0.
  qsizetype longest = text.size() - 1;
  while (shortest < longest) {
    // Rounding up makes progress when the bounds are next to each other. From 4 and 5, middle is
    // 5; if it fits, |shortest| becomes 5, otherwise |longest| becomes 4.
    const qsizetype middle = (shortest + longest + 1) / 2;
    if (fits(text.left(middle) + ellipsis)) {
      shortest = middle;
    } else {
      longest = middle - 1;
    }
  }
  // Steps back so the cut never keeps the first half of a surrogate pair. If nothing fits, the
  // text becomes just "…".
  if (shortest > 0 && text[shortest - 1].isHighSurrogate()) {
    --shortest;
  }
  details->SetWidgetText(tav::fromQString(text.left(shortest) + ellipsis));
}

}  // namespace

NotificationDialog::NotificationDialog(tav::TavModuleHandle module, NotificationTexts texts)
    : tav::TavDialog(nullptr), module_(module), texts_(std::move(texts)) {}

// On a failure this logs and returns false but does not destroy the dialog; Ask does that. The
// handler is installed before the window is created, and the details are fitted after it, once the
// widget exists.
bool NotificationDialog::Create() {
  if (!LoadTavLua(module_, kNotificationScriptId)) {
    KES_LOG_AS(kes::KesLogLevelError, kFunction, kFile).message = u"Load Notification Script Error";
    return false;
  }
  GetLuaState()->SetLuaHandler(new TextHandler(texts_));
  if (!CreateTavWindow(tav::TavDialogFlagTopmost)) {
    KES_LOG_AS(kes::KesLogLevelError, kFunction, kFile).message =
        u"Create Notification Window Error";
    return false;
  }
  fitDetails(*this);
  // Without a primary screen, the window stays where it was created.
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (screen != nullptr) {
    const QRect free = screen->availableGeometry();
    const tav::TavRect own = GetScreenRect();
    const int width = own.right - own.left;
    const int height = own.bottom - own.top;
    // For a free area at 0,0 of 1920x1040 and a window 380x250, this gives 1920 - 380 - 16 = 1524
    // and 1040 - 250 - 16 = 774.
    MoveTavDialog(tav::TavPoint{free.x() + free.width() - width - kNotificationMargin,
                                free.y() + free.height() - height - kNotificationMargin},
                  0);
  }
  return true;
}

int NotificationDialog::Run() {
  QueueAnimation(u"_showAnime", kShowAnimeMs, 1);
  return static_cast<int>(RunModal());
}

void NotificationDialog::OnTavAfterShowHide(tav::TavDialogShowStatus status) {
  tav::TavDialog::OnTavAfterShowHide(status);
  // Acts on the first show only, and only when a name was set. The name is cleared right away, so
  // the press happens once.
  if (status != tav::TavDialogStatusFirstShown || pressWhenShown_.IsEmpty()) {
    return;
  }
  const tav::TavWidget* widget = FindWidget(pressWhenShown_, 1);
  pressWhenShown_ = kes::KesString();
  if (widget == nullptr || WindowHandle() == nullptr) {
    return;
  }
  const tav::TavRect& rect = widget->GetWidgetRect();
  // The centre of the widget's rectangle, in the window's coordinates.
  const QPointF at((rect.left + rect.right) / 2.0, (rect.top + rect.bottom) / 2.0);
  // After the show has been handled, as a person's click would come.
  QPointer<QWidget> window(WindowHandle());
  // Queued on the application, so the events arrive after the current show has been processed. The
  // QPointer drops the press if the window has been destroyed by then.
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [window, at] {
        if (window.isNull()) {
          return;
        }
        sendMouse(window, QEvent::MouseMove, at, Qt::NoButton);
        sendMouse(window, QEvent::MouseButtonPress, at, Qt::LeftButton);
        sendMouse(window, QEvent::MouseButtonRelease, at, Qt::NoButton);
      },
      Qt::QueuedConnection);
}

// A new dialog for each question. If Create fails, the dialog is destroyed unless it is already
// being destroyed, and the answer is kNotificationClosed.
int NotificationDialogPrompt::Ask(const NotificationTexts& texts) {
  auto* dialog = new NotificationDialog(module_, texts);
  dialog->PressWhenShown(pressWhenShown_);
  if (!dialog->Create()) {
    if (!dialog->IsDestroying()) {
      dialog->DestroyTavDialog(0);
    }
    return kNotificationClosed;
  }
  return dialog->Run();
}

}  // namespace quil
