/*
 * Millisecond clock for the task manager. It reads CLOCK_MONOTONIC unless a test switches to a
 * manual time, which it sets and advances by hand. Each switch or advance calls
 * internal::wakeAllThreads.
 */
#include "KesTickSource.h"

#include <atomic>
#include <ctime>

#include "KesTaskInternal.h"

namespace kes::tickSource {

namespace {

std::atomic<bool> manual{false};
std::atomic<uint64_t> manualNow{0};

uint64_t systemMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

}  // namespace

uint64_t tickCount64() {
  if (manual.load(std::memory_order_acquire)) {
    return manualNow.load(std::memory_order_acquire);
  }
  return systemMs();
}

// Keeps only the low 32 bits, so the value wraps every 2^32 ms, about 49.7 days.
uint32_t tickCount() {
  return static_cast<uint32_t>(tickCount64());
}

void useManualTicks(uint64_t startMs) {
  // The start time is stored before the flag, so a reader whose acquire load sees the flag set
  // also sees this start value.
  manualNow.store(startMs, std::memory_order_release);
  manual.store(true, std::memory_order_release);
  internal::wakeAllThreads();
}

void advanceTicks(uint64_t ms) {
  manualNow.fetch_add(ms, std::memory_order_acq_rel);
  internal::wakeAllThreads();
}

void useSystemTicks() {
  manual.store(false, std::memory_order_release);
  internal::wakeAllThreads();
}

bool isManual() {
  return manual.load(std::memory_order_acquire);
}

}  // namespace kes::tickSource
