// TavPopupMenuWindow: the popup window of a TavPopupMenu. It shows the menu's picture as it
// is and turns Qt's input and window events into the menu's handlers. As a Qt popup it takes
// the pointer and the keyboard while it is open (a press outside it reaches it too, and
// closes the menu) and stays above other windows without a taskbar entry. Not exported; only
// TavPopupMenu makes and destroys it.
//
// UI thread only.

#pragma once

#include <QImage>
#include <QWidget>

#include "TavHoverWait.h"

namespace tav {

class TavPopupMenu;

class TavPopupMenuWindow : public QWidget {
 public:
  explicit TavPopupMenuWindow(TavPopupMenu* menu);
  ~TavPopupMenuWindow() override;

  // The menu is gone: the window only waits for its own deletion.
  void DetachMenu();
  void SetPicture(QImage picture);
  const QImage& Picture() const { return picture_; }
  // A rest of the pointer starts (again) now; reported to the menu after 200 ms.
  void StartHoverWait() { hoverWait_.Start(); }
  void StopHoverWait() { hoverWait_.Stop(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  TavPopupMenu* menu_;
  QImage picture_;
  TavHoverWait hoverWait_;
};

}  // namespace tav
