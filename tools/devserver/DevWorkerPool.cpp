/*
 * Serves httplib's task queue from one mutex-guarded deque. The constructor starts the core
 * workers, and enqueue starts an extra one when pending jobs outnumber idle workers and the
 * ceiling allows it. Extra workers end after kExtraIdle without work and are joined when the next
 * worker starts; shutdown joins all of them.
 */
#include "DevWorkerPool.h"

#include "DevLog.h"

namespace devserver {

// A ceiling below |core| is raised to it, so such a pool never starts extra workers.
DevWorkerPool::DevWorkerPool(size_t core, size_t ceiling) : ceiling_(std::max(core, ceiling)) {
  std::lock_guard<std::mutex> guard(lock_);
  for (size_t i = 0; i < core; ++i) {
    StartLocked(false);
  }
}

DevWorkerPool::~DevWorkerPool() {
  shutdown();
}

void DevWorkerPool::StartLocked(bool extra) {
  // Extra workers that ended are joined here (they no longer need the lock).
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  Worker& worker = workers_.emplace_back();
  worker.extra = extra;
  ++live_;
  // The lambda keeps a reference to the list element, and std::list keeps that reference valid
  // while other elements are erased.
  worker.thread = std::thread([this, &worker] { Work(&worker); });
}

void DevWorkerPool::enqueue(std::function<void()> job) {
  std::lock_guard<std::mutex> guard(lock_);
  jobs_.push_back(std::move(job));
  // Example: when every live worker is busy, idle_ is 0, so the first queued job starts an extra
  // worker.
  if (jobs_.size() > idle_ && live_ < ceiling_) {
    StartLocked(true);
    if (live_ == ceiling_) {
      logLine("http", "all " + std::to_string(ceiling_) + " workers busy; new connections wait");
    }
  }
  wake_.notify_one();
}

void DevWorkerPool::shutdown() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (Worker& worker : workers_) {
    if (worker.thread.joinable()) {
      worker.thread.join();
    }
  }
  workers_.clear();
}

void DevWorkerPool::Work(Worker* worker) {
  while (true) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> guard(lock_);
      ++idle_;
      const auto ready = [this] { return stopping_ || !jobs_.empty(); };
      if (worker->extra) {
        wake_.wait_for(guard, kExtraIdle, ready);
      } else {
        wake_.wait(guard, ready);
      }
      --idle_;
      // Jobs still queued when stopping_ is set are run anyway; a worker ends only once the deque
      // is empty.
      if (jobs_.empty()) {
        // Stopping, or an extra worker without work for a while.
        --live_;
        worker->done = true;
        return;
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace devserver
