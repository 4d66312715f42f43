/*
 * Implements TavDialog, a frameless Qt window whose picture is rendered entirely from a root
 * TavContainer of widgets. CreateTavWindow makes the window and the root, runs the create hooks
 * and sizes the window from its layout against the desktop. DestroyTavDialog first destroys child
 * dialogs, then ends a modal run and, through WindowGone, clears the widgets and schedules the
 * window and the dialog for deletion. Window input arrives as OnWm... calls, which are routed to
 * the hover or focus widget in widget-relative coordinates. Queued animations run one at a time on
 * a timer, during which normal redraws are held back.
 */
#include "TavDialog.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWindow>
#include <algorithm>

#include "KesFileUtil.h"
#include "KesLogger.h"
#include "TavAccessible.h"
#include "TavAnimation.h"
#include "TavContainer.h"
#include "TavDialogLuaState.h"
#include "TavDialogWindow.h"
#include "TavModule.h"
#include "TavModuleInternal.h"
#include "TavWidget.h"

namespace tav {

namespace {

// The primary screen's size placed at the origin; the rect is empty when there is no screen.
TavRect desktopRect() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) {
    return {};
  }
  const QRect g = screen->geometry();
  return {0, 0, g.width(), g.height()};
}

// Any overlap counts, so a rect mostly off-screen but touching one screen passes.
bool touchesAnyScreen(const TavRect& r) {
  for (const QScreen* screen : QGuiApplication::screens()) {
    if (screen->geometry().intersects(r.ToQRect())) {
      return true;
    }
  }
  return false;
}

