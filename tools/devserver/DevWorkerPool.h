// The web server's workers: a core of threads that always wait for connections, and
// extra threads started while every worker is busy (up to a ceiling) that end after a
// while without work. Slow or stalled connections then cost a thread each instead of
// starving every other client.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include <httplib.h>

namespace devserver {

class DevWorkerPool : public httplib::TaskQueue {
 public:
  DevWorkerPool(size_t core, size_t ceiling);
  ~DevWorkerPool() override;

  void enqueue(std::function<void()> job) override;
  void shutdown() override;

  static constexpr std::chrono::seconds kExtraIdle{20};

 private:
  struct Worker {
    std::thread thread;
    bool extra = false;
    bool done = false;
  };
  void Work(Worker* worker);
  void StartLocked(bool extra);

  const size_t ceiling_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::list<Worker> workers_;
  size_t live_ = 0;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace devserver
