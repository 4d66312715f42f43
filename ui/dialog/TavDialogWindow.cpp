/*
 * Hosts a dialog's picture in a frameless, translucent widget and forwards Qt input and window
 * events to the TavDialog it points at. Keys become virtual-key codes and positions become integer
 * client points. Each handler checks dialog_ before calling it, because DetachDialog clears it and
 * a dialog handler may do so in the middle of an event. Most handlers also drop input while either
 * the modal block or the animation block is set. The hover wait and the animation timer reach the
 * dialog only while it is attached, and the picture from SetPicture is painted as it is, with its
 * own alpha.
 */
#include "TavDialogWindow.h"

#include <QCloseEvent>
#include <QHelpEvent>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QToolTip>
#include <QWheelEvent>
#include <QWindow>
#include <algorithm>

#include "TavDialog.h"
#include "TavModule.h"
#include "TavQt.h"

namespace tav {

namespace {

// Truncates toward zero rather than rounding: 20.7 becomes 20 and -0.5 becomes 0.
TavPoint clientPoint(const QPointF& p) {
  return {static_cast<int32_t>(p.x()), static_cast<int32_t>(p.y())};
}

// Auto-repeated presses get a different value from a first press; releases use their own value,
// set in keyReleaseEvent.
int32_t keyLParam(const QKeyEvent* event) {
  return event->isAutoRepeat() ? 0x40000001 : 1;
}

}  // namespace

// Letters and digits pass through unchanged. F1..F24 map onto a run starting at TavVkF1, so Key_F5
// gives TavVkF1 + 4. A fixed set of editing and navigation keys maps one by one, and anything else
// gives 0, which keyPressEvent uses to skip a plain key-down.
int tavVirtualKeyOf(int key) {
  if ((key >= Qt::Key_A && key <= Qt::Key_Z) || (key >= Qt::Key_0 && key <= Qt::Key_9)) {
    return key;  // same codes as the virtual keys
  }
  if (key >= Qt::Key_F1 && key <= Qt::Key_F24) {
    return TavVkF1 + (key - Qt::Key_F1);
  }
  switch (key) {
    case Qt::Key_Backspace:
      return TavVkBack;
    case Qt::Key_Tab:
    // Shift+Tab arrives as Key_Backtab and is reported as plain Tab.
    case Qt::Key_Backtab:
      return TavVkTab;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      return TavVkReturn;
    case Qt::Key_Shift:
      return TavVkShift;
    case Qt::Key_Control:
      return TavVkControl;
    // Alt is reported as the menu key.
    case Qt::Key_Alt:
      return TavVkMenu;
    case Qt::Key_Escape:
      return TavVkEscape;
    case Qt::Key_Space:
      return TavVkSpace;
    case Qt::Key_PageUp:
      return TavVkPrior;
    case Qt::Key_PageDown:
      return TavVkNext;
    case Qt::Key_End:
      return TavVkEnd;
    case Qt::Key_Home:
      return TavVkHome;
    case Qt::Key_Left:
      return TavVkLeft;
    case Qt::Key_Up:
      return TavVkUp;
    case Qt::Key_Right:
      return TavVkRight;
    case Qt::Key_Down:
      return TavVkDown;
    case Qt::Key_Delete:
      return TavVkDelete;
    default:
      return 0;
  }
}

// Both callbacks below reach the dialog only while dialog_ is set.
TavDialogWindow::TavDialogWindow(TavDialog* dialog, QWidget* owner, Qt::WindowFlags flags)
    : QWidget(owner, flags), dialog_(dialog), hoverWait_([this] {
        if (dialog_ != nullptr) {
          dialog_->OnWmMouseHover();
        }
      }) {
  // The window shows only what paintEvent draws, and the picture's alpha lets whatever is behind
  // it through. With WA_DeleteOnClose off, a close never deletes the widget out from under the
  // dialog; closeEvent routes it to DestroyTavDialog instead.
  setAttribute(Qt::WA_TranslucentBackground);
  setAttribute(Qt::WA_NoSystemBackground);
  setAttribute(Qt::WA_DeleteOnClose, false);
  setAttribute(Qt::WA_InputMethodEnabled);
  // Mouse tracking delivers moves with no button held, which the hover wait needs; StrongFocus
  // lets the window take key focus.
  setMouseTracking(true);
  setFocusPolicy(Qt::StrongFocus);
  // A precise timer keeps frame intervals close to the requested milliseconds.
  animationTimer_.setTimerType(Qt::PreciseTimer);
  connect(&animationTimer_, &QTimer::timeout, this, [this] {
    if (dialog_ != nullptr) {
      dialog_->OnWmAnimationTimer();
    }
  });
}

TavDialogWindow::~TavDialogWindow() = default;

// After this every handler is a no-op for the dialog, and both timers stop so that no callback
// reaches it. The animation block is cleared, but inputBlocked_ keeps its value.
void TavDialogWindow::DetachDialog() {
  TAV_DCHECK_UI_THREAD();
  dialog_ = nullptr;
  hoverWait_.Stop();
  animationTimer_.stop();
  animationBlocked_ = false;
}

void TavDialogWindow::SetPicture(QImage picture, QPoint offset, QSize shown) {
  TAV_DCHECK_UI_THREAD();
  picture_ = std::move(picture);
  pictureOffset_ = offset;
  // An empty |shown| means the whole picture: for example, a 200x100-pixel image at ratio 2 gives
  // 100x50.
  pictureShown_ = shown.isEmpty() ? picture_.deviceIndependentSize().toSize() : shown;
  // Only schedules a repaint; the drawing happens in paintEvent.
  update();
}

QImage TavDialogWindow::ShownPicture() const {
  const QRect pixels = shownPixels();
  // When the shown part covers the whole picture, the picture is returned as it is; otherwise only
  // the top-left shown rectangle is copied out.
  return pixels.size() == picture_.size() ? picture_ : picture_.copy(pixels);
}

// Converts pictureShown_ to pixels and clamps the result to the picture. For example, a 400x300
// buffer at ratio 2 with 150x100 shown gives 0,0 300x200; 250x100 shown would give 500 pixels of
// width, clamped to 400.
QRect TavDialogWindow::shownPixels() const {
  const qreal ratio = picture_.devicePixelRatio();
  return QRect(0, 0, std::min(picture_.width(), qRound(pictureShown_.width() * ratio)),
               std::min(picture_.height(), qRound(pictureShown_.height() * ratio)));
}

// Stopping the hover wait keeps a pending hover from firing after the block starts. The two block
// flags are independent, and either one alone blocks input.
void TavDialogWindow::SetInputBlocked(bool blocked) {
  inputBlocked_ = blocked;
  if (blocked) {
    hoverWait_.Stop();
  }
}

void TavDialogWindow::SetAnimationInputBlocked(bool blocked) {
  animationBlocked_ = blocked;
  if (blocked) {
    hoverWait_.Stop();
  }
}

// If the timer is already running, QTimer::start restarts it with the new interval.
void TavDialogWindow::StartAnimationTimer(int intervalMs) {
  animationTimer_.start(intervalMs);
}

void TavDialogWindow::StopAnimationTimer() {
  animationTimer_.stop();
}

void TavDialogWindow::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // The picture carries its own alpha: it replaces what is there.
  painter.setCompositionMode(QPainter::CompositionMode_Source);
  // Only what the picture leaves uncovered needs clearing (animation frames come at the
  // window's size, many times a second).
  if (!pictureOffset_.isNull() || pictureShown_.width() < width() ||
      pictureShown_.height() < height()) {
    // Because of Source mode, the fill writes transparent pixels instead of blending onto the old
    // contents.
    painter.fillRect(rect(), Qt::transparent);
  }
  // Only the shownPixels() part of the buffer is drawn at the offset, so the unused rest of a
  // reused frame buffer never appears.
  painter.drawImage(QPointF(pictureOffset_), picture_, QRectF(shownPixels()));
}

