// KesAsyncHttpWorker: one HTTP request run from a cooperative task on a pool thread.
//
// The worker describes the request (URL, method, body, form fields, cookies, proxy) and
// RequestAsync runs it: the calling task jumps to the worker's pool thread, the blocking
// exchange runs there, and the task jumps back to its own thread (also when the exchange
// throws) before RequestAsync returns. Other tasks of the caller's thread run meanwhile.
//
//   KesAsyncHttpWorker worker;                       // the global pool
//   worker.SetFullUrl(u"https://example.test/api/counts?x=1");
//   worker.SetUsePoolCookie(1);
//   worker.SetContentType(HttpContentTypeOfApplicationXFormEncoded);
//   worker.AppendXFormParam(u"ticket", ticket);      // sent in key order, URL-encoded
//   KesHttpResult result;
//   if (worker.RequestAsync(task, result) == 1 && result.GetStatusCode() == 200) { ... }
//
// RequestAsync returns 1 when an answer arrived, whatever its status, and 0 on failure,
// with the error code and text in the result (see KesHttpResult.h). The request is POST when
// there is a body (posted content or form fields under the form content type), else GET.
// Redirects are not followed. Answers are trusted only within bounds: a body is read only
// when the answer announces its Content-Length (without one the body stays empty), never
// beyond that length, and never above 32 MiB; a body shorter than announced fails.
//
// Thread: RequestAsync only from inside a KesTask on a managed thread; one task at a time
// per worker. The setters are for the owning task's thread. The worker is bound to one pool
// thread from construction to destruction; the pool must outlive it.

#pragma once

#include <cstdint>
#include <memory>

#include "KesBuffer.h"
#include "KesExport.h"
#include "KesHttpResult.h"
#include "KesString.h"
#include "KesTask.h"

namespace kes {

class KesAsyncHttpPool;

class KES_EXPORT KesAsyncHttpWorker {
 public:
  // The largest body a worker accepts.
  static constexpr uint32_t kMaxBodyLength = 32u * 1024 * 1024;

  KesAsyncHttpWorker();
  explicit KesAsyncHttpWorker(KesAsyncHttpPool* pool);
  ~KesAsyncHttpWorker();
  KesAsyncHttpWorker(const KesAsyncHttpWorker&) = delete;
  KesAsyncHttpWorker& operator=(const KesAsyncHttpWorker&) = delete;

  // Automatic cookies: a process-wide cookie store kept by the transport.
  void SetUseAutoCookie(int use);
  // Pool cookies: the pool's cookies of the host are sent, and the answer's stored.
  void SetUsePoolCookie(int use);
  // Kept only; every request identifies itself as "KesAsyncHttpWorker".
  void SetAgentName(const KesString& name);
  void SetContentType(const KesString& contentType);
  void SetPostContent(const KesString& contentType, const KesBuffer& content);
  void AddRequestCookie(const KesHttpCookie& cookie);
  // Automatic proxy: the system's proxy (http_proxy, HTTP_PROXY).
  void SetUseAutoProxy(int use);
  void SetProxySetting(const KesHttpProxy& proxy);
  void SetFullUrl(const KesString& url);
  // Only under the content type "application/x-www-form-urlencoded"; a later value of the
  // same key replaces the earlier one.
  void AppendXFormParam(const KesString& key, const KesString& value);

  int RequestAsync(KesTask& task, KesHttpResult& result);

  // The pool thread this worker runs on (0 when the pool had none to offer).
  int ThreadKey() const { return threadKey_; }

  struct Request;

 private:
  int DoHttpRequest(KesHttpResult& result);

  int threadKey_ = 0;
  KesAsyncHttpPool* pool_ = nullptr;
  std::unique_ptr<Request> request_;
};

}  // namespace kes
