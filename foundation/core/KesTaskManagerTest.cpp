/*
 * Tests KesTaskManager's observable behaviour: thread keys, queue order and ownership of
 * runnables, quit and stop handling, timers on both thread kinds, timers on a manually driven
 * clock, and how often idle threads wake. Most tests post closures to a managed thread with runOn
 * and wait with settle or waitUntil. Runs and deletions of runnables are counted through a Probe.
 * The timer tests run once on a worker and once on a message-pump thread, and use each kind's tick
 * period as their timing slack. Thread and context-switch counts are read from Linux's /proc.
 */
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <dirent.h>
#include <gtest/gtest.h>

#include "KesTaskManager.h"
#include "KesTaskManagerTesting.h"
#include "KesTaskTestSupport.h"
#include "KesTickSource.h"

namespace kes {
namespace {

using namespace kes::test;

class TaskManagerTest : public ::testing::Test {
 protected:
  // GlobalInitManager is idempotent, so calling it before every test is harmless and ensures the
  // process-wide state exists whichever test runs first.
  void SetUp() override { KesTaskManager::GlobalInitManager(); }
};

// Counts this process's threads by listing /proc/self/task, skipping the "." and ".." entries;
// returns 0 when the directory cannot be opened.
int threadCount() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') {
        ++count;
      }
    }
    closedir(dir);
  }
  return count;
}

TEST_F(TaskManagerTest, CurrentThreadKeyIsZeroOffManagedThreads) {
  EXPECT_EQ(KesTaskManager::CurrentThreadKey(), 0);
  int other = -1;
  // A plain std::thread that never registered must also report key 0, like the test's own thread.
  std::thread([&] { other = KesTaskManager::CurrentThreadKey(); }).join();
  EXPECT_EQ(other, 0);
}

TEST_F(TaskManagerTest, WorkerKnowsItsKey) {
  Worker worker;
  EXPECT_EQ(runOn(worker.key(), [] { return KesTaskManager::CurrentThreadKey(); }), worker.key());
}

TEST_F(TaskManagerTest, StartingAKeyTwiceStartsOneThread) {
  const int before = threadCount();
  const int key = uniqueKey();
  KesTaskManager::StartTaskThread(key, "Once");
  const uint32_t first = runOn(key, [] { return gettidNow(); });
  // The second start for a registered key must be ignored: both closures run on the same thread
  // id, and the process gains exactly one thread.
  KesTaskManager::StartTaskThread(key, "Twice");
  const uint32_t second = runOn(key, [] { return gettidNow(); });
  EXPECT_EQ(first, second);
  EXPECT_EQ(threadCount(), before + 1);
  KesTaskManager::StopTaskThread(key, kKesInfinite);
}

TEST_F(TaskManagerTest, DynamicKeysStartAt20002) {
  // A fresh process: the counter is process-wide.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Runs in a child process so that the process-wide dynamic key counter starts fresh; the
  // threadsafe style re-executes the test binary rather than forking the multithreaded parent.
  // std::_Exit skips destructors while the dynamic threads still run, and exit code 0 means all
  // three checks held.
  EXPECT_EXIT(
      {
        KesTaskManager::GlobalInitManager();
        const int first = KesTaskManager::StartDynamicTaskThread("Dyn");
        const int second = KesTaskManager::StartDynamicTaskThread("Dyn");
        const bool running =
            runOn(second, [] { return KesTaskManager::CurrentThreadKey(); }) == second;
        std::_Exit(first == 20002 && second == 20003 && running ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(TaskManagerTest, RunnablesFromSeveralThreadsRunInQueueOrderOneAtATime) {
  Worker worker;
  constexpr int kPosters = 4;
  constexpr int kEach = 5000;
  std::mutex entryLock;  // makes the order of entry into the queue observable
  int nextSequence = 0;
  std::vector<int> seen;
  seen.reserve(kPosters * kEach);
  std::atomic<int> inFlight{0};
  std::atomic<bool> overlapped{false};
  Probe probe;
  std::vector<std::thread> posters;
  // Four posters queue 5000 items each; holding entryLock while taking a sequence number and
  // queuing makes sequence order equal queue-entry order, so the worker must record 0, 1, ...,
  // 19999 in turn.
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        std::lock_guard<std::mutex> lock(entryLock);
        const int sequence = nextSequence++;
        KesTaskManager::QueueRunnable(worker.key(), new ProbeRunnable(&probe, [&, sequence] {
                                        // fetch_add returns the previous count, so a non-zero
                                        // value means another runnable was still inside its body;
                                        // seen is written only on the worker, so it needs no lock.
                                        if (inFlight.fetch_add(1) != 0) {
                                          overlapped = true;
                                        }
                                        seen.push_back(sequence);
                                        inFlight.fetch_sub(1);
                                      }));
      }
    });
  }
  for (auto& poster : posters) {
    poster.join();
  }
  // All 20000 items are queued once the posters are joined; settle lets the worker drain them
  // before the checks.
  settle(worker.key());
  ASSERT_EQ(seen.size(), static_cast<size_t>(kPosters * kEach));
  for (size_t i = 0; i < seen.size(); ++i) {
    ASSERT_EQ(seen[i], static_cast<int>(i));
  }
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(probe.runs, kPosters * kEach);
  EXPECT_EQ(probe.deletions, kPosters * kEach);
}

