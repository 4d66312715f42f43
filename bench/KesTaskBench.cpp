// Task manager benchmarks, each beside its baseline in the same run:
//   a task's AwaitYield + YieldTask round trip against a raw Boost.Context fiber switch pair
//   (goal: at most 25 times);
//   JumpThread ping-pong of a task between two worker threads against a bare mutex and
//   condition-variable ping-pong between two threads (goal: at most 1.5 times);
//   posting 1,000,000 runnables to a worker against pushing them into a std::deque under a
//   mutex from the same thread (the ratio is reported).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/context/fiber.hpp>

#include "KesBenchRatio.h"
#include "KesTaskManager.h"

namespace {

using namespace kes;

constexpr int kWorkerA = 2;
constexpr int kWorkerB = 3;
constexpr int kPingPongBatch = 1000;

template <class F>
void runOnThread(int key, F function) {
  std::promise<void> done;
  KesTaskManager::QueueRunnable(key, new KesFunctionalRunnable([&] {
                                  function();
                                  done.set_value();
                                }));
  done.get_future().wait();
}

// The benchmark runs on worker A, inside one runnable, so that it may start and yield tasks.
void BM_TaskYieldRoundTrip(benchmark::State& state) {
  runOnThread(kWorkerA, [&] {
    bool stop = false;
    KesTaskManager::RunTaskRunnable(new KesTaskFunctionalRunnable([&](KesTask& task) {
      while (!stop) {
        task.AwaitYield(u"Bench", u"RoundTrip", kKesInfinite);
      }
    }));
    for (auto _ : state) {
      KesTaskManager::YieldTask(u"Bench", u"RoundTrip");
    }
    stop = true;
    KesTaskManager::YieldTask(u"Bench", u"RoundTrip");
  });
}
BENCHMARK(BM_TaskYieldRoundTrip);

void BM_RawFiberSwitchPair(benchmark::State& state) {
  namespace ctx = boost::context;
  bool stop = false;
  ctx::fiber fiber([&stop](ctx::fiber&& caller) {
    while (!stop) {
      caller = std::move(caller).resume();
    }
    return std::move(caller);
  });
  for (auto _ : state) {
    fiber = std::move(fiber).resume();
  }
  stop = true;
  fiber = std::move(fiber).resume();
}
BENCHMARK(BM_RawFiberSwitchPair);

// One iteration: kPingPongBatch round trips A -> B -> A.
void BM_JumpThreadPingPong(benchmark::State& state) {
  for (auto _ : state) {
    std::promise<void> done;
    const auto start = std::chrono::steady_clock::now();
    KesTaskManager::QueueTaskRunnable(kWorkerA, new KesTaskFunctionalRunnable([&](KesTask& task) {
                                        for (int i = 0; i < kPingPongBatch; ++i) {
                                          task.JumpThread(kWorkerB);
                                          task.JumpThread(kWorkerA);
                                        }
                                        done.set_value();
                                      }));
    done.get_future().wait();
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}
BENCHMARK(BM_JumpThreadPingPong)->UseManualTime()->Unit(benchmark::kMicrosecond);

class MutexPingPong {
 public:
  MutexPingPong() : a_([this] { Loop(0); }), b_([this] { Loop(1); }) {}
  ~MutexPingPong() {
    {
      std::lock_guard<std::mutex> lock(lock_);
      stop_ = true;
    }
    changed_.notify_all();
    a_.join();
    b_.join();
  }

  // kPingPongBatch round trips between the two threads.
  void Batch() {
    std::unique_lock<std::mutex> lock(lock_);
    left_ = 2 * kPingPongBatch;
    turn_ = 0;
    changed_.notify_all();
    finished_.wait(lock, [this] { return left_ == 0; });
  }

 private:
  void Loop(int me) {
    std::unique_lock<std::mutex> lock(lock_);
    for (;;) {
      changed_.wait(lock, [&] { return stop_ || (left_ > 0 && turn_ == me); });
      if (stop_) {
        return;
      }
      turn_ = 1 - me;
      if (--left_ == 0) {
        finished_.notify_one();
      }
      changed_.notify_all();
    }
  }

  std::mutex lock_;
  std::condition_variable changed_;
  std::condition_variable finished_;
  int turn_ = 0;
  int left_ = 0;
  bool stop_ = false;
  std::thread a_;
  std::thread b_;
};

void BM_MutexConditionPingPong(benchmark::State& state) {
  MutexPingPong pingPong;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    pingPong.Batch();
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}
BENCHMARK(BM_MutexConditionPingPong)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_PostRunnables(benchmark::State& state) {
  for (auto _ : state) {
    KesTaskManager::QueueRunnable(kWorkerA, new KesFunctionalRunnable([] {}));
  }
  // Outside the timed loop: let the worker catch up.
  runOnThread(kWorkerA, [] {});
}
BENCHMARK(BM_PostRunnables)->Iterations(1000000);

void BM_DequeUnderMutex(benchmark::State& state) {
  std::mutex lock;
  std::deque<KesRunnable*> queue;
  for (auto _ : state) {
    KesRunnable* runnable = new KesFunctionalRunnable([] {});
    std::lock_guard<std::mutex> guard(lock);
    queue.push_back(runnable);
  }
  for (KesRunnable* runnable : queue) {
    delete runnable;
  }
}
BENCHMARK(BM_DequeUnderMutex)->Iterations(1000000);

}  // namespace

int main(int argc, char** argv) {
  KesTaskManager::GlobalInitManager();
  KesTaskManager::StartTaskThread(kWorkerA, "KesIO");
  KesTaskManager::StartTaskThread(kWorkerB, "KesHeavy");
  benchmark::Initialize(&argc, argv);
  kes::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("AwaitYield+YieldTask / raw fiber switch pair", "BM_TaskYieldRoundTrip",
                      "BM_RawFiberSwitchPair", 25.0);
  reporter.PrintRatio("JumpThread ping-pong / mutex+condvar ping-pong",
                      "BM_JumpThreadPingPong/manual_time", "BM_MutexConditionPingPong/manual_time",
                      1.5);
  reporter.PrintRatio("QueueRunnable / deque push under mutex",
                      "BM_PostRunnables/iterations:1000000",
                      "BM_DequeUnderMutex/iterations:1000000", 0);
  benchmark::Shutdown();
  KesTaskManager::StopTaskThread(kWorkerB, kKesInfinite);
  KesTaskManager::StopTaskThread(kWorkerA, kKesInfinite);
  return 0;
}
