// The one clock behind every wait, sleep, timer and time-out of the managed threads.
//
// tickCount() is the system's millisecond tick counter (CLOCK_MONOTONIC in milliseconds,
// truncated to 32 bits, so it wraps after about 49.7 days as callers of a 32-bit tick count
// expect); tickCount64() is the same counter without truncation, which the task manager
// uses internally so that no deadline ever suffers from the wrap-around.
//
// Tests replace the clock: after useManualTicks() time stands still and moves only with
// advanceTicks(), and every managed thread re-examines its deadlines after each advance
// instead of sleeping until a real deadline. useSystemTicks() goes back to the real clock.
//
//   kes::tickSource::useManualTicks(1000);
//   ... add a timer with interval 500 ...
//   kes::tickSource::advanceTicks(501);   // the timer's thread wakes and ticks
//
// Thread: any. The manual clock is process-wide.

#pragma once

#include <cstdint>

#include "KesExport.h"

namespace kes::tickSource {

KES_EXPORT uint32_t tickCount();
KES_EXPORT uint64_t tickCount64();

KES_EXPORT void useManualTicks(uint64_t startMs);
KES_EXPORT void advanceTicks(uint64_t ms);
KES_EXPORT void useSystemTicks();
KES_EXPORT bool isManual();

}  // namespace kes::tickSource
