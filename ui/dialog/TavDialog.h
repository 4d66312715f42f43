// TavDialog: a self-drawn top-level window. Its whole content (background and widget tree)
// is painted into a premultiplied 32-bit image that the frameless, translucent window shows
// as it is. Derived dialogs override the OnTav... hooks.
//
// Lifecycle: constructed with new (no window) -> CreateTavWindow (measured against the
// desktop, OnTavCreate, OnTavAfterCreate) -> shown and hidden any number of times ->
// DestroyTavDialog (children first, each after OnTavParentWillDestroy) -> deleted by the
// toolkit's deletion step after the current event. Never delete a dialog yourself.
//
//   class AboutDialog : public tav::TavDialog { ... };
//   auto* about = new AboutDialog(nullptr);
//   about->CreateTavWindow(tav::TavDialogFlagTool);
//   about->ShowTavDialog(tav::TavDialogShowNormal);
//   uint32_t result = about->RunModal();   // returns when a dialog ends a modal run
//
// UI thread only.

#pragma once

#include <QImage>
#include <QPointer>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "KesString.h"
#include "TavExport.h"
#include "TavGraphics.h"
#include "TavLayout.h"
#include "TavResourceMap.h"
#include "TavResources.h"
#include "TavSharedBitmap.h"
#include "TavTextStyle.h"
#include "TavTypes.h"
#include "TavWidgetEvents.h"

class QWidget;

namespace tav {

class TavAnimation;
class TavContainer;
class TavDialogLuaState;
class TavDialogWindow;
class TavWidget;

enum TavDialogFlags {
  TavDialogFlagTool = 1,       // no taskbar button
  TavDialogFlagTopmost = 2,    // stays above other windows
  TavDialogFlagNeverDrag = 4,  // the background never drags the window
};

enum TavDialogShowType {
  TavDialogShowNormal = 0,
  TavDialogShowNoActivate = 1,
  TavDialogShowMinimize = 2,
};

enum TavDialogShowStatus {
  TavDialogStatusFirstShown = 0,
  TavDialogStatusShownAgain = 1,
  TavDialogStatusShownNoActivate = 2,
  TavDialogStatusMinimized = 3,
  TavDialogStatusHidden = 4,
};

enum TavDialogZOrder {
  TavDialogZOrderTop = 0,
  TavDialogZOrderBottom = 1,
  TavDialogZOrderTopmost = -1,
  TavDialogZOrderNotTopmost = -2,
};

// Seven 32-bit values: enabled, minimum size, and the depth of the resize zone at each edge.
// Edge codes of the resize zones (bit set); corners are sums.
enum TavSizingEdge {
  TavSizingEdgeLeft = 1,
  TavSizingEdgeTop = 2,
  TavSizingEdgeRight = 4,
  TavSizingEdgeBottom = 8,
};

enum TavHitTest {
  TavHitClient = 1,
  TavHitCaption = 2,
};

struct TavDialogSizable {
  int32_t enabled = 0;
  int32_t minWidth = 0;
  int32_t minHeight = 0;
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
};

// The tool texts of a dialog's widgets, shown as tooltips when the pointer rests on them.
class TAV_EXPORT TavTooltip {
 public:
  struct Tool {
    TavRect rect;
    kes::KesString text;
  };
  // Adds or updates the tool of |widget|.
  void SetTool(const TavWidget* widget, const TavRect& rect, const kes::KesString& text);
  void RemoveTool(const TavWidget* widget);
  // The tool whose rectangle holds |point| (the last registered first), or null.
  const Tool* ToolAt(const TavPoint& point) const;
  const Tool* FindTool(const TavWidget* widget) const;

 private:
  std::vector<std::pair<const TavWidget*, Tool>> tools_;
};

class TAV_EXPORT TavDialog {
 public:
  // A null parent makes a top-level dialog; otherwise this dialog joins the parent's children
  // and its window is owned by the parent's.
  explicit TavDialog(TavDialog* parent);
  TavDialog(const TavDialog&) = delete;
  TavDialog& operator=(const TavDialog&) = delete;

