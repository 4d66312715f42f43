// KesAsyncHttpPool: a small set of dedicated HTTP threads and an in-memory cookie jar.
//
// Each pool thread is a worker thread of the task manager named "KesHttp-<pool>-<i>" with a
// dynamic key. Workers and downloaders bind themselves to the least loaded thread for their
// lifetime (SelectThreadKey / UnSelectThreadKey) and run their blocking exchanges there,
// one after another. The cookie jar keeps, per host (case-sensitive, port and path
// ignored), the last value of each cookie name; cookies never expire and live as long as
// the pool. A host keeps at most 256 cookies; further names are dropped.
//
// The process-wide pool "Global" (3 threads) is created by the first globalAsyncHttpPool()
// call and destroyed by destroyGlobalAsyncHttpPool(); the framework host does both.
//
//   kes::KesAsyncHttpPool pool("Updates", 2);
//   kes::KesAsyncHttpWorker worker(&pool);   // from a task: worker.RequestAsync(task, result)
//
// Thread: every method may be called from any thread; the pool's lock guards the load table
// and the jar and is never held while work runs. Destroy a pool only after every worker and
// downloader bound to it is gone; the destructor stops its threads (1,000 ms each).

#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KesArray.h"
#include "KesExport.h"
#include "KesHttpResult.h"
#include "KesString.h"

namespace kes {

namespace http {
class KesCurlUse;
}

class KES_EXPORT KesAsyncHttpPool {
 public:
  KesAsyncHttpPool(const char* name, int threadCount);
  ~KesAsyncHttpPool();
  KesAsyncHttpPool(const KesAsyncHttpPool&) = delete;
  KesAsyncHttpPool& operator=(const KesAsyncHttpPool&) = delete;

  // The first idle thread in key order, else the least loaded one (the smallest key among
  // equals), with its load raised by one; 0 when the pool has no thread to offer.
  int SelectThreadKey();
  void UnSelectThreadKey(int key);

  void SetCookie(const KesString& host, const KesString& name, const KesString& value);
  // The host's cookies in name order (ordinal comparison of the UTF-16 code units).
  KesArray<KesHttpCookie> GetCookies(const KesString& host);

  // The pool's thread keys in creation order.
  std::vector<int> ThreadKeys() const;

 private:
  std::unique_ptr<http::KesCurlUse> curlUse_;
  mutable std::mutex lock_;
  std::vector<int> keys_;
  std::map<int, uint32_t> loads_;
  std::map<std::u16string, std::map<std::u16string, std::u16string>> jar_;
};

KES_EXPORT KesAsyncHttpPool* globalAsyncHttpPool();
KES_EXPORT void destroyGlobalAsyncHttpPool();

}  // namespace kes
