/*
 * Exercises KesMessagePump on real pump threads. The descriptors exist only there, and the tick
 * timer arms and disarms with what is scheduled. A thread can also be driven by its own poll loop
 * that calls Drain and Tick. Quit items, PostQuit, quit handlers and StopOnMessagePumpThread end
 * the thread or silence it. Work is sent to a pump with runOn, which returns the lambda's result
 * from that thread.
 */
#include <future>

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/timerfd.h>

#include "KesMessagePump.h"
#include "KesTaskManager.h"
#include "KesTaskManagerTesting.h"
#include "KesTaskTestSupport.h"

namespace kes {
namespace {

using namespace kes::test;

class MessagePumpTest : public ::testing::Test {
 protected:
  void SetUp() override { KesTaskManager::GlobalInitManager(); }
};

TEST_F(MessagePumpTest, DescriptorsBelongToThePumpThreadOnly) {
  // The test's own thread is not a pump, so both calls return -1.
  EXPECT_EQ(KesMessagePump::WakeDescriptor(), -1);
  EXPECT_EQ(KesMessagePump::TickDescriptor(), -1);
  PumpThread pump(uniqueKey());
  EXPECT_GE(runOn(pump.key(), [] { return KesMessagePump::WakeDescriptor(); }), 0);
  EXPECT_GE(runOn(pump.key(), [] { return KesMessagePump::TickDescriptor(); }), 0);
  EXPECT_EQ(runOn(pump.key(), [] { return KesTaskManager::CurrentThreadKey(); }), pump.key());
}

TEST_F(MessagePumpTest, TickTimerIsDisarmedWhileNothingIsScheduled) {
  PumpThread pump(uniqueKey());
  auto armed = [&] {
    return runOn(pump.key(), [] {
      itimerspec spec;
      timerfd_gettime(KesMessagePump::TickDescriptor(), &spec);
      // timerfd_gettime reports a zero it_value exactly when the timer is disarmed.
      return spec.it_value.tv_sec != 0 || spec.it_value.tv_nsec != 0;
    });
  };
  EXPECT_FALSE(armed());
  KesTimer* timer = runOn(
      pump.key(), [] { return KesTaskManager::AddTimer(new KesFunctionalRunnable([] {}), 5000); });
  // A 5000 ms timer arms the tick descriptor at once, since ticks come at most 200 ms apart while
  // a timer exists.
  EXPECT_TRUE(armed());
  runOn(pump.key(), [&] { KesTaskManager::RemoveTimer(timer); });
  // The removed timer is deleted at the next tick; then nothing is scheduled.
  EXPECT_TRUE(waitUntil([&] { return !armed(); }, 2000));
}

TEST_F(MessagePumpTest, DrivenByTheEntryPointsWithoutTheRunLoop) {
  // A toolkit's own loop: it watches the descriptors and calls Drain and Tick itself.
  const int key = uniqueKey();
  std::atomic<int> ran{0};
  std::atomic<bool> ticked{false};
  std::promise<void> started;
  std::thread thread([&] {
    KesTaskManager::StartOnMessagePumpThread(key, "Toolkit");
    // The main thread queues only after this, once this thread has become the pump for key.
    started.set_value();
    KesTaskManager::AddTimer(new KesFunctionalRunnable([&] { ticked = true; }), 10);
    while (ran < 3 || !ticked) {
      pollfd fds[2] = {{KesMessagePump::WakeDescriptor(), POLLIN, 0},
                       {KesMessagePump::TickDescriptor(), POLLIN, 0}};
      // The 1000 ms timeout lets the loop check its exit condition even when nothing becomes
      // readable.
      poll(fds, 2, 1000);
      if (fds[0].revents != 0) {
        KesMessagePump::Drain();
      }
      if (fds[1].revents != 0) {
        KesMessagePump::Tick();
      }
    }
    KesTaskManager::StopOnMessagePumpThread();
  });
  started.get_future().wait();
  for (int i = 0; i < 3; ++i) {
    KesTaskManager::QueueRunnable(key, new KesFunctionalRunnable([&] { ++ran; }));
  }
  thread.join();
  KesTaskManager::StopTaskThread(key, kKesInfinite);
  EXPECT_EQ(ran, 3);
  EXPECT_TRUE(ticked);
}

TEST_F(MessagePumpTest, QuitItemEndsTheLoopAndNothingQueuedLaterRuns) {
  PumpThread pump(uniqueKey());
  Probe before, after;
  KesTaskManager::QueueRunnable(pump.key(), new ProbeRunnable(&before));
  testing::queueQuitItem(pump.key());
  pump.Join();
  EXPECT_EQ(pump.exitCode(), 0);
  EXPECT_EQ(before.runs, 1);
  KesTaskManager::QueueRunnable(pump.key(), new ProbeRunnable(&after));
  // Checked with no wait: the item queued after the quit is deleted without running.
  EXPECT_EQ(after.runs, 0);
  EXPECT_EQ(after.deletions, 1);
}

TEST_F(MessagePumpTest, PostQuitEndsTheLoopWithItsCode) {
  PumpThread pump(uniqueKey());
  KesTaskManager::QueueRunnable(pump.key(),
                                new KesFunctionalRunnable([] { KesMessagePump::PostQuit(7); }));
  pump.Join();
  EXPECT_EQ(pump.exitCode(), 7);
}

TEST_F(MessagePumpTest, QuitHandlerReplacesTheLoopsQuit) {
  PumpThread pump(uniqueKey());
  std::atomic<int> handled{-1};
  runOn(pump.key(), [&] {
    KesMessagePump::SetQuitHandler([&](int code) { handled = code; });
    // With a handler set, PostQuit calls it with 3 and does not end the loop, as the next runOn
    // shows; null then restores the default quit.
    KesMessagePump::PostQuit(3);
    KesMessagePump::SetQuitHandler(nullptr);
  });
  EXPECT_EQ(handled, 3);
  EXPECT_EQ(runOn(pump.key(), [] { return 1; }), 1);  // the loop still runs
}

TEST_F(MessagePumpTest, AfterStopOnMessagePumpThreadNothingRunsAndNothingTicks) {
  const int key = uniqueKey();
  Probe timerProbe, late;
  std::promise<void> stopped;
  std::promise<void> posted;
  std::thread thread([&] {
    KesTaskManager::StartOnMessagePumpThread(key, "Stopped");
    // A 0 ms timer is added and the pump is stopped before any tick, so the timer must never run.
    KesTaskManager::AddTimer(new ProbeRunnable(&timerProbe), 0);
    KesTaskManager::StopOnMessagePumpThread();
    stopped.set_value();
    posted.get_future().wait();
    // The toolkit's loop may still call the entry points; they do nothing any more.
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      KesMessagePump::Drain();
      KesMessagePump::Tick();
    }
  });
  stopped.get_future().wait();
  KesTaskManager::QueueRunnable(key, new ProbeRunnable(&late));
  posted.set_value();
  thread.join();
  EXPECT_EQ(late.runs, 0);
  // The item queued after the stop is deleted without running, even though Drain was called three
  // more times.
  EXPECT_EQ(late.deletions, 1);
  EXPECT_EQ(timerProbe.runs, 0);
  KesTaskManager::StopTaskThread(key, kKesInfinite);
}

}  // namespace
}  // namespace kes