TEST_F(TaskManagerTest, RunnableIsDeletedRightAfterItRan) {
  Worker worker;
  Probe probe;
  std::atomic<int> deletionsSeenByNext{-1};
  KesTaskManager::QueueRunnable(worker.key(), new ProbeRunnable(&probe));
  // This item reads the first one's deletion count; a value of 1 shows the first runnable was
  // deleted before the next item started.
  KesTaskManager::QueueRunnable(worker.key(), new KesFunctionalRunnable([&] {
                                  deletionsSeenByNext = probe.deletions.load();
                                }));
  settle(worker.key());
  EXPECT_EQ(deletionsSeenByNext, 1);
}

TEST_F(TaskManagerTest, QuitItemDropsTheRestOfTheBatch) {
  const int key = uniqueKey();
  KesTaskManager::StartTaskThread(key, "Quit");
  Gate gate;
  Probe before, after, late;
  // The gate holds the thread inside this item, so before, the quit item and after pile up behind
  // it as one batch.
  KesTaskManager::QueueRunnable(key, new KesFunctionalRunnable([&] { gate.Wait(); }));
  gate.WaitEntered();
  // One batch: before, quit, after.
  KesTaskManager::QueueRunnable(key, new ProbeRunnable(&before));
  testing::queueQuitItem(key);
  KesTaskManager::QueueRunnable(key, new ProbeRunnable(&after));
  gate.Open();
  // Waiting for after's deletion, not a fixed time, ensures the quit has been handled before late
  // is posted; late must still be deleted unrun once StopTaskThread unregisters the key.
  EXPECT_TRUE(waitUntil([&] { return after.deletions == 1; }));
  KesTaskManager::QueueRunnable(key, new ProbeRunnable(&late));
  KesTaskManager::StopTaskThread(key, kKesInfinite);
  EXPECT_EQ(before.runs, 1);
  EXPECT_EQ(after.runs, 0);
  EXPECT_EQ(late.runs, 0);
  EXPECT_EQ(late.deletions, 1);
}

TEST_F(TaskManagerTest, StopWaitsForTheQuitItemAfterQueuedWork) {
  const int key = uniqueKey();
  KesTaskManager::StartTaskThread(key, "Stop");
  Probe probe;
  for (int i = 0; i < 100; ++i) {
    KesTaskManager::QueueRunnable(key, new ProbeRunnable(&probe));
  }
  // StopTaskThread's quit item lands behind the 100 items, so all of them run and the thread ends
  // on its own, which gives true.
  EXPECT_TRUE(KesTaskManager::StopTaskThread(key, kKesInfinite));
  EXPECT_EQ(probe.runs, 100);
  Probe late;
  KesTaskManager::QueueRunnable(key, new ProbeRunnable(&late));
  // Checked at once with no waiting: a post to the now unregistered key is deleted inside
  // QueueRunnable.
  EXPECT_EQ(late.runs, 0);
  EXPECT_EQ(late.deletions, 1);
}