void TavDialogWindow::mouseMoveEvent(QMouseEvent* event) {
  if (IsInputBlocked()) {
    return;
  }
  if (dialog_ != nullptr) {
    // The screen position is stored before the move handler runs, so the dialog sees where the
    // pointer is now.
    dialog_->SetPointerScreenPosition(clientPoint(event->globalPosition()));
  }
  if (dialog_ == nullptr) {
    return;
  }
  // Each move restarts the wait, so a hover fires only once the pointer stops. The state argument
  // is 1 while the left button is held, else 0.
  hoverWait_.Start();
  dialog_->OnWmMouseMove(clientPoint(event->position()),
                         (event->buttons() & Qt::LeftButton) ? 1 : 0);
}

void TavDialogWindow::mousePressEvent(QMouseEvent* event) {
  if (IsInputBlocked()) {
    return;
  }
  if (dialog_ != nullptr) {
    dialog_->SetPointerScreenPosition(clientPoint(event->globalPosition()));
  }
  // Only the left button reaches the dialog; other buttons only update the pointer position.
  if (dialog_ != nullptr && event->button() == Qt::LeftButton) {
    dialog_->OnWmLButtonDown(clientPoint(event->position()));
  }
}

void TavDialogWindow::mouseReleaseEvent(QMouseEvent* event) {
  if (IsInputBlocked()) {
    return;
  }
  if (dialog_ != nullptr) {
    dialog_->SetPointerScreenPosition(clientPoint(event->globalPosition()));
  }
  if (dialog_ != nullptr && event->button() == Qt::LeftButton) {
    dialog_->OnWmLButtonUp(clientPoint(event->position()));
  }
}