void logDebug(const char16_t* text) {
  KES_LOG(kes::KesLogLevelDebug).message = text;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TavTooltip

void TavTooltip::SetTool(const TavWidget* widget, const TavRect& rect, const kes::KesString& text) {
  // One tool per widget: setting it again updates the tool in place and keeps its position in the
  // list.
  for (auto& [owner, tool] : tools_) {
    if (owner == widget) {
      tool.rect = rect;
      tool.text = text;
      return;
    }
  }
  tools_.push_back({widget, Tool{rect, text}});
}

void TavTooltip::RemoveTool(const TavWidget* widget) {
  tools_.erase(std::remove_if(tools_.begin(), tools_.end(),
                              [widget](const auto& entry) { return entry.first == widget; }),
               tools_.end());
}

const TavTooltip::Tool* TavTooltip::ToolAt(const TavPoint& point) const {
  // The search runs from the newest tool, so where rects overlap the tool added last wins.
  for (auto it = tools_.rbegin(); it != tools_.rend(); ++it) {
    if (it->second.rect.Contains(point)) {
      return &it->second;
    }
  }
  return nullptr;
}

const TavTooltip::Tool* TavTooltip::FindTool(const TavWidget* widget) const {
  for (const auto& [owner, tool] : tools_) {
    if (owner == widget) {
      return &tool;
    }
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// TavDialog: construction and the virtual hooks

TavDialog::TavDialog(TavDialog* parent) : parent_(parent) {
  TAV_DCHECK_UI_THREAD();
  // Being registered in the parent's set lets the parent's destruction reach this dialog.
  if (parent_ != nullptr) {
    parent_->children_.insert(this);
  }
}

TavDialog::~TavDialog() {
  TAV_DCHECK_UI_THREAD();
  // The script goes first: its onUnload may still look at the dialog, and the callbacks the
  // animations registered go with it.
  if (luaState_ != nullptr) {
    luaState_->UnloadScript();
    delete luaState_;
    luaState_ = nullptr;
  }
  animationQueue_.clear();
  runningAnimation_.reset();
  // Normally the window is long gone; a dialog deleted with its window still open (a
  // programming error, or the end of the process) takes it along.
  if (window_) {
    // The window's link to the dialog is cut before the window is deleted.
    window_->DetachDialog();
    delete window_.data();
  }
  // Removed from both module-wide lists so that neither keeps a pointer to a deleted dialog.
  internal::dialogsWithWindow().erase(this);
  internal::removeModalDialog(this);
  if (parent_ != nullptr) {
    parent_->children_.erase(this);
  }
  // Child dialogs that outlive this one lose their parent pointer, so their own teardown does not
  // reach back here.
  for (TavDialog* child : children_) {
    child->parent_ = nullptr;
  }
  // Both pointers point into the widget tree, so they are cleared before the root that owns the
  // tree is released.
  hover_ = nullptr;
  focus_ = nullptr;
  root_.reset();
}

void TavDialog::OnTavCreate() {}
void TavDialog::OnTavAfterCreate() {}
void TavDialog::OnTavWidgetCommand(const TavWidgetCommand&) {}
void TavDialog::OnTavDestroy() {}
void TavDialog::OnTavNcDestroy() {}
void TavDialog::OnTavLuaCommand(TavDialogLuaState*) {}
void TavDialog::OnTavAfterShowHide(TavDialogShowStatus) {}
void TavDialog::OnTavFocusWidgetChanged(TavWidget*, TavWidget*) {}
void TavDialog::OnTavParentWillDestroy() {}
void TavDialog::OnTavActivated(int) {}
void TavDialog::OnTavDeactivated() {}

// ---------------------------------------------------------------------------------------------
// Script

int TavDialog::LoadTavLua(TavModuleHandle module, int resourceId) {
  TAV_DCHECK_UI_THREAD();
  // Any earlier script state is deleted and replaced; the return value is whatever the load
  // reports.
  delete luaState_;
  luaState_ = new TavDialogLuaState(this);
  return luaState_->LoadScript(module, resourceId);
}

int TavDialog::LoadTavLua(const char16_t* path) {
  TAV_DCHECK_UI_THREAD();
  delete luaState_;
  luaState_ = new TavDialogLuaState(this);
  // A null path leaves an empty script state in place and reports 0.
  if (path == nullptr) {
    return 0;
  }
  return luaState_->LoadScript(kes::fileUtil::absolutePathFrom(path));
}

// ---------------------------------------------------------------------------------------------
// Window

int TavDialog::CreateTavWindow(int flags) {
  TAV_DCHECK_UI_THREAD();
  // A second call while the window exists returns 1 and changes nothing; once destruction has
  // begun it returns 0.
  if (window_ || destroying_) {
    return window_ ? 1 : 0;
  }
  Qt::WindowFlags windowFlags = Qt::FramelessWindowHint;
  windowFlags |= (flags & TavDialogFlagTool) ? Qt::Tool : Qt::Window;
  if (flags & TavDialogFlagTopmost) {
    windowFlags |= Qt::WindowStaysOnTopHint;
  }
  neverDrag_ = (flags & TavDialogFlagNeverDrag) ? 1 : 0;
  // The parent dialog's window, when there is one, becomes the new window's Qt parent.
  QWidget* owner = parent_ != nullptr ? parent_->WindowHandle() : nullptr;
  window_ = new TavDialogWindow(this, owner, windowFlags);

  // The root may already exist, because AddWidget can make it before the window does.
  if (!root_) {
    root_ = std::make_unique<TavContainer>(this);
    root_->SetWidgetTextStyle(textStyle_);
  }
  internal::dialogsWithWindow().insert(this);

  OnTavCreate();
  if (luaState_ != nullptr && !destroying_) {
    luaState_->CallOnCreate();
  }
  // OnTavCreate or the script's onCreate may have destroyed the dialog; in that case measuring and
  // the later hooks are skipped.
  if (destroying_) {
    return 0;
  }
  MeasureAgainstDesktop();
  // Redrawing is enabled only once the geometry is known, so nothing is painted at a default size.
  redrawEnabled_ = 1;
  OnTavAfterCreate();
  if (luaState_ != nullptr && !destroying_) {
    luaState_->CallOnAfterCreate();
  }
  // Reports 1 only if the window survived the after-create hooks too.
  return window_ ? 1 : 0;
}

void TavDialog::MeasureAgainstDesktop() {
  // The layout measured against the desktop decides both the window's geometry and the root's
  // size.
  const TavRect r = layout_.Measure(desktopRect());
  if (window_) {
    window_->setGeometry(r.ToQRect());
  }
  SetRootRect(r.Width(), r.Height());
}

void TavDialog::SetRootRect(int width, int height) {
  if (!root_) {
    return;
  }
  // The root always sits at 0,0 in its own coordinates, and negative sizes are clamped, so a width
  // of -5 becomes 0.
  root_->rect_ = TavRect{0, 0, std::max(width, 0), std::max(height, 0)};
  root_->MeasureChildrenRects();
}

QWidget* TavDialog::WindowHandle() const {
  return window_.data();
}

void TavDialog::ShowTavDialog(TavDialogShowType type) {
  TAV_DCHECK_UI_THREAD();
  if (!window_) {
    return;
  }
  switch (type) {
    case TavDialogShowNormal: {
      // Cleared because an earlier no-activate show or a z-order change may have set it.
      window_->setAttribute(Qt::WA_ShowWithoutActivating, false);
      window_->show();
      window_->raise();
      window_->activateWindow();
      window_->setFocus();
      TavRedraw();
      // Only normal shows count: the first reports FirstShown and later ones ShownAgain. A
      // no-activate show in between does not change which one the next normal show reports.
      const TavDialogShowStatus status =
          shownBefore_ ? TavDialogStatusShownAgain : TavDialogStatusFirstShown;
      shownBefore_ = 1;
      OnTavAfterShowHide(status);
      break;
    }
    case TavDialogShowNoActivate:
      window_->setAttribute(Qt::WA_ShowWithoutActivating, true);
      window_->show();
      TavRedraw();
      OnTavAfterShowHide(TavDialogStatusShownNoActivate);
      break;
    case TavDialogShowMinimize:
      window_->showMinimized();
      OnTavAfterShowHide(TavDialogStatusMinimized);
      break;
  }
}

void TavDialog::HideTavDialog() {
  TAV_DCHECK_UI_THREAD();
  if (!window_) {
    return;
  }
  window_->hide();
  OnTavAfterShowHide(TavDialogStatusHidden);
}

void TavDialog::DestroyTavDialog(uint32_t result) {
  TAV_DCHECK_UI_THREAD();
  if (destroying_) {
    return;
  }
  destroying_ = 1;
  // Iterates a copy, because each child removes itself from children_ as it is destroyed. Each
  // child is warned first and then destroyed with result 0.
  const std::set<TavDialog*> children = children_;
  for (TavDialog* child : children) {
    child->OnTavParentWillDestroy();
    child->DestroyTavDialog(0);
  }
  children_.clear();
  // Ending a modal run unblocks the parent's input, stores the result that RunModal returns, and
  // posts the request that ends the innermost modal loop.
  if (modal_) {
    internal::removeModalDialog(this);
    modal_ = 0;
    if (parent_ != nullptr && parent_->window_) {
      parent_->window_->SetInputBlocked(false);
    }
    modalResult_ = result;
    internal::postEndModal();
  }
  if (window_) {
    // WindowGone schedules the deletion itself.
    WindowGone();
  } else {
    // Never had a window: nothing will announce its end, so it is deleted from here.
    KES_LOG(kes::KesLogLevelDebug).message = u"Destroy Window Error: 1400";
    tavDeferDialogDeletion(this);
  }
  if (parent_ != nullptr) {
    parent_->children_.erase(this);
    parent_ = nullptr;
  }
}

void TavDialog::WindowGone() {
  // What the window's last two messages do: the widgets go, then the window handle.
  OnTavDestroy();
  if (root_) {
    root_->ClearAllWidgets();
  }
  TavDialogWindow* window = window_.data();
  // window_ is nulled before any of the calls below, so anything they trigger sees the dialog as
  // windowless.
  window_ = nullptr;
  // DetachDialog also stops the animation timer: no animation ticks or starts from here on.
  window->DetachDialog();
  window->hide();
  // Deleting the window inside one of its own events would pull the floor from under Qt.
  window->deleteLater();
  OnTavNcDestroy();
  // The dialog itself is deleted later, never inside this call.
  internal::dialogsWithWindow().erase(this);
  tavDeferDialogDeletion(this);
}

uint32_t TavDialog::RunModal() {
  TAV_DCHECK_UI_THREAD();
  // The parent's input stays blocked until DestroyTavDialog ends the run.
  if (parent_ != nullptr && parent_->window_) {
    parent_->window_->SetInputBlocked(true);
  }
  modal_ = 1;
  internal::addModalDialog(this);
  internal::runModalLoop();
  // Returns the result stored when the dialog ended its modal run.
  return modalResult_;
}

void TavDialog::MoveTavDialog(const TavRect& screenRect, int onlyIfOnMonitor) {
  TAV_DCHECK_UI_THREAD();
  if (!window_) {
    return;
  }
  // With onlyIfOnMonitor set, a rect that touches no screen leaves the dialog where it is.
  if (onlyIfOnMonitor && !touchesAnyScreen(screenRect)) {
    return;
  }
  // The root is laid out again only when the size changes; a pure move only sets the geometry and
  // redraws.
  if (root_ && (screenRect.Width() != root_->rect_.Width() ||
                screenRect.Height() != root_->rect_.Height())) {
    SetRootRect(screenRect.Width(), screenRect.Height());
  }
  TavRedraw(screenRect);
}

void TavDialog::MoveTavDialog(const TavPoint& topLeft, int onlyIfOnMonitor) {
  TAV_DCHECK_UI_THREAD();
  // Keeps the current size: a 200 by 100 dialog moved to (30, 40) gets the rect {30, 40, 230,
  // 140}.
  const TavRect current = GetScreenRect();
  MoveTavDialog(
      TavRect{topLeft.x, topLeft.y, topLeft.x + current.Width(), topLeft.y + current.Height()},
      onlyIfOnMonitor);
}

void TavDialog::MoveTavDialogZOrder(TavDialogZOrder z) {
  TAV_DCHECK_UI_THREAD();
  if (!window_) {
    return;
  }
  switch (z) {
    case TavDialogZOrderTop:
      window_->raise();
      break;
    case TavDialogZOrderBottom:
      window_->lower();
      break;
    case TavDialogZOrderTopmost:
    // The topmost hint is switched through the window flags. The window is shown again without
    // activation, so it does not take the focus.
    case TavDialogZOrderNotTopmost: {
      const bool visible = window_->isVisible();
      window_->setWindowFlag(Qt::WindowStaysOnTopHint, z == TavDialogZOrderTopmost);
      // Changing the flags hides the window; it comes back where it was.
      if (visible) {
        window_->setAttribute(Qt::WA_ShowWithoutActivating, true);
        window_->show();
      }
      break;
    }
  }
}

TavRect TavDialog::GetScreenRect() const {
  if (!window_) {
    return {};
  }
  // During an animation the window may be enlarged to a canvas, and the frame rect, not the window
  // geometry, is the dialog's place.
  if (animationFrameRect_) {
    return *animationFrameRect_;
  }
  return TavRect::FromQRect(window_->geometry());
}

TavPoint TavDialog::GetScreenTopLeft() const {
  const TavRect r = GetScreenRect();
  return {r.left, r.top};
}

// ---------------------------------------------------------------------------------------------
// Widgets

void TavDialog::AddWidget(TavWidget* widget) {
  TAV_DCHECK_UI_THREAD();
  if (!root_) {
    // Widgets may be added before the window exists; the root is made for them.
    root_ = std::make_unique<TavContainer>(this);
    root_->SetWidgetTextStyle(textStyle_);
  }
  root_->AddWidget(widget);
}

TavWidget* TavDialog::RemoveWidget(const kes::KesString& name) {
  TAV_DCHECK_UI_THREAD();
  return root_ ? root_->RemoveWidget(name) : nullptr;
}

TavWidget* TavDialog::FindWidget(const kes::KesString& name, int recursive) const {
  return root_ ? root_->FindWidget(name, recursive) : nullptr;
}

// Drops every reference the dialog keeps to the widget and to everything below it: default keys,
// concerned entries, hover, focus and tooltip. It does not take the widget out of the tree.
void TavDialog::ForgetWidget(TavWidget* widget) {
  if (widget == nullptr) {
    return;
  }
  if (widget->IsContainer()) {
    for (TavWidget* child : static_cast<TavContainer*>(widget)->Children()) {
      ForgetWidget(child);
    }
  }
  for (auto it = defaultKeys_.begin(); it != defaultKeys_.end();) {
    // erase returns the next iterator, so the walk stays valid while entries are removed.
    it = it->second == widget ? defaultKeys_.erase(it) : std::next(it);
  }
  concerned_.erase(widget);
  if (hover_ == widget) {
    hover_ = nullptr;
  }
  if (focus_ == widget) {
    focus_ = nullptr;
  }
  if (tooltip_) {
    tooltip_->RemoveTool(widget);
  }
}

void TavDialog::DispatchWidgetCommand(const TavWidgetCommand& command) {
  // Accessibility hears of the command first, then the C++ hook, then the script, which receives
  // the args pointer as an integer.
  if (command.widget != nullptr) {
    tavAccessibleNotifyCommand(command.widget);
  }
  OnTavWidgetCommand(command);
  if (luaState_ != nullptr) {
    luaState_->CallOnCommand(command.command, command.widgetName,
                             reinterpret_cast<intptr_t>(command.args));
  }
}

void TavDialog::SetDialogTextStyle(const TavTextStyle& style) {
  textStyle_ = style;
  if (root_) {
    root_->SetWidgetTextStyle(style);
  }
}

void TavDialog::SetSizable(const TavDialogSizable& sizable) {
  sizable_ = sizable;
  sizableEnabled_ = sizable.enabled;
  KES_LOG(kes::KesLogLevelDebug).message.Format(u"SetSizable: %d", sizable.enabled);
}

int TavDialog::LoadBackgroundImage(TavModuleHandle module,
                                   int id,
                                   const TavImageStretching& stretching) {
  stretching_ = stretching;
  backgroundPieces_ = TavSharedBitmap::LoadNinePieces(module, id, stretching);
  // Reports 1 when any pieces loaded, but DrawDialog uses them only when there are exactly nine.
  return backgroundPieces_.empty() ? 0 : 1;
}

int TavDialog::SetLayoutFitWithBackgroundImage(TavModuleHandle module, int id) {
  if (fitBackground_.LoadFrom(module, id, u"PNG") == 0) {
    return 0;
  }
  TavLayout layout;
  // Replaces the whole layout with the image's valid size, so the dialog measures to the picture.
  layout.W = static_cast<unsigned int>(fitBackground_.GetValidWidth());
  layout.H = static_cast<unsigned int>(fitBackground_.GetValidHeight());
  layout_ = layout;
  return 1;
}

void TavDialog::SuspendRedraw() {
  redrawEnabled_ = 0;
}

void TavDialog::ResumeRedraw(int remeasure) {
  // Does nothing unless redrawing was suspended, so a remeasure request is ignored in that case.
  if (redrawEnabled_) {
    return;
  }
  if (remeasure && root_) {
    root_->MeasureChildrenRects();
  }
  redrawEnabled_ = 1;
  TavRedraw();
}

void TavDialog::ResizeDialogOffset(const TavRect& start,
                                   int dLeft,
                                   int dTop,
                                   int dRight,
                                   int dBottom) {
  // Each edge moves by its own offset: with start {0, 0, 300, 200} and dRight = 20, the root
  // becomes 320 by 200. Concerned widgets get the new rect before the redraw and the start rect
  // after it; both point to locals that live only during the call.
  const TavRect next{start.left + dLeft, start.top + dTop, start.right + dRight,
                     start.bottom + dBottom};
  SetRootRect(next.Width(), next.Height());
  NotifyConcerned(TavWidgetConcernedWillResize, reinterpret_cast<intptr_t>(&next));
  TavRedraw(next);
  NotifyConcerned(TavWidgetConcernedResized, reinterpret_cast<intptr_t>(&start));
}

void TavDialog::MoveDialogOffset(const TavRect& start, int dx, int dy) {
  TavRedraw(start.Offset(dx, dy));
}

// ---------------------------------------------------------------------------------------------
// Drawing

void TavDialog::TavRedraw() {
  TAV_DCHECK_UI_THREAD();
  // While an animation runs, its last frame stays on screen.
  if (!window_ || !redrawEnabled_ || runningAnimation_) {
    return;
  }
  const QSize size = window_->size();
  // A window of empty size gets no picture.
  if (size.isEmpty()) {
    return;
  }
  window_->SetPicture(RenderPicture());
}

void TavDialog::TavRedraw(const TavRect& screenRect) {
  if (!window_) {
    return;
  }
  window_->setGeometry(screenRect.ToQRect());
  TavRedraw();
}

QImage TavDialog::RenderPicture() {
  // The window's screen density: text and shapes are drawn sharp at 2x.
  return RenderPicture(window_ ? window_->devicePixelRatioF() : 1.0);
}

QImage TavDialog::RenderPicture(qreal devicePixelRatio) {
  TavBitmapDC surface;
  const int width = root_ ? root_->rect_.Width() : 0;
  const int height = root_ ? root_->rect_.Height() : 0;
  // The surface has the root's size in logical pixels, scaled by the density; if it or the
  // graphics cannot be made, a null image results.
  if (surface.Create(width, height, devicePixelRatio) == 0) {
    return QImage();
  }
  TavGraphics graphics;
  if (graphics.Attach(&surface) == 0) {
    return QImage();
  }
  DrawDialog(graphics);
  graphics.Detach();
  return *surface.GetImage();
}

void TavDialog::DrawDialog(TavGraphics& graphics) {
  if (!root_) {
    return;
  }
  const TavRect& root = root_->rect_;
  // A fit background takes precedence over nine-piece stretching and is drawn at its own size.
  if (fitBackground_.IsBitmapValid()) {
    fitBackground_.DrawOnGraphics(
        graphics, TavRect{root.left, root.top, root.left + fitBackground_.GetValidWidth(),
                          root.top + fitBackground_.GetValidHeight()});
  } else if (backgroundPieces_.size() == 9) {
    // Pieces 0, 2, 6 and 8 are the corners, drawn at full size; 1 and 7 are the top and bottom
    // edges, 3 and 5 the left and right edges, and 4 the centre. The edges and the centre stretch
    // a one-pixel column or row of their piece. With w = 300 and l = r = 10, the top edge covers
    // 280 pixels from x = 10.
    const int l = stretching_.left.Value();
    const int t = stretching_.top.Value();
    const int r = stretching_.right.Value();
    const int b = stretching_.bottom.Value();
    const int w = root.Width();
    const int h = root.Height();
    // x, y, width, height of the destination; the source starts at the piece's origin.
    struct Part {
      int piece;
      QRect destination;
      int sourceWidth;   // -1: the piece's full width
      int sourceHeight;  // -1: the piece's full height
    };
    const Part parts[9] = {
        {0, QRect(0, 0, l, t), -1, -1},
        {2, QRect(w - r, 0, r, t), -1, -1},
        {6, QRect(0, h - b, l, b), -1, -1},
        {8, QRect(w - r, h - b, r, b), -1, -1},
        {1, QRect(l, 0, w - r - l, t), 1, -1},
        {7, QRect(l, h - b, w - r - l, b), 1, -1},
        {3, QRect(0, t, l, h - b - t), -1, 1},
        {5, QRect(w - r, t, r, h - b - t), -1, 1},
        {4, QRect(l, t, w - r - l, h - b - t), 1, 1},
    };
    for (const Part& part : parts) {
      const TavSharedBitmap& piece = backgroundPieces_[part.piece];
      const QRect to = part.destination.translated(root.left, root.top);
      piece.DrawOnGraphics(
          graphics, TavRect{to.left(), to.top(), to.left() + to.width(), to.top() + to.height()},
          TavRect{0, 0, part.sourceWidth < 0 ? piece.GetValidWidth() : part.sourceWidth,
                  part.sourceHeight < 0 ? piece.GetValidHeight() : part.sourceHeight});
    }
  }
  // The widgets are drawn over the background.
  root_->OnTavDraw(graphics);
}

// ---------------------------------------------------------------------------------------------
// Input

TavWidget* TavDialog::WidgetAt(const TavPoint& point) const {
  if (!root_) {
    return nullptr;
  }
  TavWidget* widget = root_->GetWidgetHasPoint(point);
  // A point on the root itself is background and means no widget.
  return widget == root_.get() ? nullptr : widget;
}

void TavDialog::SendMouseMove(TavWidget* widget,
                              int kind,
                              const TavPoint& point,
                              TavMouseMoveResult& result) {
  const TavRect& r = widget->GetWidgetRect();
  // Coordinates become relative to the widget: the point (60, 30) on a widget whose rect starts at
  // (50, 20) arrives as (10, 10).
  widget->DoTavMouseMoveEvent(TavMouseMoveEvent{kind, point.x - r.left, point.y - r.top}, result);
}

void TavDialog::ChangeHover(TavWidget* widget, const TavPoint& point, TavMouseMoveResult& result) {
  // The same widget gets a plain move; a different one causes a leave for the old widget and an
  // enter for the new.
  if (widget == hover_) {
    if (hover_ != nullptr) {
      SendMouseMove(hover_, TavMouseMove, point, result);
    }
    return;
  }
  ReplaceHover(widget, &point);
  // The leave handler may have removed |widget|.
  if (widget != nullptr && hover_ == widget) {
    SendMouseMove(widget, TavMouseEnter, point, result);
  }
}

void TavDialog::ReplaceHover(TavWidget* next, const TavPoint* point) {
  // The hover moves before the old widget hears of it, so that what its handler does to
  // the hover stands.
  TavWidget* old = hover_;
  hover_ = next;
  if (old == nullptr) {
    return;
  }
  TavMouseMoveResult ignored;
  if (point != nullptr) {
    SendMouseMove(old, TavMouseLeave, *point, ignored);
  } else {
    // Without a point, the leave is sent at (0, 0).
    old->DoTavMouseMoveEvent(TavMouseMoveEvent{TavMouseLeave, 0, 0}, ignored);
  }
}

void TavDialog::SendMouseButton(TavWidget* widget, const TavPoint& point, int kind) {
  const TavRect& r = widget->GetWidgetRect();
  // The kind is 0 for a press, 1 for a release and 2 for a double click, as the callers pass it.
  widget->DoTavMouseButtonEvent(TavMouseButtonEvent{point.x - r.left, point.y - r.top, 0, kind});
}

void TavDialog::ApplyCursor(const TavMouseMoveResult& result) {
  if (!window_) {
    return;
  }
  switch (result.cursor) {
    case TavCursorHand:
      window_->setCursor(Qt::PointingHandCursor);
      break;
    case TavCursorIBeam:
      window_->setCursor(Qt::IBeamCursor);
      break;
    default:
      window_->setCursor(Qt::ArrowCursor);
      break;
  }
}

void TavDialog::OnWmMouseMove(const TavPoint& point, int leftButtonDown) {
  TAV_DCHECK_UI_THREAD();
  trackingArmed_ = 1;
  // During a drag, moves go only to the drag and reach no widget.
  if (ContinueDrag()) {
    return;
  }
  TavMouseMoveResult result;
  TavWidget* widget = WidgetAt(point);
  ChangeHover(widget, point, result);
  ApplyCursorAt(point, result);
  // While the left button is held, each move sends a press to the widget under the pointer, if the
  // enter handler left it as the hover.
  if (leftButtonDown && widget != nullptr && hover_ == widget) {
    SendMouseButton(widget, point, 0);
  }
}

void TavDialog::OnWmMouseHover() {
  trackingArmed_ = 0;
  if (hover_ == nullptr) {
    return;
  }
  TavMouseMoveResult result;
  // The cursor follows what the hovered widget asks for.
  hover_->DoTavMouseMoveEvent(TavMouseMoveEvent{TavMouseHover, 0, 0}, result);
  ApplyCursor(result);
}

void TavDialog::OnWmMouseLeave() {
  trackingArmed_ = 0;
  ReplaceHover(nullptr, nullptr);
}

void TavDialog::OnWmLButtonDown(const TavPoint& point) {
  TAV_DCHECK_UI_THREAD();
  // A resize zone, the background and non-interactive widgets drag the window.
  if (BeginDragAt(point)) {
    return;
  }
  TavWidget* widget = WidgetAt(point);
  if (widget != nullptr) {
    SendMouseButton(widget, point, 0);
  }
}

void TavDialog::OnWmLButtonUp(const TavPoint& point) {
  TAV_DCHECK_UI_THREAD();
  if (EndDrag()) {
    return;
  }
  TavWidget* widget = WidgetAt(point);
  if (widget != nullptr) {
    SendMouseButton(widget, point, 1);
  }
}

void TavDialog::OnWmLButtonDoubleClick(const TavPoint& point) {
  TavWidget* widget = WidgetAt(point);
  // A double click reaches a widget only on a client hit, and then only if the widget is a client
  // area or the point is not on a sizing edge.
  if (widget != nullptr && OnWmNCHitTest(point) == TavHitClient &&
      (widget->IsTavClientArea() || SizingEdgeAt(point) == 0)) {
    SendMouseButton(widget, point, 2);
  }
}

void TavDialog::OnWmMouseWheel(const TavPoint& point, int delta) {
  // The wheel goes to the hovered widget, not the focused one, and is ignored during a resize or
  // move drag.
  if (dragEdge_ != 0 || moveDrag_ || hover_ == nullptr || hover_->IsDisable()) {
    return;
  }
  const TavRect& r = hover_->GetWidgetRect();
  hover_->DoTavMouseWheelEvent(TavMouseWheelEvent{point.x - r.left, point.y - r.top, delta});
}

int TavDialog::FocusUsable() const {
  return focus_ != nullptr && !focus_->IsDisable() ? 1 : 0;
}

int TavDialog::OnWmKeyDown(int virtualKey, int32_t lParam) {
  TAV_DCHECK_UI_THREAD();
  // The focused widget gets the key first. Return and Escape that it leaves unhandled go to the
  // widget registered for that default key.
  if (FocusUsable()) {
    TavKeyButtonResult result;
    focus_->DoTavKeyButtonEvent(TavKeyButtonEvent{0, virtualKey, lParam}, result);
    if (result.handled) {
      return 1;
    }
  }
  if (virtualKey == TavVkReturn) {
    return SendDefaultKeyEvent(TavDefaultKeyEvent{0, TavDefaultKeyEnter});
  }
  if (virtualKey == TavVkEscape) {
    return SendDefaultKeyEvent(TavDefaultKeyEvent{0, TavDefaultKeyEscape});
  }
  return 0;
}

int TavDialog::OnWmKeyUp(int virtualKey, int32_t lParam) {
  // Matches key-down, with 1 in the event's first field.
  if (FocusUsable()) {
    TavKeyButtonResult result;
    focus_->DoTavKeyButtonEvent(TavKeyButtonEvent{1, virtualKey, lParam}, result);
    if (result.handled) {
      return 1;
    }
  }
  if (virtualKey == TavVkReturn) {
    return SendDefaultKeyEvent(TavDefaultKeyEvent{1, TavDefaultKeyEnter});
  }
  if (virtualKey == TavVkEscape) {
    return SendDefaultKeyEvent(TavDefaultKeyEvent{1, TavDefaultKeyEscape});
  }
  return 0;
}

int TavDialog::OnWmChar(uint32_t character, int32_t lParam) {
  TAV_DCHECK_UI_THREAD();
  if (FocusUsable()) {
    TavKeyCharResult result;
    focus_->DoTavKeyCharEvent(TavKeyCharEvent{0, character, lParam}, result);
    if (result.handled) {
      return 1;
    }
  }
  // A space that the focus widget did not take is swallowed. Tab moves the focus to the next tab
  // stop.
  if (character == u' ') {
    logDebug(u"TavDialog WM_CHAR: [Whitespace]");
    return 1;
  }
  if (character == u'\t') {
    logDebug(u"TavDialog WM_CHAR: [Tab]");
    SetFocusNextTabStop();
    return 1;
  }
  return 0;
}

int TavDialog::OnWmImeChar(uint32_t character, int32_t lParam) {
  if (FocusUsable()) {
    TavKeyCharResult result;
    focus_->DoTavKeyCharEvent(TavKeyCharEvent{1, character, lParam}, result);
  }
  // Always reports the character as handled, whether or not a widget took it.
  return 1;
}

int TavDialog::OnWmSysKeyDown(int virtualKey, int32_t lParam) {
  if (FocusUsable()) {
    TavKeyButtonResult result;
    focus_->DoTavSysKeyButtonEvent(TavKeyButtonEvent{1, virtualKey, lParam}, result);
  }
  // System keys are always reported as handled, whether or not a focus widget exists.
  return 1;
}

int TavDialog::OnWmSysKeyUp(int virtualKey, int32_t lParam) {
  return OnWmSysKeyDown(virtualKey, lParam);
}

int TavDialog::OnWmSysChar(uint32_t character, int32_t lParam) {
  if (FocusUsable()) {
    TavKeyCharResult result;
    focus_->DoTavSysKeyCharEvent(TavKeyCharEvent{0, character, lParam}, result);
  }
  return 1;
}

void TavDialog::OnWmActivate(int active, int byClick) {
  TAV_DCHECK_UI_THREAD();
  logDebug(u"TavDialog WM_ACTIVATE");
  if (destroying_) {
    return;
  }
  if (!active) {
    // Deactivation clears the hover before the old widget hears of it, as ReplaceHover does.
    if (hover_ != nullptr) {
      TavWidget* old = hover_;
      hover_ = nullptr;
      TavMouseMoveResult ignored;
      old->DoTavMouseMoveEvent(TavMouseMoveEvent{TavMouseLeave, 0, 0}, ignored);
    }
    OnTavDeactivated();
  } else {
    OnTavActivated(byClick);
  }
}

void TavDialog::OnWmMove() {
  TAV_DCHECK_UI_THREAD();
  const TavPoint p = GetScreenTopLeft();
  // The position is packed as y in the high 16 bits and x in the low 16 bits: (100, 200) becomes
  // 0x00C80064, and x = -1 keeps its low bits as 0xFFFF.
  const auto packed = static_cast<intptr_t>((static_cast<uint32_t>(p.y & 0xFFFF) << 16) |
                                            static_cast<uint32_t>(p.x & 0xFFFF));
  NotifyConcerned(TavWidgetConcernedMoved, packed);
}

void TavDialog::NotifyConcerned(TavWidgetConcerned event, intptr_t lParam) {
  // A handler may change the set (or remove and delete another widget): walk a copy and skip
  // the widgets that left the set in the meantime.
  const auto concerned = concerned_;
  for (const auto& [widget, code] : concerned) {
    const auto now = concerned_.find(widget);
    if (now != concerned_.end() && now->second != TavWidgetConcernedNone) {
      widget->OnTavConcernedEvent(event, 0, lParam);
    }
  }
}

void TavDialog::OnWmDisplayChange() {
  const TavRect desktop = desktopRect();
  const QScreen* primary = QGuiApplication::primaryScreen();
  KES_LOG(kes::KesLogLevelDebug)
      .message.Format(u"WM_DISPLAYCHANGE wParam: %d, lParam: ( %d, %d )",
                      primary != nullptr ? primary->depth() : 0, desktop.Width(), desktop.Height());
  if (!window_) {
    return;
  }
  // The dialog is measured again only when its window no longer lies wholly inside a single
  // screen, so a window that straddles two monitors is measured again as well.
  const QRect client = window_->geometry();
  for (const QScreen* screen : QGuiApplication::screens()) {
    if (screen->geometry().contains(client)) {
      return;
    }
  }
  MeasureAgainstDesktop();
  TavRedraw();
}

// ---------------------------------------------------------------------------------------------
// Focus, default keys, concerned widgets, tooltips

void TavDialog::SetFocus(TavWidget* widget) {
  TAV_DCHECK_UI_THREAD();
  TavWidget* old = focus_;
  // Redrawing is off while the two widgets hear of the change and on again after, so the change
  // costs a single redraw.
  redrawEnabled_ = 0;
  if (old != widget) {
    if (old != nullptr) {
      old->DoTavSetFocus(0);
    }
    focus_ = widget;
    if (widget != nullptr) {
      widget->DoTavSetFocus(1);
    }
  }
  redrawEnabled_ = 1;
  TavRedraw();
  // Assistive technology hears only of a real change to a widget; the C++ hook is called even when
  // the focus did not change.
  if (old != widget && widget != nullptr) {
    tavAccessibleNotifyFocus(widget);
  }
  OnTavFocusWidgetChanged(widget, old);
}

void TavDialog::PressWidget(TavWidget* widget) {
  TAV_DCHECK_UI_THREAD();
  // Only enabled widgets of this dialog are pressed, and only if every container up the chain is
  // visible.
  if (widget == nullptr || widget->GetOwnerDialog() != this || widget->IsDisable()) {
    return;
  }
  for (const TavWidget* w = widget; w != nullptr; w = w->GetParentContainer()) {
    if (!w->IsVisible()) {
      return;
    }
  }
  const TavRect& r = widget->GetWidgetRect();
  // The centre in dialog coordinates: the rect {10, 10, 60, 30} gives (35, 20). SendMouseButton
  // makes it relative to the widget.
  const TavPoint centre{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
  SendMouseButton(widget, centre, 0);
  // The handler of the press may have removed the widget or ended the dialog.
  if (widget->GetOwnerDialog() == this && !destroying_) {
    SendMouseButton(widget, centre, 1);
  }
}

void TavDialog::SetFocusNextTabStop() {
  if (!root_) {
    return;
  }
  TavWidget* next = nullptr;
  if (focus_ != nullptr && focus_->GetTabStopIndex()) {
    // The search starts from the focused widget's tab-stop index. Without one, or past the last
    // stop, it starts over from the first tab stop.
    next = root_->FindNextTabStopWidget(focus_->GetTabStopIndex().Value());
  }
  if (next == nullptr) {
    next = root_->FindFirstTabStopWidget();
  }
  if (next == nullptr || next == focus_) {
    return;
  }
  SetFocus(next);
}

void TavDialog::SetDefaultKeyWidget(TavDefaultKey key, TavWidget* widget) {
  TAV_DCHECK_UI_THREAD();
  // A null widget removes the key's entry.
  if (widget == nullptr) {
    defaultKeys_.erase(key);
  } else {
    defaultKeys_[key] = widget;
  }
}

TavDefaultKey TavDialog::HasDefaultKeyOfWidget(TavWidget* widget) const {
  for (const auto& [key, registered] : defaultKeys_) {
    if (registered == widget) {
      return key;
    }
  }
  return TavDefaultKeyNone;
}

int TavDialog::SendDefaultKeyEvent(const TavDefaultKeyEvent& event) {
  const auto it = defaultKeys_.find(event.key);
  if (it == defaultKeys_.end()) {
    return 0;
  }
  if (window_) {
    // The window takes the keyboard focus before the widget's handler runs.
    window_->setFocus();
  }
  it->second->DoTavDefaultKeyEvent(event);
  return 1;
}

void TavDialog::SetWidgetConcerned(TavWidget* widget, TavWidgetConcerned concerned) {
  TAV_DCHECK_UI_THREAD();
  if (widget == nullptr) {
    return;
  }
  // Setting None removes the widget from the set, so every stored entry holds a real interest.
  if (concerned == TavWidgetConcernedNone) {
    concerned_.erase(widget);
  } else {
    concerned_[widget] = concerned;
  }
}

TavTooltip* TavDialog::TooltipHandle(int create) {
  if (!tooltip_ && create) {
    // Made on first request only when create is set; otherwise the handle may be null.
    tooltip_ = std::make_unique<TavTooltip>();
  }
  return tooltip_.get();
}

// ---------------------------------------------------------------------------------------------
// Animations

namespace {
// 25 ms between ticks gives 40 ticks per second.
constexpr int kAnimationIntervalMs = 25;
}  // namespace

void TavDialog::QueueAnimation(TavAnimation* animation) {
  TAV_DCHECK_UI_THREAD();
  if (animation == nullptr) {
    return;
  }
  // The dialog takes ownership, and the animation starts at once if none is running.
  animationQueue_.emplace_back(animation);
  StartNextAnimation();
}

void TavDialog::QueueAnimation(const char16_t* scriptTableName,
                               unsigned long durationMs,
                               int disableDialog) {
  auto* animation = new TavAnimation(this, scriptTableName);
  animation->SetDuration(durationMs);
  animation->SetShouldDisableDialog(disableDialog);
  QueueAnimation(animation);
}

TavAnimation* TavDialog::FindAnimation(int64_t handle) const {
  const auto matches = [handle](const TavAnimation* a) {
    // An animation's handle is its address, looked up among the running, the completing and the
    // queued ones.
    return a != nullptr && reinterpret_cast<intptr_t>(a) == handle;
  };
  if (matches(runningAnimation_.get())) {
    return runningAnimation_.get();
  }
  if (matches(completingAnimation_)) {
    return completingAnimation_;
  }
  for (const auto& queued : animationQueue_) {
    if (matches(queued.get())) {
      return queued.get();
    }
  }
  return nullptr;
}

void TavDialog::StartNextAnimation() {
  // Only one animation runs at a time, and none starts while another is completing or the dialog
  // has no window.
  if (runningAnimation_ || completingAnimation_ != nullptr || !window_ || destroying_ ||
      animationQueue_.empty()) {
    return;
  }
  runningAnimation_ = std::move(animationQueue_.front());
  animationQueue_.pop_front();
  TavAnimation* animation = runningAnimation_.get();
  window_->show();
  animation->Begin();
  // Begin may have ended or replaced the animation; in that case the timer is not started for it.
  if (runningAnimation_.get() != animation) {
    return;
  }
  if (window_) {
    window_->SetAnimationInputBlocked(animation->ShouldDisableDialog() != 0);
    window_->StartAnimationTimer(kAnimationIntervalMs);
  }
  // The first frame is drawn at once rather than after the first 25 ms interval.
  OnWmAnimationTimer();
}

void TavDialog::OnWmAnimationTimer() {
  TAV_DCHECK_UI_THREAD();
  // The guard keeps a tick from running again while one is already in progress, for example when
  // the animation ends from inside Tick.
  if (!runningAnimation_ || animationTicking_) {
    return;
  }
  TavAnimation* animation = runningAnimation_.get();
  animationTicking_ = 1;
  const unsigned long progress = animation->Tick();
  animationTicking_ = 0;
  // Reaching 100 completes the animation, unless the tick itself replaced or removed the running
  // animation.
  if (progress >= 100 && runningAnimation_.get() == animation) {
    CompleteAnimation();
  }
}

void TavDialog::CompleteAnimation() {
  if (window_) {
    window_->SetAnimationInputBlocked(false);
  }
  // The running slot is emptied first, so normal redraws work again during the settling and the
  // end callbacks.
  std::unique_ptr<TavAnimation> done = std::move(runningAnimation_);
  SettleAnimationWindow();
  // Until its callbacks return, the ending animation keeps its handle and holds the next one
  // back (one queued from onComplete starts after it, on a fresh timer).
  completingAnimation_ = done.get();
  done->End();
  completingAnimation_ = nullptr;
  done.reset();
  // The timer keeps running when an end callback started another animation.
  if (window_ && !runningAnimation_) {
    window_->StopAnimationTimer();
  }
  StartNextAnimation();
}

QImage TavDialog::ShownPicture() const {
  return window_ ? window_->ShownPicture() : QImage();
}

int TavDialog::IsWindowInputBlocked() const {
  return window_ && window_->IsInputBlocked() ? 1 : 0;
}

int TavDialog::IsAnimationTimerActive() const {
  return window_ && window_->IsAnimationTimerActive() ? 1 : 0;
}

void TavDialog::PushAnimationFrame(const TavRect& screenRect, const QImage& picture) {
  TAV_DCHECK_UI_THREAD();
  if (!window_) {
    return;
  }
  const QRect frame = screenRect.ToQRect();
  QRect canvas = window_->geometry();
  // Outside an animation, or when the frame matches the window, the picture fills the window and
  // the window takes the frame's geometry.
  if (!runningAnimation_ || canvas == frame) {
    animationFrameRect_.reset();
    window_->SetPicture(picture, {}, frame.size());
    if (canvas != frame) {
      window_->setGeometry(frame);
    }
    return;
  }
  animationFrameRect_ = screenRect;
  // The picture first: a window that paints while it is moved and sized shows the new frame.
  if (!canvas.contains(frame)) {
    canvas = canvas.united(frame);
  }
  window_->SetPicture(picture, frame.topLeft() - canvas.topLeft(), frame.size());
  if (canvas != window_->geometry()) {
    window_->setGeometry(canvas);
  }
}

void TavDialog::SettleAnimationWindow() {
  // Without a stored frame the window already has its own geometry, and nothing changes.
  if (!animationFrameRect_) {
    return;
  }
  const QRect frame = animationFrameRect_->ToQRect();
  animationFrameRect_.reset();
  if (!window_) {
    return;
  }
  // The last shown picture is set again without an offset, and the window returns to the last
  // frame's rect.
  window_->SetPicture(window_->ShownPicture());
  if (window_->geometry() != frame) {
    window_->setGeometry(frame);
  }
}

}  // namespace tav