TEST_F(TaskManagerTest, StopWithTimeoutZeroOnABusyThreadTerminatesItAtOnce) {
  const int key = uniqueKey();
  KesTaskManager::StartTaskThread(key, "Busy");
  // The closure holds the gate by shared_ptr, so the gate stays alive while the detached thread
  // still uses it.
  auto gate = std::make_shared<Gate>();
  auto behind = std::make_shared<Probe>();
  KesTaskManager::QueueRunnable(key, new KesFunctionalRunnable([gate] { gate->Wait(); }));
  gate->WaitEntered();
  KesTaskManager::QueueRunnable(key, new ProbeRunnable(behind.get()));
  const uint64_t start = nowMs();
  // The thread is blocked on the gate and cannot reach its quit item, so a time-out of 0 must
  // terminate it and return false within 100 ms.
  EXPECT_FALSE(KesTaskManager::StopTaskThread(key, 0));
  EXPECT_LT(nowMs() - start, 100u);
  gate->Open();
  // The thread ends after its current item without running anything else.
  EXPECT_TRUE(waitUntil([&] { return behind->deletions == 1; }));
  EXPECT_EQ(behind->runs, 0);
}

TEST_F(TaskManagerTest, PostingToAnUnregisteredKeyDeletesWithoutRunning) {
  Probe probe;
  KesTaskManager::QueueRunnable(987654, new ProbeRunnable(&probe));
  EXPECT_EQ(probe.runs, 0);
  EXPECT_EQ(probe.deletions, 1);
  // An unregistered key gives true, since false is kept for a thread that had to be terminated.
  EXPECT_TRUE(KesTaskManager::StopTaskThread(987654, 0));  // nothing to stop
}

TEST_F(TaskManagerTest, TimerCallsOutsideAManagedThreadAreRefused) {
  Probe probe;
  // Off a managed thread AddTimer returns null but still takes the runnable and deletes it;
  // RemoveTimer(nullptr) must simply do nothing.
  EXPECT_EQ(KesTaskManager::AddTimer(new ProbeRunnable(&probe), 10), nullptr);
  EXPECT_EQ(probe.deletions, 1);
  KesTaskManager::RemoveTimer(nullptr);
}

// ---- timers, on both thread kinds

enum class Kind { kWorker, kPump };

// Each test runs once on a Worker and once on a PumpThread; period_ is that kind's tick spacing
// (100 ms and 200 ms), used as timing slack.
class ThreadKindTest : public TaskManagerTest, public ::testing::WithParamInterface<Kind> {
 protected:
  void SetUp() override {
    TaskManagerTest::SetUp();
    if (GetParam() == Kind::kWorker) {
      worker_ = std::make_unique<Worker>();
      key_ = worker_->key();
      period_ = 100;
    } else {
      pump_ = std::make_unique<PumpThread>(uniqueKey());
      key_ = pump_->key();
      period_ = 200;
    }
  }
  void TearDown() override {
    worker_.reset();
    pump_.reset();
  }

  int key_ = 0;
  uint64_t period_ = 0;
  std::unique_ptr<Worker> worker_;
  std::unique_ptr<PumpThread> pump_;
};

INSTANTIATE_TEST_SUITE_P(Kinds,
                         ThreadKindTest,
                         ::testing::Values(Kind::kWorker, Kind::kPump),
                         [](const auto& info) {
                           // Names the instances Worker and MessagePump instead of numeric
                           // indices.
                           return info.param == Kind::kWorker ? "Worker" : "MessagePump";
                         });