void TavDialogWindow::mouseDoubleClickEvent(QMouseEvent* event) {
  if (IsInputBlocked()) {
    return;
  }
  if (dialog_ != nullptr) {
    dialog_->SetPointerScreenPosition(clientPoint(event->globalPosition()));
  }
  if (dialog_ != nullptr && event->button() == Qt::LeftButton) {
    dialog_->OnWmLButtonDoubleClick(clientPoint(event->position()));
  }
}

void TavDialogWindow::wheelEvent(QWheelEvent* event) {
  if (IsInputBlocked()) {
    return;
  }
  if (dialog_ != nullptr) {
    // Passes Qt's vertical angle delta unchanged; horizontal scrolling is not forwarded.
    dialog_->OnWmMouseWheel(clientPoint(event->position()), event->angleDelta().y());
  }
}

// Not gated by the input blocks, so the dialog can clear its hover state even while input is
// blocked.
void TavDialogWindow::leaveEvent(QEvent*) {
  hoverWait_.Stop();
  if (dialog_ != nullptr) {
    dialog_->OnWmMouseLeave();
  }
}

void TavDialogWindow::keyPressEvent(QKeyEvent* event) {
  if (IsInputBlocked()) {
    return;
  }
  if (dialog_ == nullptr) {
    return;
  }
  const int vk = tavVirtualKeyOf(event->key());
  const int32_t lParam = keyLParam(event);
  const bool alt = (event->modifiers() & Qt::AltModifier) != 0;
  // With Alt held, every press goes to the system-key handler, even one with vk 0. Without Alt, an
  // unmapped key sends no key-down, but its text still goes out below.
  if (alt) {
    dialog_->OnWmSysKeyDown(vk, lParam);
  } else if (vk != 0) {
    dialog_->OnWmKeyDown(vk, lParam);
  }
  // Typed characters follow their key, as they would after translation.
  const QString text = event->text();
  // Each UTF-16 unit goes out separately, so a character outside the BMP arrives as two calls.
  for (int i = 0; i < text.size(); ++i) {
    const uint32_t ch = text.at(i).unicode();
    if (dialog_ == nullptr) {
      return;  // a key handler destroyed the dialog
    }
    if (alt) {
      dialog_->OnWmSysChar(ch, lParam);
    } else {
      dialog_->OnWmChar(ch, lParam);
    }
  }
}

