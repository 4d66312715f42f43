// Helpers shared by the task manager's tests.

#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <sys/syscall.h>
#include <unistd.h>

#include "KesMessagePump.h"
#include "KesTaskManager.h"
#include "KesTaskRunnable.h"

namespace kes::test {

inline uint64_t nowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

inline bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Runs |function| on managed thread |key| and waits for it.
template <class F>
auto runOn(int key, F function) -> decltype(function()) {
  using Result = decltype(function());
  auto promise = std::make_shared<std::promise<Result>>();
  auto future = promise->get_future();
  KesTaskManager::QueueRunnable(key, new KesFunctionalRunnable([promise, function]() mutable {
                                  if constexpr (std::is_void_v<Result>) {
                                    function();
                                    promise->set_value();
                                  } else {
                                    promise->set_value(function());
                                  }
                                }));
  return future.get();
}

// Starts |body| as a task on thread |key|; the future carries its result.
template <class R>
std::future<R> startTask(int key, std::function<R(KesTask&)> body) {
  auto promise = std::make_shared<std::promise<R>>();
  std::future<R> future = promise->get_future();
  KesTaskManager::QueueTaskRunnable(
      key, new KesTaskFunctionalRunnable([promise, body = std::move(body)](KesTask& task) {
        if constexpr (std::is_void_v<R>) {
          body(task);
          promise->set_value();
        } else {
          promise->set_value(body(task));
        }
      }));
  return future;
}

// The same for the common case of an int result, without naming the type.
inline std::future<int> startTask(int key, std::function<int(KesTask&)> body) {
  return startTask<int>(key, std::move(body));
}

// Returns once everything thread |key| was doing when called (a drain and its tick) is over.
inline void settle(int key) {
  runOn(key, [] {});
  runOn(key, [] {});
}

// A fresh key per use, so that tests may share one process.
inline int uniqueKey() {
  static std::atomic<int> next{1000};
  return next.fetch_add(1);
}

inline uint32_t gettidNow() {
  return static_cast<uint32_t>(syscall(SYS_gettid));
}

// A thread of the message-pump kind running KesMessagePump::Run() until it is stopped.
class PumpThread {
 public:
  explicit PumpThread(int key) : key_(key) {
    std::promise<void> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, &ready] {
      KesTaskManager::StartOnMessagePumpThread(key_, "TestPump");
      ready.set_value();
      exitCode_ = KesMessagePump::Run();
      KesTaskManager::StopOnMessagePumpThread();
    });
    started.wait();
  }

  ~PumpThread() { Stop(); }

  void Stop() {
    if (thread_.joinable()) {
      KesTaskManager::QueueRunnable(key_,
                                    new KesFunctionalRunnable([] { KesMessagePump::PostQuit(0); }));
      thread_.join();
      KesTaskManager::StopTaskThread(key_, kKesInfinite);
    }
  }

  // Waits for the loop to end by itself.
  void Join() {
    if (thread_.joinable()) {
      thread_.join();
      KesTaskManager::StopTaskThread(key_, kKesInfinite);
    }
  }

  int key() const { return key_; }
  int exitCode() const { return exitCode_; }

 private:
  int key_;
  int exitCode_ = -1;
  std::thread thread_;
};

// A worker thread for the length of a test.
class Worker {
 public:
  Worker() : key_(uniqueKey()) { KesTaskManager::StartTaskThread(key_, "TestWorker"); }
  ~Worker() { KesTaskManager::StopTaskThread(key_, kKesInfinite); }
  int key() const { return key_; }

 private:
  int key_;
};

// Blocks a thread until released.
class Gate {
 public:
  void Wait() {
    std::unique_lock<std::mutex> lock(lock_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  void WaitEntered() {
    std::unique_lock<std::mutex> lock(lock_);
    changed_.wait(lock, [this] { return entered_; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(lock_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool open_ = false;
};

// A runnable that records whether it ran and whether it was deleted.
struct Probe {
  std::atomic<int> runs{0};
  std::atomic<int> deletions{0};
};

class ProbeRunnable : public KesRunnable {
 public:
  explicit ProbeRunnable(Probe* probe, std::function<void()> also = nullptr)
      : probe_(probe), also_(std::move(also)) {}
  ~ProbeRunnable() override { probe_->deletions.fetch_add(1); }
  void OnRunning() override {
    probe_->runs.fetch_add(1);
    if (also_) {
      also_();
    }
  }

 private:
  Probe* probe_;
  std::function<void()> also_;
};

}  // namespace kes::test