// A 1000 ms timer must first fire between 1000 ms and one tick period plus 30 ms after it is
// added, and the gap to the second firing has the same bounds; on a worker that is 1000 to 1130
// ms. fired is locked because the timer thread writes it while this thread polls.
TEST_P(ThreadKindTest, TimerFiresAfterItsIntervalWithinOneTickAndThenPeriodically) {
  std::mutex lock;
  std::vector<uint64_t> fired;
  const uint64_t start = nowMs();
  KesTimer* timer = runOn(key_, [&] {
    return KesTaskManager::AddTimer(new KesFunctionalRunnable([&] {
                                      std::lock_guard<std::mutex> guard(lock);
                                      fired.push_back(nowMs() - start);
                                    }),
                                    1000);
  });
  ASSERT_NE(timer, nullptr);
  ASSERT_TRUE(waitUntil(
      [&] {
        std::lock_guard<std::mutex> guard(lock);
        return fired.size() >= 2;
      },
      4000));
  // Removed on its own thread, because RemoveTimer from any other thread is ignored.
  runOn(key_, [&] { KesTaskManager::RemoveTimer(timer); });
  std::lock_guard<std::mutex> guard(lock);
  EXPECT_GE(fired[0], 1000u);
  EXPECT_LE(fired[0], 1000u + period_ + 30);
  EXPECT_GE(fired[1] - fired[0], 1000u);
  EXPECT_LE(fired[1] - fired[0], 1000u + period_ + 30);
}

TEST_P(ThreadKindTest, TimerRemovedFromItsOwnRunnableNeverFiresAgainAndIsDeleted) {
  Probe probe;
  KesTimer* timer = nullptr;
  // The timer fires only at a later tick of this same thread, so timer is already assigned when
  // the runnable reads it to remove itself.
  runOn(key_, [&] {
    timer = KesTaskManager::AddTimer(
        new ProbeRunnable(&probe, [&] { KesTaskManager::RemoveTimer(timer); }), 10);
  });
  ASSERT_TRUE(waitUntil([&] { return probe.deletions == 1; }, 3000));
  // Three more tick periods without a second run show that removal inside the runnable also
  // cancels later firings.
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * period_));
  EXPECT_EQ(probe.runs, 1);
}

TEST_P(ThreadKindTest, RemoveTimerOfAnotherThreadHasNoEffect) {
  Worker other;
  Probe probe;
  KesTimer* timer =
      runOn(key_, [&] { return KesTaskManager::AddTimer(new ProbeRunnable(&probe), 10); });
  // Removal from another managed thread is ignored: the timer must keep firing, and its runnable
  // is deleted only after removal on the owning thread.
  runOn(other.key(), [&] { KesTaskManager::RemoveTimer(timer); });
  EXPECT_TRUE(waitUntil([&] { return probe.runs >= 2; }, 3000));
  runOn(key_, [&] { KesTaskManager::RemoveTimer(timer); });
  EXPECT_TRUE(waitUntil([&] { return probe.deletions == 1; }, 3000));
}