  // Virtual operations, in slot order.
  virtual ~TavDialog();
  virtual void OnTavCreate();
  virtual void OnTavAfterCreate();
  virtual void OnTavWidgetCommand(const TavWidgetCommand& command);
  virtual void OnTavDestroy();
  virtual void OnTavNcDestroy();
  virtual void OnTavLuaCommand(TavDialogLuaState* state);
  virtual void OnTavAfterShowHide(TavDialogShowStatus status);
  virtual void OnTavFocusWidgetChanged(TavWidget* newFocus, TavWidget* oldFocus);
  virtual void OnTavParentWillDestroy();
  virtual void OnTavActivated(int byClick);
  virtual void OnTavDeactivated();

  // Gives the dialog its script (a "LUA" resource of |module|, or a file; a relative path is
  // taken from the program's folder) and runs it: the chunk, then onLoad. A script loaded
  // before is unloaded first. Returns 1 when the script's text was found.
  int LoadTavLua(TavModuleHandle module, int resourceId);
  int LoadTavLua(const char16_t* path);

  // Flags: TavDialogFlags. Returns 1 when the window exists.
  int CreateTavWindow(int flags);
  void ShowTavDialog(TavDialogShowType type);
  void HideTavDialog();
  void DestroyTavDialog(uint32_t result);
  // Runs a nested loop until a dialog ends a modal run (or the loop is asked to quit);
  // returns this dialog's modal result.
  uint32_t RunModal();

  void MoveTavDialog(const TavRect& screenRect, int onlyIfOnMonitor);
  void MoveTavDialog(const TavPoint& topLeft, int onlyIfOnMonitor);
  void MoveTavDialogZOrder(TavDialogZOrder z);
  // The client area in screen coordinates; zeros without a window.
  TavRect GetScreenRect() const;
  TavPoint GetScreenTopLeft() const;
  QWidget* WindowHandle() const;

  void AddWidget(TavWidget* widget);
  TavWidget* RemoveWidget(const kes::KesString& name);
  TavWidget* FindWidget(const kes::KesString& name, int recursive) const;
  TavContainer* RootContainer() const { return root_.get(); }

  void SetFocus(TavWidget* widget);
  // Presses |widget| as a left click at its centre does (button down, then up); for
  // assistive technology. Nothing for a widget outside this dialog's tree, hidden or disabled.
  void PressWidget(TavWidget* widget);
  void SetFocusNextTabStop();
  TavWidget* FocusWidget() const { return focus_; }
  TavWidget* HoverWidget() const { return hover_; }
  void SetDefaultKeyWidget(TavDefaultKey key, TavWidget* widget);
  TavDefaultKey HasDefaultKeyOfWidget(TavWidget* widget) const;
  int SendDefaultKeyEvent(const TavDefaultKeyEvent& event);
  void SetWidgetConcerned(TavWidget* widget, TavWidgetConcerned concerned);
  TavTooltip* TooltipHandle(int create);
  TavDialogLuaState* GetLuaState() const { return luaState_; }
  // Runs an XML layout (TavXmlState.h): the "XML" resource |id| of |module| (UTF-8, with or
  // without a byte-order mark), or layout text. Returns 1 when the document parsed and has a
  // root "Tav", 0 otherwise; a damaged layout applies as far as it can.
  int RunTavXml(TavModuleHandle module, int id);
  int RunTavXmlString(const char16_t* text);

