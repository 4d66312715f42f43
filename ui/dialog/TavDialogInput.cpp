// The dialog's drags: the background (and widgets that are no client area) move the window,
// the resize zones along the client edges resize it.

#include <QWindow>
#include <algorithm>

#include "TavContainer.h"
#include "TavDialog.h"
#include "TavDialogWindow.h"
#include "TavModule.h"
#include "TavWidget.h"

namespace tav {

// Returns a bit mask of the edges whose resize zone contains the client point. Left is tested
// before right and top before bottom, so at most one horizontal and one vertical bit is set.
// Example: with 6-pixel zones and a width of 200, x = 198 is past 194 and gives the right edge.
// The result is 0 whenever sizing is off or there is no root container.
int TavDialog::SizingEdgeAt(const TavPoint& point) const {
  if (!sizable_.enabled || !root_) {
    return 0;
  }
  const int w = root_->GetWidgetRect().Width();
  const int h = root_->GetWidgetRect().Height();
  int edge = 0;
  if (point.x < sizable_.left) {
    edge |= TavSizingEdgeLeft;
  } else if (point.x > w - sizable_.right) {
    edge |= TavSizingEdgeRight;
  }
  if (point.y < sizable_.top) {
    edge |= TavSizingEdgeTop;
  } else if (point.y > h - sizable_.bottom) {
    edge |= TavSizingEdgeBottom;
  }
  return edge;
}

// Caption lets the window system move the window; client means the dialog handles the press
// itself. During a resize drag, or with neverDrag_ set, every point counts as client.
int TavDialog::OnWmNCHitTest(const TavPoint& point) {
  TAV_DCHECK_UI_THREAD();
  if (dragEdge_ != 0 || neverDrag_) {
    return TavHitClient;
  }
  // Resize zones count as client so that BeginDragAt, not the window system, handles a press
  // there.
  if (SizingEdgeAt(point) != 0) {
    return TavHitClient;
  }
  TavWidget* widget = WidgetAt(point);
  if (widget != nullptr && widget->IsTavClientArea()) {
    return TavHitClient;
  }
  // The caption: the hover moves to the non-interactive widget (or is cleared).
  TavMouseMoveResult result;
  // ChangeHover runs even when no widget is under the point, so leaving every widget clears the
  // hover. The cursor is set only when there is a widget.
  ChangeHover(widget, point, result);
  if (widget != nullptr) {
    ApplyCursor(result);
  }
  return TavHitCaption;
}

void TavDialog::ApplyCursorAt(const TavPoint& point, const TavMouseMoveResult& result) {
  // While a resize is running, the cursor stays the one for the dragged edge, even when the
  // pointer has left the zone.
  const int edge = dragEdge_ != 0 ? dragEdge_ : SizingEdgeAt(point);
  if (edge == 0 || !window_) {
    ApplyCursor(result);
    return;
  }
  // Top-left and bottom-right corners get the falling diagonal. The default case covers the other
  // two corners, which get the rising diagonal.
  switch (edge) {
    case TavSizingEdgeLeft:
    case TavSizingEdgeRight:
      window_->setCursor(Qt::SizeHorCursor);
      break;
    case TavSizingEdgeTop:
    case TavSizingEdgeBottom:
      window_->setCursor(Qt::SizeVerCursor);
      break;
    case TavSizingEdgeLeft | TavSizingEdgeTop:
    case TavSizingEdgeRight | TavSizingEdgeBottom:
      window_->setCursor(Qt::SizeFDiagCursor);
      break;
    default:
      window_->setCursor(Qt::SizeBDiagCursor);
      break;
  }
}

// Returns 1 when a resize or a move starts. A resize zone wins unless a client-area widget lies
// under the point.
int TavDialog::BeginDragAt(const TavPoint& point) {
  if (!window_) {
    return 0;
  }
  TavWidget* widget = WidgetAt(point);
  const bool clientWidget = widget != nullptr && widget->IsTavClientArea();
  const int edge = SizingEdgeAt(point);
  if (edge != 0 && !clientWidget) {
    dragEdge_ = edge;
    // The pointer and rectangle at the press are kept, so each later move is measured from the
    // press and not from the previous move.
    dragPointer_ = pointerScreen_;
    dragRect_ = GetScreenRect();
    ApplyCursorAt(point, TavMouseMoveResult());
    // The mouse grab keeps moves and the release coming to this window while the pointer is
    // outside it.
    window_->grabMouse();
    return 1;
  }
  // This reuses the hit test, so neverDrag_ and client-area widgets block a move as well. A zone
  // point covered by a client widget returns client here and starts nothing.
  if (OnWmNCHitTest(point) != TavHitCaption) {
    return 0;
  }
  // The window system moves the window where it can; elsewhere the window follows the
  // pointer until the button is released.
  QWindow* handle = window_->windowHandle();
  if (handle != nullptr && handle->startSystemMove()) {
    return 1;
  }
  moveDrag_ = 1;
  dragPointer_ = pointerScreen_;
  dragRect_ = GetScreenRect();
  return 1;
}

int TavDialog::ContinueDrag() {
  // Offsets are measured from the press, not from the previous move.
  const int dx = pointerScreen_.x - dragPointer_.x;
  const int dy = pointerScreen_.y - dragPointer_.y;
  if (moveDrag_) {
    MoveDialogOffset(dragRect_, dx, dy);
    return 1;
  }
  if (dragEdge_ == 0) {
    return 0;
  }
  // Example: width 200 and minimum width 150. A left-edge dx of 120 gives min(120, 50) = 50, so
  // 150 pixels are left. A right-edge dx of -80 gives max(-80, -50) = -50.
  const int width = dragRect_.Width();
  const int height = dragRect_.Height();
  int dLeft = 0;
  int dTop = 0;
  int dRight = 0;
  int dBottom = 0;
  // Each edge stops where the window would get smaller than its minimum size.
  if (dragEdge_ & TavSizingEdgeLeft) {
    dLeft = std::min(dx, width - sizable_.minWidth);
  }
  if (dragEdge_ & TavSizingEdgeRight) {
    dRight = std::max(dx, sizable_.minWidth - width);
  }
  if (dragEdge_ & TavSizingEdgeTop) {
    dTop = std::min(dy, height - sizable_.minHeight);
  }
  if (dragEdge_ & TavSizingEdgeBottom) {
    dBottom = std::max(dy, sizable_.minHeight - height);
  }
  ResizeDialogOffset(dragRect_, dLeft, dTop, dRight, dBottom);
  return 1;
}

// Returns 0 when no drag is running. A move drag never grabbed the mouse, so only a resize
// releases it.
int TavDialog::EndDrag() {
  if (moveDrag_) {
    moveDrag_ = 0;
    return 1;
  }
  if (dragEdge_ == 0) {
    return 0;
  }
  dragEdge_ = 0;
  if (window_) {
    window_->releaseMouse();
  }
  return 1;
}

}  // namespace tav
