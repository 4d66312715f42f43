// TavDialogWindow: the frameless, translucent top-level window of a TavDialog. It shows the
// dialog's picture as it is and turns Qt's input and window events into the dialog's
// handlers. Not exported; only TavDialog makes and destroys it.
//
// UI thread only.

#pragma once

#include <QImage>
#include <QWidget>
#include <cstdint>

#include "TavExport.h"
#include "TavHoverWait.h"

namespace tav {

class TavDialog;

class TavDialogWindow : public QWidget {
 public:
  TavDialogWindow(TavDialog* dialog, QWidget* owner, Qt::WindowFlags flags);
  ~TavDialogWindow() override;

  // The dialog is gone: the window only waits for its own deletion.
  void DetachDialog();
  // Shows |picture| with its top-left corner at |offset| in the window; the rest is clear.
  // |shown|, when not empty, is the part of the picture from its top-left corner to show
  // (device-independent pixels): animation frames reuse buffers larger than themselves.
  void SetPicture(QImage picture, QPoint offset = {}, QSize shown = {});
  // A window whose dialog owns a modal run takes no input until the run's dialog is gone
  // (disabling the widget would disable its owned windows too, the modal one included).
  void SetInputBlocked(bool blocked);
  bool IsInputBlocked() const { return inputBlocked_ || animationBlocked_; }
  // A running animation that disables the dialog: no input until it ends.
  void SetAnimationInputBlocked(bool blocked);
  // The animation timer: calls the dialog's OnWmAnimationTimer every |intervalMs| until
  // stopped (or the dialog is detached).
  void StartAnimationTimer(int intervalMs);
  void StopAnimationTimer();
  bool IsAnimationTimerActive() const { return animationTimer_.isActive(); }
  // What the window shows: its picture, or the shown part of it (a copy).
  QImage ShownPicture() const;
  // The dialog the window shows (null once it is gone).
  TavDialog* Dialog() const { return dialog_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  void inputMethodEvent(QInputMethodEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool event(QEvent* event) override;
  // Tab belongs to the dialog (it moves between tab-stop widgets), not to Qt's focus chain.
  bool focusNextPrevChild(bool next) override;

 private:
  // The shown part of the picture, in its pixels.
  QRect shownPixels() const;

  TavDialog* dialog_;
  QImage picture_;
  QPoint pictureOffset_;
  QSize pictureShown_;
  // Hover: reported once the pointer has rested 200 ms on the process's tick source.
  TavHoverWait hoverWait_;
  // Runs only while an animation runs.
  QTimer animationTimer_;
  bool inputBlocked_ = false;
  bool animationBlocked_ = false;
};

// The virtual-key code of a Qt key (0 when it has none).
TAV_EXPORT int tavVirtualKeyOf(int qtKey);

}  // namespace tav