  // Animations (TavAnimation.h): queued first in, first out, one running at a time on the
  // window's 25 ms timer, which runs only while an animation runs. The dialog takes
  // |animation|; the second form makes one driven by the script table |scriptTableName|.
  void QueueAnimation(TavAnimation* animation);
  void QueueAnimation(const char16_t* scriptTableName, unsigned long durationMs, int disableDialog);
  TavAnimation* RunningAnimation() const { return runningAnimation_.get(); }
  size_t QueuedAnimationCount() const { return animationQueue_.size(); }
  // The running, completing or queued animation with that handle, or null.
  TavAnimation* FindAnimation(int64_t handle) const;
  // One animation tick (what the window's timer calls; tests on a manual clock call it).
  void OnWmAnimationTimer();
  int IsAnimationTimerActive() const;
  // What the window shows now: the last redraw or animation frame (null without a window).
  QImage ShownPicture() const;
  // 1 while the window takes no input: during a child's modal run or a disabling animation.
  int IsWindowInputBlocked() const;
  // Shows |picture| at |screenRect| as it is, without drawing the widgets (animation frames).
  // While an animation runs the window only grows, to the union of its frames, and each frame
  // is drawn at its place inside it: resizing a window every 25 ms costs more than the frame
  // itself. The dialog's rectangle meanwhile is the last frame's, and the window takes it when
  // the animation ends.
  void PushAnimationFrame(const TavRect& screenRect, const QImage& picture);
  TavResourceMap& GetResourceMap() { return resourceMap_; }

  int IsModal() const { return modal_; }
  uint32_t ModalResult() const { return modalResult_; }
  int IsDestroying() const { return destroying_; }
  TavDialog* ParentDialog() const { return parent_; }

  // Redraws the window from the widget tree.
  void TavRedraw();
  // Redraws at |screenRect|, which also moves and sizes the window.
  void TavRedraw(const TavRect& screenRect);
  // The dialog's picture at its current size, drawn now (what the window shows).
  QImage RenderPicture();
  // The same at |devicePixelRatio| (the image has that ratio; layout stays in logical pixels).
  QImage RenderPicture(qreal devicePixelRatio);
  // Draws the background and the widget tree into |graphics|.
  void DrawDialog(TavGraphics& graphics);

  // Input, in client coordinates (the window feeds these; tests may call them).
  void OnWmMouseMove(const TavPoint& point, int leftButtonDown);
  void OnWmMouseHover();
  void OnWmMouseLeave();
  void OnWmLButtonDown(const TavPoint& point);
  void OnWmLButtonUp(const TavPoint& point);
  void OnWmLButtonDoubleClick(const TavPoint& point);
  void OnWmMouseWheel(const TavPoint& point, int delta);
  // Returns 1 when the key was used (by the focus widget or a default-key widget).
  int OnWmKeyDown(int virtualKey, int32_t lParam);
  int OnWmKeyUp(int virtualKey, int32_t lParam);
  int OnWmChar(uint32_t character, int32_t lParam);
  int OnWmImeChar(uint32_t character, int32_t lParam);
  int OnWmSysKeyDown(int virtualKey, int32_t lParam);
  int OnWmSysKeyUp(int virtualKey, int32_t lParam);
  int OnWmSysChar(uint32_t character, int32_t lParam);
  void OnWmActivate(int active, int byClick);
  // The hit test of a pointer at |point|: TavHitCaption where a press drags the window (the
  // background and widgets that are no client area; the hover moves to such a widget),
  // TavHitClient elsewhere, in a resize zone, during a resize and for never-drag dialogs.
  int OnWmNCHitTest(const TavPoint& point);
  // The edge code (TavSizingEdge bits) of the resize zone under |point|; 0 outside the zones
  // or when the dialog is not sizable.
  int SizingEdgeAt(const TavPoint& point) const;
  // The pointer's screen position for the mouse call that follows (the window sets it).
  void SetPointerScreenPosition(const TavPoint& point) { pointerScreen_ = point; }
  int ResizingEdge() const { return dragEdge_; }
  int IsMovingWithPointer() const { return moveDrag_; }
  void OnWmMove();
  void OnWmDisplayChange();

  // Called by widgets.
  void DispatchWidgetCommand(const TavWidgetCommand& command);
  // Drops every reference the dialog keeps to |widget| and its descendants (hover, focus,
  // default keys, concerned widgets, tooltips).
  void ForgetWidget(TavWidget* widget);

