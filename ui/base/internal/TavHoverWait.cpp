#include "TavHoverWait.h"

#include "KesRunnable.h"
#include "KesTaskManager.h"
#include "KesTickSource.h"

namespace tav {

TavHoverWait::TavHoverWait(std::function<void()> onHover) : onHover_(std::move(onHover)) {
  timer_.setSingleShot(true);
  timer_.setTimerType(Qt::PreciseTimer);
  QObject::connect(&timer_, &QTimer::timeout, [this] { Check(); });
}

TavHoverWait::~TavHoverWait() {
  Stop();
}

void TavHoverWait::Start() {
  restSince_ = kes::tickSource::tickCount64();
  pending_ = true;
  timer_.start(kHoverTimeMs);
  // The thread's timer stays while the pointer keeps moving: it checks at every tick.
  if (tick_ == nullptr && kes::KesTaskManager::CurrentThreadKey() != kes::kKesThreadKeyNone) {
    tick_ = kes::KesTaskManager::AddTimer(new kes::KesFunctionalRunnable([this] { Check(); }),
                                          kHoverTimeMs);
  }
}

void TavHoverWait::Stop() {
  pending_ = false;
  timer_.stop();
  if (tick_ != nullptr) {
    kes::KesTaskManager::RemoveTimer(tick_);
    tick_ = nullptr;
  }
}

void TavHoverWait::Check() {
  if (!pending_) {
    return;
  }
  const uint64_t now = kes::tickSource::tickCount64();
  if (now < restSince_) {  // the clock was switched: the rest starts again
    restSince_ = now;
  }
  const uint64_t rested = now - restSince_;
  if (rested < static_cast<uint64_t>(kHoverTimeMs)) {
    timer_.start(kHoverTimeMs - static_cast<int>(rested));
    return;
  }
  Stop();
  // The callback may delete the window and with it this object: it runs from a copy, and
  // nothing is touched after it.
  const std::function<void()> callback = onHover_;
  callback();
}

}  // namespace tav
