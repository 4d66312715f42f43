/*
 * Implements the lifecycle and frame drawing of TavAnimation. The constructor records the dialog's
 * screen rectangle as origin, centre and size and registers drawMemoryBitmap and updateFrame with
 * the dialog's script state. Begin, Tick and End compute whole-percent progress from the tick
 * source and call the script table's onStart, onTick and onComplete with the animation's handle.
 * The script calls back with that handle: drawMemoryBitmap stores a rendering of the dialog, and
 * updateFrame moves, scales or fades it and pushes the result to the dialog, composed into two
 * alternating buffers.
 */
#include "TavAnimation.h"

#include <QPainter>
#include <algorithm>

#include "KesTickSource.h"
#include "TavDialog.h"
#include "TavDialogLuaState.h"
#include "TavModule.h"

namespace tav {

namespace {

// Frames larger than this (each way) are not drawn: a script's arithmetic went wrong.
constexpr int kMaxFrameSide = 16384;

// The callbacks of the two script functions; they name the dialog whose animations the
// handles are checked against.
class TavAnimationLuaDrawMemoryBitmap : public TavDialogLuaCallback {
 public:
  explicit TavAnimationLuaDrawMemoryBitmap(TavDialog* dialog) : dialog(dialog) {}
  TavDialog* dialog;
};

class TavAnimationLuaUpdateFrame : public TavDialogLuaCallback {
 public:
  explicit TavAnimationLuaUpdateFrame(TavDialog* dialog) : dialog(dialog) {}
  TavDialog* dialog;
};

// Reads the first parameter as a 64-bit handle and returns only an animation the dialog finds for
// it; no dialog, a non-number or an unknown handle gives null, and both script functions then do
// nothing.
TavAnimation* animationParam(TavDialogLuaState* state, TavDialog* dialog) {
  if (dialog == nullptr || !state->IsNumberParam(1)) {
    return nullptr;
  }
  return dialog->FindAnimation(state->ReadInteger64Param(1));
}

// drawMemoryBitmap(anime)
int luaDrawMemoryBitmap(TavDialogLuaState* state, TavDialogLuaCallback* callback) {
  // The cast holds because the constructor registers this function only with a
  // TavAnimationLuaDrawMemoryBitmap callback.
  auto* self = static_cast<TavAnimationLuaDrawMemoryBitmap*>(callback);
  if (TavAnimation* animation = animationParam(state, self->dialog)) {
    animation->DrawMemoryBitmap();
  }
  return 0;
}

// updateFrame(anime, {dx, dy}, {dw, dh}, alpha): both tables need two numbers.
int luaUpdateFrame(TavDialogLuaState* state, TavDialogLuaCallback* callback) {
  auto* self = static_cast<TavAnimationLuaUpdateFrame*>(callback);
  TavAnimation* animation = animationParam(state, self->dialog);
  int offset[2] = {0, 0};
  int grow[2] = {0, 0};
  // Both tables must yield two integers; a shorter table or no animation ignores the whole call.
  if (animation == nullptr || state->ReadIntArrayParam(2, offset, 2) < 2 ||
      state->ReadIntArrayParam(3, grow, 2) < 2) {
    return 0;
  }
  // Alpha defaults to 255 and is clamped before the conversion: 300 becomes 255, -5 becomes 0, and
  // 127.5 truncates to 127.
  const double alpha = state->IsNumberParam(4) ? state->ReadDoubleParam(4) : 255.0;
  animation->UpdateFrame(offset[0], offset[1], grow[0], grow[1],
                         static_cast<int>(std::clamp(alpha, 0.0, 255.0)));
  return 0;
}

}  // namespace

TavAnimation::TavAnimation(TavDialog* dialog, const char16_t* scriptTableName)
    : dialog_(dialog), tableName_(scriptTableName == nullptr ? u"" : scriptTableName) {
  TAV_DCHECK_UI_THREAD();
  // Without a dialog the geometry keeps its defaults and no script functions are registered;
  // Begin, Tick and End expect a dialog.
  if (dialog_ == nullptr) {
    return;
  }
  const TavRect r = dialog_->GetScreenRect();
  origin_ = {r.left, r.top};
  // The centre is the integer midpoint: left 100 and right 301 give x 200.
  centre_ = {(r.left + r.right) / 2, (r.top + r.bottom) / 2};
  size_ = {r.Width(), r.Height()};
  if (TavDialogLuaState* state = dialog_->GetLuaState()) {
    TavDialogLuaState::RegisterFunction(state, "drawMemoryBitmap", luaDrawMemoryBitmap,
                                        new TavAnimationLuaDrawMemoryBitmap(dialog_));
    TavDialogLuaState::RegisterFunction(state, "updateFrame", luaUpdateFrame,
                                        new TavAnimationLuaUpdateFrame(dialog_));
  }
}

TavAnimation::~TavAnimation() = default;

void TavAnimation::OnTavAnimationBegin() {}
void TavAnimation::OnTavAnimationTick(unsigned long) {}
void TavAnimation::OnTavAnimationEnd() {}

// The chunks carry the animation's handle as a 64-bit number: a 32-bit conversion would cut
// the address short.
void TavAnimation::Begin() {
  startTime_ = kes::tickSource::tickCount64();
  // A duration of 0 makes endTime_ equal startTime_, so the first Tick reports 100.
  endTime_ = startTime_ + durationMs_;
  progress_ = 0;
  OnTavAnimationBegin();
  if (TavDialogLuaState* state = dialog_->GetLuaState()) {
    state->EvalScriptFormat(u"%s.onStart( %I64d )", tableName_.GetString(),
                            TavDialogLuaState::HandleOf(this));
  }
}

unsigned long TavAnimation::Tick() {
  const uint64_t now = kes::tickSource::tickCount64();
  if (endTime_ <= startTime_ || now >= endTime_) {
    progress_ = 100;
  } else {
    const uint64_t elapsed = now > startTime_ ? now - startTime_ : 0;
    // Whole percent of the elapsed span: 150 ms into a 300 ms animation gives 150 * 100 / 300 =
    // 50; a clock reading before the start counts as 0 elapsed.
    progress_ = static_cast<unsigned long>(
        std::min<uint64_t>(elapsed * 100 / (endTime_ - startTime_), 100));
  }
  const unsigned long progress = progress_;
  OnTavAnimationTick(progress);
  if (TavDialogLuaState* state = dialog_->GetLuaState()) {
    state->EvalScriptFormat(u"%s.onTick( %I64d, %ld )", tableName_.GetString(),
                            TavDialogLuaState::HandleOf(this), static_cast<long>(progress));
  }
  return progress;
}

void TavAnimation::End() {
  OnTavAnimationEnd();
  if (TavDialogLuaState* state = dialog_->GetLuaState()) {
    state->EvalScriptFormat(u"%s.onComplete( %I64d )", tableName_.GetString(),
                            TavDialogLuaState::HandleOf(this));
  }
}

void TavAnimation::DrawMemoryBitmap() {
  // Replaces the snapshot with a rendering of the dialog as it is now; later frames scale and fade
  // this image.
  snapshot_ = dialog_->RenderPicture();
}

const QImage& TavAnimation::ComposeFrame(const TavSize& size, int alpha) {
  const qreal ratio = snapshot_.devicePixelRatio();
  // The buffer is sized in device pixels: 200 x 100 at a ratio of 2 needs 400 x 200.
  const QSize pixels(static_cast<int>(size.cx * ratio), static_cast<int>(size.cy * ratio));
  // Two buffers take turns (the window shows one while the next is drawn), each kept at the
  // largest frame so far: the frame is drawn into its top-left part, and the window shows
  // that part. A new buffer per frame cost more than the drawing.
  QImage& frame = frames_[nextFrame_];
  nextFrame_ = 1 - nextFrame_;
  if (frame.width() < pixels.width() || frame.height() < pixels.height()) {
    // expandedTo keeps the larger of each side, so a 400 x 100 buffer asked for 300 x 200 becomes
    // 400 x 200; a buffer never shrinks.
    frame = QImage(pixels.expandedTo(frame.size()), QImage::Format_ARGB32_Premultiplied);
    frame.setDevicePixelRatio(ratio);
  }
  QPainter painter(&frame);
  const QRectF area(0, 0, size.cx, size.cy);
  // Source mode makes the fill replace pixels, clearing what an earlier frame left in this buffer;
  // SourceOver then lets the opacity fade the snapshot.
  painter.setCompositionMode(QPainter::CompositionMode_Source);
  painter.fillRect(area, Qt::transparent);
  painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.setOpacity(alpha / 255.0);
  painter.drawImage(area, snapshot_);
  return frame;
}

void TavAnimation::UpdateFrame(int dx, int dy, int dw, int dh, int alpha) {
  // Nothing is shown until the script has called drawMemoryBitmap, nor while the dialog has no
  // window.
  if (snapshot_.isNull() || dialog_->WindowHandle() == nullptr) {
    return;
  }
  // Screen coordinates stay far from overflowing whatever the script computed.
  constexpr int kLimit = 4 * kMaxFrameSide;
  dx = std::clamp(dx, -kLimit, kLimit);
  dy = std::clamp(dy, -kLimit, kLimit);
  dw = std::clamp(dw, -kLimit, kLimit);
  dh = std::clamp(dh, -kLimit, kLimit);
  // A pure move keeps the recorded size and top-left corner; with alpha 255 or more the snapshot
  // itself is pushed without composing.
  if (dw == 0 && dh == 0) {
    const TavRect at{origin_.x + dx, origin_.y + dy, origin_.x + dx + size_.cx,
                     origin_.y + dy + size_.cy};
    dialog_->PushAnimationFrame(at, alpha >= 255 ? snapshot_ : ComposeFrame(size_, alpha));
    return;
  }
  const int64_t width = static_cast<int64_t>(size_.cx) + dw;
  const int64_t height = static_cast<int64_t>(size_.cy) + dh;
  // A side of zero or below, or above kMaxFrameSide, drops the frame: a 200 x 100 dialog with dw
  // and dh of -100 gives 100 x 0, so nothing is drawn.
  if (width <= 0 || height <= 0 || width > kMaxFrameSide || height > kMaxFrameSide) {
    return;
  }
  const TavSize frameSize{static_cast<int32_t>(width), static_cast<int32_t>(height)};
  // The scaled frame stays centred: centre x 200, dx 0 and width 100 give left 150.
  const int left = centre_.x + dx - frameSize.cx / 2;
  const int top = centre_.y + dy - frameSize.cy / 2;
  dialog_->PushAnimationFrame(TavRect{left, top, left + frameSize.cx, top + frameSize.cy},
                              ComposeFrame(frameSize, alpha));
}

}  // namespace tav
