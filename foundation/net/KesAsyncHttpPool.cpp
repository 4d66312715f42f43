/*
 * Implements the pool. The constructor starts the named task threads and gives each one a load of
 * zero. SelectThreadKey and UnSelectThreadKey raise and lower these loads under the pool's lock,
 * which also guards the cookie jar. globalAsyncHttpPool creates the process-wide pool once, with
 * double-checked locking, and registers destroyGlobalAsyncHttpPool as an exit hook; that function
 * detaches the pointer before deleting the pool.
 */
#include "KesAsyncHttpPool.h"

#include <atomic>
#include <cstdio>

#include "KesAppExitHooks.h"
#include "KesHttpTransport.h"
#include "KesTaskManager.h"

namespace kes {

namespace {

// A thread whose load has reached this bound is never picked; if every thread has reached it,
// SelectThreadKey returns 0.
constexpr uint32_t kLoadBound = 65536;
constexpr size_t kMaxCookiesPerHost = 256;
constexpr uint32_t kStopWaitMs = 1000;

std::mutex globalPoolLock;
std::atomic<KesAsyncHttpPool*> globalPool{nullptr};

}  // namespace

KesAsyncHttpPool::KesAsyncHttpPool(const char* name, int threadCount)
    : curlUse_(std::make_unique<http::KesCurlUse>()) {
  for (int i = 0; i < threadCount; ++i) {
    char threadName[64];
    std::snprintf(threadName, sizeof threadName, "KesHttp-%s-%d", name, i);
    const int key = KesTaskManager::StartDynamicTaskThread(threadName);
    // The thread is started outside the lock; only the tables are updated under it.
    std::lock_guard<std::mutex> lock(lock_);
    keys_.push_back(key);
    loads_[key] = 0;
  }
}

// The threads are stopped in the body, before the members, curlUse_ included, are destroyed.
KesAsyncHttpPool::~KesAsyncHttpPool() {
  for (const int key : keys_) {
    KesTaskManager::StopTaskThread(key, kStopWaitMs);
  }
}

int KesAsyncHttpPool::SelectThreadKey() {
  std::lock_guard<std::mutex> lock(lock_);
  int best = 0;
  uint32_t bestLoad = kLoadBound;
  // loads_ is ordered by key, so the first idle key wins; otherwise the strict comparison keeps
  // the smallest key among equal loads. For loads {4:2, 7:1, 9:1} the result is 7, and its load
  // becomes 2.
  for (auto& [key, load] : loads_) {
    if (load == 0) {
      load = 1;
      return key;
    }
    if (load < bestLoad) {
      best = key;
      bestLoad = load;
    }
  }
  if (best != 0) {
    ++loads_[best];
  }
  return best;
}

void KesAsyncHttpPool::UnSelectThreadKey(int key) {
  std::lock_guard<std::mutex> lock(lock_);
  auto found = loads_.find(key);
  // Unknown keys and loads already at zero are left alone, so an extra release never drops a load
  // below zero.
  if (found != loads_.end() && found->second > 0) {
    --found->second;
  }
}

void KesAsyncHttpPool::SetCookie(const KesString& host,
                                 const KesString& name,
                                 const KesString& value) {
  std::lock_guard<std::mutex> lock(lock_);
  auto& cookies = jar_[host.Str()];
  auto found = cookies.find(name.Str());
  if (found != cookies.end()) {
    found->second = value.Str();
  } else if (cookies.size() < kMaxCookiesPerHost) {
    cookies.emplace(name.Str(), value.Str());
  }
}

KesArray<KesHttpCookie> KesAsyncHttpPool::GetCookies(const KesString& host) {
  KesArray<KesHttpCookie> out;
  std::lock_guard<std::mutex> lock(lock_);
  auto found = jar_.find(host.Str());
  if (found != jar_.end()) {
    for (const auto& [name, value] : found->second) {
      out.Add(KesHttpCookie(KesString(name.c_str()), KesString(value.c_str())));
    }
  }
  return out;
}

std::vector<int> KesAsyncHttpPool::ThreadKeys() const {
  std::lock_guard<std::mutex> lock(lock_);
  return keys_;
}

KesAsyncHttpPool* globalAsyncHttpPool() {
  // Fast path without the lock: the acquire load pairs with the release store, so a caller that
  // sees the pointer also sees the fully constructed pool.
  KesAsyncHttpPool* pool = globalPool.load(std::memory_order_acquire);
  if (pool != nullptr) {
    return pool;
  }
  std::lock_guard<std::mutex> lock(globalPoolLock);
  pool = globalPool.load(std::memory_order_acquire);
  if (pool == nullptr) {
    pool = new KesAsyncHttpPool("Global", 3);
    globalPool.store(pool, std::memory_order_release);
    // The framework's exit sequence stops the pool's threads with its own.
    addAppExitHook(destroyGlobalAsyncHttpPool);
  }
  return pool;
}

void destroyGlobalAsyncHttpPool() {
  KesAsyncHttpPool* pool = nullptr;
  {
    std::lock_guard<std::mutex> lock(globalPoolLock);
    // The pointer is detached under the lock, but the pool is deleted outside it because the
    // destructor waits for each thread; a later globalAsyncHttpPool call builds a new pool.
    pool = globalPool.exchange(nullptr);
  }
  delete pool;
}

}  // namespace kes
