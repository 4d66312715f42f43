// The manual clock of the toolkit's tests: the tick source stands still and moves only when
// the test advances it; the UI thread sees each advance at its next round of events. Back to
// the system clock when it goes out of scope.
//
//   ManualClock clock;
//   clock.Advance(200);   // timers and hover waits of the UI thread due by then run
//
// Test thread (the UI thread) only.

#pragma once

#include <QCoreApplication>
#include <algorithm>
#include <cstdint>

#include "KesTickSource.h"

namespace tav::testing {

class ManualClock {
 public:
  ManualClock() {
    // Well past every earlier tick of the UI thread, the manual ones of earlier tests too.
    static uint64_t start = 0;
    start = std::max(start, kes::tickSource::tickCount64()) + 10000;
    kes::tickSource::useManualTicks(start);
  }
  ~ManualClock() { kes::tickSource::useSystemTicks(); }
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  void Advance(uint64_t ms) {
    kes::tickSource::advanceTicks(ms);
    for (int i = 0; i < 10; ++i) {
      QCoreApplication::processEvents();
    }
  }
};

}  // namespace tav::testing
