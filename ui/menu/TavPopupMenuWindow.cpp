#include "TavPopupMenuWindow.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include "TavDialogWindow.h"
#include "TavModule.h"
#include "TavPopupMenu.h"

namespace tav {

namespace {

TavPoint clientPoint(const QPointF& p) {
  return {static_cast<int32_t>(p.x()), static_cast<int32_t>(p.y())};
}

}  // namespace

TavPopupMenuWindow::TavPopupMenuWindow(TavPopupMenu* menu)
    : QWidget(nullptr, Qt::Popup | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint),
      menu_(menu),
      hoverWait_([this] {
        if (menu_ != nullptr) {
          menu_->OnWmMouseHover();
        }
      }) {
  setAttribute(Qt::WA_TranslucentBackground);
  setAttribute(Qt::WA_NoSystemBackground);
  setAttribute(Qt::WA_DeleteOnClose, false);
  setMouseTracking(true);
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::ArrowCursor);
}

TavPopupMenuWindow::~TavPopupMenuWindow() = default;

void TavPopupMenuWindow::DetachMenu() {
  TAV_DCHECK_UI_THREAD();
  menu_ = nullptr;
  hoverWait_.Stop();
}

void TavPopupMenuWindow::SetPicture(QImage picture) {
  TAV_DCHECK_UI_THREAD();
  picture_ = std::move(picture);
  update();
}

void TavPopupMenuWindow::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // The picture carries its own alpha: it replaces what is there.
  painter.setCompositionMode(QPainter::CompositionMode_Source);
  painter.fillRect(rect(), Qt::transparent);
  painter.drawImage(0, 0, picture_);
}

void TavPopupMenuWindow::mouseMoveEvent(QMouseEvent* event) {
  if (menu_ != nullptr) {
    menu_->OnWmMouseMove(clientPoint(event->position()));
  }
}

void TavPopupMenuWindow::mousePressEvent(QMouseEvent* event) {
  // Qt's own popup handling would close the window behind the menu's back.
  event->accept();
  if (menu_ != nullptr) {
    menu_->OnWmMouseDown(clientPoint(event->position()));
  }
}

void TavPopupMenuWindow::mouseReleaseEvent(QMouseEvent* event) {
  if (menu_ != nullptr && event->button() == Qt::LeftButton) {
    menu_->OnWmLButtonUp(clientPoint(event->position()));
  }
}

void TavPopupMenuWindow::leaveEvent(QEvent*) {
  hoverWait_.Stop();
  if (menu_ != nullptr) {
    menu_->OnWmMouseLeave();
  }
}

void TavPopupMenuWindow::keyPressEvent(QKeyEvent* event) {
  if (menu_ == nullptr || menu_->OnWmKeyDown(tavVirtualKeyOf(event->key())) == 0) {
    event->ignore();
  }
}

void TavPopupMenuWindow::closeEvent(QCloseEvent* event) {
  // Whoever closes the window ends the menu as a whole: Qt closes an open popup when the
  // application loses activation (another program, a switch of windows), and so does the
  // window manager's close.
  event->accept();
  if (menu_ != nullptr) {
    menu_->DestroyTavMenu();
  }
}

}  // namespace tav