TEST_P(ThreadKindTest, ShortIntervalsAreRoundedUpToTheTick) {
  std::atomic<int> fires{0};
  KesTimer* timer = runOn(key_, [&] {
    // An interval of 0 fires at most once per tick; over ten periods, 5 to 11 firings leave room
    // for scheduling delays and partial periods at either end.
    return KesTaskManager::AddTimer(new KesFunctionalRunnable([&] { ++fires; }), 0);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(10 * period_));
  runOn(key_, [&] { KesTaskManager::RemoveTimer(timer); });
  EXPECT_GE(fires, 5);
  EXPECT_LE(fires, 11);
}

// ---- timers on the test clock

class ManualClockTest : public TaskManagerTest {
 protected:
  static constexpr uint64_t kStart = 0xFFFFF000u;  // the 32-bit tick count wraps on the way

  // The manual clock is installed before the worker exists and restored only after the worker is
  // destroyed, so the worker only ever runs on the manual clock.
  void SetUp() override {
    TaskManagerTest::SetUp();
    tickSource::useManualTicks(kStart);
    worker_ = std::make_unique<Worker>();
  }
  void TearDown() override {
    worker_.reset();
    tickSource::useSystemTicks();
  }

  // Moves the clock and lets the worker tick.
  void Advance(uint64_t ms) {
    tickSource::advanceTicks(ms);
    settle(worker_->key());
  }

  std::unique_ptr<Worker> worker_;
};

// Added at kStart, the timer is due 5000 ms later, which is past the 32-bit wrap (0xFFFFF000 +
// 5000 wraps to 904). Now equal to the deadline does not fire; +5001 does. The second firing must
// come at +10002 and not at +10000.
TEST_F(ManualClockTest, TimerFiresOnlyAfterItsIntervalAcrossTheWrapAround) {
  std::atomic<int> fires{0};
  runOn(worker_->key(),
        [&] { KesTaskManager::AddTimer(new KesFunctionalRunnable([&] { ++fires; }), 5000); });
  Advance(4999);
  EXPECT_EQ(fires, 0);
  Advance(1);
  EXPECT_EQ(fires, 0);  // due, but only a deadline below now fires
  Advance(1);
  EXPECT_EQ(fires, 1);
  EXPECT_LT(tickSource::tickCount(), 0x1000u);  // wrapped
  Advance(4999);
  EXPECT_EQ(fires, 1);
  Advance(2);
  EXPECT_EQ(fires, 2);
}

// A timer checked 10000 ms late fires once, not a hundred times to catch up.
TEST_F(ManualClockTest, LateTimerFiresOnceInOneTick) {
  std::atomic<int> fires{0};
  runOn(worker_->key(),
        [&] { KesTaskManager::AddTimer(new KesFunctionalRunnable([&] { ++fires; }), 100); });
  Advance(10000);
  EXPECT_EQ(fires, 1);
  Advance(100);
  EXPECT_EQ(fires, 1);  // next due is 100 ms after the late firing
  Advance(1);
  EXPECT_EQ(fires, 2);
}

// The clock advances 1000 ms in 10 ms steps, and a 0 ms timer must fire only 9 or 10 times, about
// once per 100 ms worker tick, not once per step.
TEST_F(ManualClockTest, TicksAreAtLeastOneTickPeriodApart) {
  std::atomic<int> fires{0};
  runOn(worker_->key(),
        [&] { KesTaskManager::AddTimer(new KesFunctionalRunnable([&] { ++fires; }), 0); });
  for (int i = 0; i < 100; ++i) {
    Advance(10);
  }
  EXPECT_GE(fires, 9);
  EXPECT_LE(fires, 10);
}

// ---- idle threads

uint64_t voluntarySwitches(uint32_t tid) {
  // Reads one thread's voluntary context-switch count from /proc; each count is one time the
  // thread blocked, and 0 is returned when the line is missing.
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
      // 24 is the length of the "voluntary_ctxt_switches:" prefix; stoull skips the spaces after
      // it.
      return std::stoull(line.substr(24));
    }
  }
  return 0;
}

TEST_F(TaskManagerTest, IdleWorkerSleepsUntilSomethingIsPosted) {
  Worker worker;
  const uint32_t tid = runOn(worker.key(), [] { return gettidNow(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const uint64_t before = voluntarySwitches(tid);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  // An idle worker should block once for the whole second, where ticking every 100 ms would give
  // about ten switches.
  EXPECT_LE(voluntarySwitches(tid) - before, 1u);
}

// A worker whose only timer is far off sleeps until it is due (the push keep-alive must not
// cost a wake-up every tick period); a near timer still fires at its ticks.
TEST_F(TaskManagerTest, WorkerWithATimerSleepsUntilItIsDue) {
  Worker worker;
  const uint32_t tid = runOn(worker.key(), [] { return gettidNow(); });
  KesTimer* far = runOn(worker.key(), [] {
    return KesTaskManager::AddTimer(new KesFunctionalRunnable([] {}), 60000);
  });
  const uint64_t before = voluntarySwitches(tid);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  // With only a 60 s timer, the worker may block at most twice in a second instead of waking at
  // every tick.
  EXPECT_LE(voluntarySwitches(tid) - before, 2u);

  std::atomic<int> fired{0};
  const auto start = std::chrono::steady_clock::now();
  KesTimer* near = runOn(worker.key(), [&] {
    return KesTaskManager::AddTimer(new KesFunctionalRunnable([&] { ++fired; }), 250);
  });
  while (fired.load() < 3 && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The near 250 ms timer must still fire three times, no sooner than 750 ms after it was added.
  EXPECT_EQ(fired.load(), 3);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(750));
  // Both timers are removed on the worker, since removal elsewhere is ignored and the near
  // runnable refers to the local fired.
  runOn(worker.key(), [&] {
    KesTaskManager::RemoveTimer(far);
    KesTaskManager::RemoveTimer(near);
  });
}

}  // namespace
}  // namespace kes
