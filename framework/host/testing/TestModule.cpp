// A module for the framework host's tests. Its exit answers come from TEST_MODULE_EXIT:
//   0 done at once; 1 never done; 2 done at the second countdown call.
// Every exit callback prints one line "exit <module> ..." with the time since the start of
// the manual clock, so the probe's caller sees the order and timing.

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "KesComponentEntry.h"
#include "KesTaskManager.h"
#include "KesTickSource.h"
#include "TestModuleApi.h"

#ifndef TEST_MODULE_NAME
#error "TEST_MODULE_NAME names the module"
#endif
#ifndef TEST_MODULE_EXIT
#define TEST_MODULE_EXIT 0
#endif

namespace {

using namespace kes;

std::atomic<int> entryCalls{0};
std::atomic<int> loadedCalls{0};
std::atomic<int> loadedOnKey{-1};

long long sinceStart() {
  const char* start = std::getenv("QUILLON_PROBE_CLOCK_START");
  return static_cast<long long>(tickSource::tickCount64()) - (start ? std::atoll(start) : 0);
}

class TestPublisher : public KesPublisherV3 {
 public:
  void OnDispatchEvent(KesEventListenerObjectV3*, KesObject*) override {}
  void OnExecute(KesTask*, const KesCommandObjectV3* command, KesRunnable* result) override {
    if (command->CommandId() == test::QueryModuleStats::kId && result != nullptr) {
      auto& stats = static_cast<KesCommandResultV3<test::ModuleStats>*>(result)->data;
      stats.entryCalls = entryCalls;
      stats.loadedCalls = loadedCalls;
      stats.loadedOnKey = loadedOnKey;
    }
  }
};

class TestEntry : public KesComponentEntry {
 public:
  KesPublisherV3* GetPublisher() override { return &publisher_; }
  void OnLoaded() override {
    ++loadedCalls;
    loadedOnKey = KesTaskManager::CurrentThreadKey();
  }
  void OnAppExit(int* allWorkDone) override {
    *allWorkDone = TEST_MODULE_EXIT == 0 ? 1 : 0;
    std::printf("exit %s appexit answer=%d tick=%lld\n", TEST_MODULE_NAME, *allWorkDone,
                sinceStart());
    std::fflush(stdout);
  }
  void OnAppExitCountDown(int remainMs, int* allWorkDone) override {
    ++countdowns_;
    *allWorkDone = TEST_MODULE_EXIT == 2 && countdowns_ == 2 ? 1 : 0;
    std::printf("exit %s countdown remain=%d answer=%d tick=%lld\n", TEST_MODULE_NAME, remainMs,
                *allWorkDone, sinceStart());
    std::fflush(stdout);
  }

 private:
  TestPublisher publisher_;
  int countdowns_ = 0;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) kes::KesComponentEntry* KesEntry() {
  ++entryCalls;
  static TestEntry entry;
  return &entry;
}
