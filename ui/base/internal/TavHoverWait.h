// TavHoverWait: the 200 ms rest of the pointer after which a window reports a hover. Windows
// start it at every pointer move and stop it when the pointer leaves; the callback runs once
// per complete rest.
//
// The rest is measured on the process's tick source, so tests move it with a manual clock: a
// precise Qt timer wakes the check on time on the real clock, and a timer of the UI thread
// wakes it at the thread's ticks, which also follow a manual clock (the hover then comes at
// most one tick period after the rest is complete, never before). Outside a managed thread
// the Qt timer alone wakes the check.
//
// Owned by its window; UI thread only.

#pragma once

#include <QTimer>
#include <cstdint>
#include <functional>

#include "KesTimer.h"

namespace tav {

class TavHoverWait {
 public:
  static constexpr int kHoverTimeMs = 200;

  explicit TavHoverWait(std::function<void()> onHover);
  ~TavHoverWait();
  TavHoverWait(const TavHoverWait&) = delete;
  TavHoverWait& operator=(const TavHoverWait&) = delete;

  // A rest starts (again) now.
  void Start();
  void Stop();

 private:
  void Check();

  std::function<void()> onHover_;
  QTimer timer_;
  kes::KesTimer* tick_ = nullptr;
  uint64_t restSince_ = 0;
  bool pending_ = false;
};

}  // namespace tav