 protected:
  void SetDialogLayout(const TavLayout& layout) { layout_ = layout; }
  const TavLayout& GetDialogLayout() const { return layout_; }
  void SetDialogTextStyle(const TavTextStyle& style);
  void SetSizable(const TavDialogSizable& sizable);
  int LoadBackgroundImage(TavModuleHandle module, int id, const TavImageStretching& stretching);
  int SetLayoutFitWithBackgroundImage(TavModuleHandle module, int id);
  void SuspendRedraw();
  void ResumeRedraw(int remeasure);
  void ResizeDialogOffset(const TavRect& start, int dLeft, int dTop, int dRight, int dBottom);
  void MoveDialogOffset(const TavRect& start, int dx, int dy);

 private:
  friend class TavDialogWindow;
  friend struct TavScriptAccess;
  friend class TavXmlState;
  // Tells every concerned widget about |event|, also when a handler changes the set.
  void NotifyConcerned(TavWidgetConcerned event, intptr_t lParam);

  void MeasureAgainstDesktop();
  void SetRootRect(int width, int height);
  void ChangeHover(TavWidget* widget, const TavPoint& point, TavMouseMoveResult& result);
  void ApplyCursor(const TavMouseMoveResult& result);
  void SendMouseMove(TavWidget* widget, int kind, const TavPoint& point, TavMouseMoveResult& r);
  // Makes |next| the hovered widget; the one that had the hover hears that the mouse left, at
  // |point| in its own coordinates, or at (0, 0) when the mouse left the window.
  void ReplaceHover(TavWidget* next, const TavPoint* point);
  // A button event (|kind| 0 down, 1 up, 2 double click) at |point| in |widget|'s coordinates.
  static void SendMouseButton(TavWidget* widget, const TavPoint& point, int kind);
  TavWidget* WidgetAt(const TavPoint& point) const;
  void WindowGone();
  int FocusUsable() const;
  // Dragging (TavDialogInput.cpp): a press that starts a resize or a window move returns 1;
  // a move or release that belongs to a running drag returns 1.
  int BeginDragAt(const TavPoint& point);
  int ContinueDrag();
  int EndDrag();
  // The sizing cursor over a resize zone, else the widget's answer.
  void ApplyCursorAt(const TavPoint& point, const TavMouseMoveResult& result);

  void StartNextAnimation();
  void CompleteAnimation();
  // Gives the window back the last frame's rectangle after an animation held it larger.
  void SettleAnimationWindow();

  // Inner state.
  int destroying_ = 0;
  std::set<TavDialog*> children_;
  TavSharedBitmap fitBackground_;
  std::vector<TavSharedBitmap> backgroundPieces_;
  int trackingArmed_ = 0;
  TavWidget* hover_ = nullptr;
  TavDialogSizable sizable_;
  int redrawEnabled_ = 0;
  std::map<TavWidget*, TavWidgetConcerned> concerned_;
  TavWidget* focus_ = nullptr;
  std::map<TavDefaultKey, TavWidget*> defaultKeys_;
  std::unique_ptr<TavTooltip> tooltip_;
  int shownBefore_ = 0;
  int neverDrag_ = 0;
  // Drags: the edge being dragged (0 none), a window move that follows the pointer, and the
  // pointer and window at the start.
  int dragEdge_ = 0;
  int moveDrag_ = 0;
  TavPoint dragPointer_;
  TavRect dragRect_;
  TavPoint pointerScreen_;

  QPointer<TavDialogWindow> window_;
  TavDialog* parent_ = nullptr;
  TavLayout layout_;
  int sizableEnabled_ = 0;
  TavImageStretching stretching_;
  std::unique_ptr<TavContainer> root_;
  TavTextStyle textStyle_;
  TavDialogLuaState* luaState_ = nullptr;
  int modal_ = 0;
  uint32_t modalResult_ = 0;
  TavResourceMap resourceMap_;
  std::deque<std::unique_ptr<TavAnimation>> animationQueue_;
  std::unique_ptr<TavAnimation> runningAnimation_;
  // The animation whose end callbacks run (it is no longer the running one).
  TavAnimation* completingAnimation_ = nullptr;
  // The last animation frame's rectangle while the window is held larger than it.
  std::optional<TavRect> animationFrameRect_;
  int animationTicking_ = 0;
};

}  // namespace tav