void TavDialogWindow::keyReleaseEvent(QKeyEvent* event) {
  if (IsInputBlocked()) {
    return;
  }
  // Auto-repeat releases are dropped, so the dialog sees one key-up per physical release while
  // repeated key-downs still arrive.
  if (dialog_ == nullptr || event->isAutoRepeat()) {
    return;
  }
  const int vk = tavVirtualKeyOf(event->key());
  if ((event->modifiers() & Qt::AltModifier) != 0) {
    dialog_->OnWmSysKeyUp(vk, static_cast<int32_t>(0xC0000001u));
  } else if (vk != 0) {
    dialog_->OnWmKeyUp(vk, static_cast<int32_t>(0xC0000001u));
  }
}

void TavDialogWindow::inputMethodEvent(QInputMethodEvent* event) {
  if (IsInputBlocked()) {
    return;
  }
  if (dialog_ == nullptr) {
    return;
  }
  const QString text = event->commitString();
  // Only committed text is forwarded, one UTF-16 unit per call, and the preedit string is ignored.
  // The loop stops if a handler detaches the dialog.
  for (int i = 0; i < text.size() && dialog_ != nullptr; ++i) {
    dialog_->OnWmImeChar(text.at(i).unicode(), 1);
  }
  event->accept();
}

// Not gated by the input blocks, so moves made during a modal run still reach the dialog.
void TavDialogWindow::moveEvent(QMoveEvent*) {
  if (dialog_ != nullptr) {
    dialog_->OnWmMove();
  }
}

void TavDialogWindow::closeEvent(QCloseEvent* event) {
  // The window manager's close: the dialog is destroyed as a whole, never only its window.
  event->ignore();
  // The IsDestroying check keeps a close that arrives during destruction from starting a second
  // destroy. A blocked window ignores the close entirely. The dialog is destroyed with result 0.
  if (dialog_ != nullptr && !IsInputBlocked() && !dialog_->IsDestroying()) {
    dialog_->DestroyTavDialog(0);
  }
}

void TavDialogWindow::changeEvent(QEvent* event) {
  if (dialog_ != nullptr && event->type() == QEvent::ActivationChange) {
    // Reports 1 when the window became active and 0 when it lost activation; the base class still
    // runs afterwards.
    dialog_->OnWmActivate(isActiveWindow() ? 1 : 0, 0);
  }
  QWidget::changeEvent(event);
}

bool TavDialogWindow::focusNextPrevChild(bool) {
  // Returning false makes Qt hand Tab and Backtab to keyPressEvent, where they map to TavVkTab.
  return false;
}

bool TavDialogWindow::event(QEvent* event) {
  TAV_DCHECK_UI_THREAD();
  if (event->type() == QEvent::ToolTip) {
    // Asks the dialog's tooltip handle 0 for the tool under the pointer.
    auto* help = static_cast<QHelpEvent*>(event);
    const TavTooltip* tips = dialog_ == nullptr ? nullptr : dialog_->TooltipHandle(0);
    const TavTooltip::Tool* tool =
        tips == nullptr ? nullptr : tips->ToolAt(clientPoint(help->pos()));
    if (tool != nullptr) {
      // Passing the tool's rect makes Qt hide the tip once the pointer leaves that rectangle.
      QToolTip::showText(help->globalPos(), toQString(tool->text), this, tool->rect.ToQRect());
    } else {
      QToolTip::hideText();
      event->ignore();
    }
    // Returns true in both cases, so QWidget's own tooltip handling never runs.
    return true;
  }
  return QWidget::event(event);
}

}  // namespace tav
