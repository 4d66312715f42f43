// TavAnimation: one scripted animation of a dialog. The dialog is rendered once into a
// snapshot (the script's drawMemoryBitmap), and every tick the script moves, scales and fades
// that snapshot (updateFrame), which goes to the window as it is, without redrawing widgets.
// The frames come from the global script table named at construction:
//
//   showAnime = {
//     onStart = function(anime) drawMemoryBitmap(anime) end,
//     onTick = function(anime, p) updateFrame(anime, {0, 0}, {p - 100, p - 100}, 255 * p / 100)
//     end, onComplete = function(anime) sendCommand('Show') end,
//   }
//   queueAnimation('showAnime', 300)             -- or dialog->QueueAnimation(u"showAnime", 300, 1)
//
// A dialog runs its queued animations one after another on a 25 ms timer (TavDialog); the
// progress runs in whole percent from the animation's begin (time from the tick source, so a
// manual clock drives it in tests) to its end; a duration of 0 completes at the first tick.
// Derived classes may override the OnTavAnimation... hooks and keep their own state.
//
// Ownership: the dialog that queues the animation owns it and deletes it after its end (or
// with the dialog). The script functions are registered with the dialog's script state and
// find the animation through its handle, which they check against the dialog's animations.
//
// UI thread only.

#pragma once

#include <QImage>
#include <cstdint>

#include "KesString.h"
#include "TavExport.h"
#include "TavTypes.h"

namespace tav {

class TavDialog;

class TAV_EXPORT TavAnimation {
 public:
  TavAnimation(TavDialog* dialog, const char16_t* scriptTableName);
  TavAnimation(const TavAnimation&) = delete;
  TavAnimation& operator=(const TavAnimation&) = delete;

  // Virtual operations, in slot order.
  virtual ~TavAnimation();
  virtual void OnTavAnimationBegin();
  virtual void OnTavAnimationTick(unsigned long percent);
  virtual void OnTavAnimationEnd();

  void SetDuration(unsigned long ms) { durationMs_ = ms; }
  unsigned long GetDuration() const { return durationMs_; }
  void SetShouldDisableDialog(int disable) { disableDialog_ = disable != 0 ? 1 : 0; }
  int ShouldDisableDialog() const { return disableDialog_; }
  void SetAnimationState(void* state) { animationState_ = state; }
  void* GetAnimationState() const { return animationState_; }
  unsigned long GetProgress() const { return progress_; }
  const kes::KesString& GetScriptTableName() const { return tableName_; }
  TavDialog* GetOwnerDialog() const { return dialog_; }

  // Driven by the dialog: the begin (start and end time, the hooks, the script's onStart),
  // one tick (returns the progress in percent, 0 to 100) and the end (the hooks, the
  // script's onComplete).
  void Begin();
  unsigned long Tick();
  void End();

  // Renders the whole dialog into the snapshot at the dialog's current size.
  void DrawMemoryBitmap();
  // Shows one frame: the snapshot moved by (dx, dy); when dw or dh is not 0, scaled to the
  // recorded size plus (dw, dh) around the recorded centre. |alpha| 0 to 255 fades it.
  void UpdateFrame(int dx, int dy, int dw, int dh, int alpha);
  const QImage& Snapshot() const { return snapshot_; }

 private:
  // Draws the snapshot into the next frame buffer at |size| with |alpha|.
  const QImage& ComposeFrame(const TavSize& size, int alpha);

  TavDialog* dialog_;
  int disableDialog_ = 1;
  unsigned long durationMs_ = 0;
  uint64_t startTime_ = 0;
  uint64_t endTime_ = 0;
  unsigned long progress_ = 0;
  void* animationState_ = nullptr;
  QImage snapshot_;
  // Two frame buffers used in turn: the window keeps the last one while the next is drawn.
  QImage frames_[2];
  int nextFrame_ = 0;
  TavPoint origin_;
  TavPoint centre_;
  TavSize size_;
  kes::KesString tableName_;
};

}  // namespace tav
