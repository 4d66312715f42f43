// The values of an HTTP exchange: cookies, the proxy setting of a request, the content
// types that callers post, and KesHttpResult, the outcome of one exchange (status code,
// body, response cookies, or an error code with a fixed error text).
//
// Error texts of a failed exchange, by the step that failed:
//   "ErrorOnInternetGetConnectedState"  the machine reports no network (no-internet flag set)
//   "ErrorOnInternetOpen"               preparing the transfer handle or its options
//   "ErrorOnInternetConnect"            the host and port do not form a usable address
//   "ErrorOnHttpOpenRequest"            the request path does not form a usable address
//   "ErrorOnHttpSendRequest"            connecting, sending, or waiting for the answer's head
//   "ErrorOnHttpQueryStatusCode"        the answer carries no status code
//   "ErrorOnInternetReadFile"           reading the body (short, too long, stalled, cut)
// The error code is the Windows-compatible number of the failure (12002 time-out, 12007
// name not resolved, 12029 cannot connect, 12030 connection aborted, ...), so that log
// lines read the same on every platform.
//
// Thread: none; values are used by one thread at a time.

#pragma once

#include <cstdint>

#include "KesArray.h"
#include "KesBuffer.h"
#include "KesExport.h"
#include "KesObject.h"
#include "KesString.h"

namespace kes {

class KES_EXPORT KesHttpCookie : public KesObject {
 public:
  KesHttpCookie() = default;
  KesHttpCookie(const KesString& name, const KesString& value) : name(name), value(value) {}
  KesHttpCookie(const KesHttpCookie&) = default;
  KesHttpCookie& operator=(const KesHttpCookie&) = default;
  ~KesHttpCookie() override;

  KesString ObjString() const override;
  KesObject* CopyObj() const override;

  KesString name;
  KesString value;
};

// A proxy for one request: |proxy| is "host:port" (empty: none); empty user name or
// password means none.
struct KesHttpProxy {
  KesString proxy;
  KesString userName;
  KesString password;
};

KES_EXPORT extern const KesString HttpContentTypeOfPlainText;
KES_EXPORT extern const KesString HttpContentTypeOfPlainXml;
KES_EXPORT extern const KesString HttpContentTypeOfApplicationXFormEncoded;

class KesAsyncHttpWorker;
class KesAsyncHttpDownloader;

class KES_EXPORT KesHttpResult {
 public:
  KesHttpResult() = default;
  KesHttpResult(const KesHttpResult&) = default;
  KesHttpResult& operator=(const KesHttpResult&) = default;

  uint32_t GetStatusCode() const { return statusCode_; }
  uint32_t GetWin32Error() const { return win32Error_; }
  KesString GetErrorExtInfo() const { return errorText_; }
  uint32_t GetBodyLength() const { return bodyLength_; }
  const KesBuffer& GetRawBody() const { return rawBody_; }
  int IsNoInternet() const { return noInternet_; }
  int CountOfCookies() const { return cookies_.GetCount(); }
  // |index| must be below CountOfCookies().
  KesHttpCookie GetCookieAt(int index) const { return cookies_.ElementAt(index); }

 private:
  friend class KesAsyncHttpWorker;
  friend class KesAsyncHttpDownloader;

  void AddCookie(const KesHttpCookie& cookie) { cookies_.Add(cookie); }

  KesArray<KesHttpCookie> cookies_;
  uint32_t statusCode_ = 0;
  uint32_t win32Error_ = 0;
  KesString errorText_;
  uint32_t bodyLength_ = 0;
  KesBuffer rawBody_;
  int noInternet_ = 0;
};

}  // namespace kes
