/*
 * Implements the worker. The setters fill a private Request. RequestAsync adds the pool's cookies,
 * moves the task to the worker's pool thread to run DoHttpRequest, and back on the caller's thread
 * stores the answer's cookies in the pool. DoHttpRequest checks connectivity, turns the Request
 * into a transport spec (scheme, proxy, form body, Cookie headers) and runs the exchange. It then
 * fills the result with the status, the decoded Set-Cookie values and a body bounded by the
 * announced length and kMaxBodyLength. Every failure sets an error code and a text naming the
 * step, and returns 0.
 */
#include "KesAsyncHttpWorker.h"

#include <map>
#include <string>

#include "KesAsyncHttpPool.h"
#include "KesConvertUtil.h"
#include "KesHttpTransport.h"
#include "KesLogger.h"
#include "KesTaskManager.h"
#include "KesTaskUtil.h"
#include "KesUnicode.h"

namespace kes {

namespace {

// Proxy settings reach the transport as ANSI text converted from the UTF-16 string.
std::string toAnsi(const KesString& text) {
  std::string out;
  unicode::utf16ToAnsi(text.Str(), out);
  return out;
}

// A cookie name that would break the header line it goes into is not sent.
bool isSendableCookieName(const std::string& name) {
  // Bytes below 0x20, DEL, ';' and '=' would split the header or its name=value pair; an empty
  // name is refused too.
  for (const char ch : name) {
    const auto byte = static_cast<unsigned char>(ch);
    if (byte < 0x20 || byte == 0x7F || ch == ';' || ch == '=') {
      return false;
    }
  }
  return !name.empty();
}

// Maps the step at which the exchange stopped to the error text stored in the result; kDone gives
// an empty text.
const char16_t* stepText(http::KesHttpStep step) {
  switch (step) {
    case http::KesHttpStep::kOpen:
      return u"ErrorOnInternetOpen";
    case http::KesHttpStep::kConnect:
      return u"ErrorOnInternetConnect";
    case http::KesHttpStep::kOpenRequest:
      return u"ErrorOnHttpOpenRequest";
    case http::KesHttpStep::kSend:
      return u"ErrorOnHttpSendRequest";
    case http::KesHttpStep::kStatus:
      return u"ErrorOnHttpQueryStatusCode";
    case http::KesHttpStep::kDone:
      break;
  }
  return u"";
}

}  // namespace

// Holds every setting until RequestAsync; url holds the parts that SetFullUrl splits from fullUrl.
struct KesAsyncHttpWorker::Request {
  int useAutoCookie = 0;
  int usePoolCookie = 0;
  KesString agentName;
  KesString contentType;
  KesBuffer postContent;
  KesString fullUrl;
  http::KesHttpUrlParts url;
  int useAutoProxy = 0;
  KesHttpProxy proxy;
  std::map<std::u16string, std::u16string> formParams;
  KesArray<KesHttpCookie> cookies;
};

// Uses the global pool, which the first such call creates.
KesAsyncHttpWorker::KesAsyncHttpWorker() : KesAsyncHttpWorker(globalAsyncHttpPool()) {}

// The thread is picked once, here; with a null pool the key stays 0 and every RequestAsync fails.
KesAsyncHttpWorker::KesAsyncHttpWorker(KesAsyncHttpPool* pool)
    : threadKey_(pool != nullptr ? pool->SelectThreadKey() : 0),
      pool_(pool),
      request_(std::make_unique<Request>()) {}

KesAsyncHttpWorker::~KesAsyncHttpWorker() {
  // Gives back the load this worker added, so the pool can offer the thread to others.
  if (pool_ != nullptr && threadKey_ != 0) {
    pool_->UnSelectThreadKey(threadKey_);
  }
}

void KesAsyncHttpWorker::SetUseAutoCookie(int use) {
  request_->useAutoCookie = use;
}

void KesAsyncHttpWorker::SetUsePoolCookie(int use) {
  request_->usePoolCookie = use;
}

void KesAsyncHttpWorker::SetAgentName(const KesString& name) {
  request_->agentName = name;
}

void KesAsyncHttpWorker::SetContentType(const KesString& contentType) {
  request_->contentType = contentType;
}

void KesAsyncHttpWorker::SetPostContent(const KesString& contentType, const KesBuffer& content) {
  request_->contentType = contentType;
  // Passing the worker's own buffer back skips assigning it onto itself.
  if (&content != &request_->postContent) {
    request_->postContent = content;
  }
}

void KesAsyncHttpWorker::AddRequestCookie(const KesHttpCookie& cookie) {
  request_->cookies.Add(cookie);
}

void KesAsyncHttpWorker::SetUseAutoProxy(int use) {
  request_->useAutoProxy = use;
}

void KesAsyncHttpWorker::SetProxySetting(const KesHttpProxy& proxy) {
  request_->proxy = proxy;
}

void KesAsyncHttpWorker::SetFullUrl(const KesString& url) {
  request_->fullUrl = url;
  // The URL is split now; DoHttpRequest uses the parts, not fullUrl.
  http::splitUrl(url, request_->url);
}

void KesAsyncHttpWorker::AppendXFormParam(const KesString& key, const KesString& value) {
  // Fields are kept only if the form content type is already set, so SetContentType must come
  // first; otherwise they are dropped.
  if (request_->contentType == HttpContentTypeOfApplicationXFormEncoded) {
    request_->formParams[key.Str()] = value.Str();
  }
}

int KesAsyncHttpWorker::RequestAsync(KesTask& task, KesHttpResult& result) {
  Request& request = *request_;
  if (request.usePoolCookie && pool_ != nullptr) {
    // Pool cookies are added after the ones from AddRequestCookie and are sent in that order.
    request.cookies.AddArray(pool_->GetCookies(request.url.host));
  }
  // Without a pool thread, or from a thread the task could not come back to, the request
  // would never return.
  if (threadKey_ == 0 || KesTaskManager::CurrentThreadKey() == kKesThreadKeyNone) {
    KES_LOG(KesLogLevelError).message = u"request needs a pool thread and a managed caller";
    // Reports an open-step failure with an internal error code, without touching the network.
    result.win32Error_ = http::kErrorInternetInternalError;
    result.errorText_ = u"ErrorOnInternetOpen";
    return 0;
  }
  // DoHttpRequest runs on the pool thread; the task is back on this thread before its value
  // arrives.
  const int succeeded =
      taskUtil::runOnThread(task, threadKey_, [this, &result] { return DoHttpRequest(result); });
  if (request.usePoolCookie && pool_ != nullptr) {
    // Back on the caller's thread, every cookie in the result is stored under the request's host;
    // SetCookie takes the pool's lock.
    for (int i = 0; i < result.CountOfCookies(); ++i) {
      const KesHttpCookie& cookie = result.cookies_.ElementAt(i);
      pool_->SetCookie(request.url.host, cookie.name, cookie.value);
    }
  }
  return succeeded;
}

int KesAsyncHttpWorker::DoHttpRequest(KesHttpResult& result) {
  Request& request = *request_;
  const std::string host = request.url.host.ToUtf8();
  // When the system reports no modem, LAN or proxy route, the request fails before any connection,
  // with noInternet set and error code 0.
  const uint32_t flags = http::connectedStateFlags(host);
  if ((flags & (http::kConnectionModem | http::kConnectionLan | http::kConnectionProxy)) == 0) {
    KES_LOG(KesLogLevelInfo).message.Format(u"No Internet State, Flag Value: %d", flags);
    result.noInternet_ = 1;
    result.win32Error_ = 0;
    result.errorText_ = u"ErrorOnInternetGetConnectedState";
    return 0;
  }

  http::KesHttpRequestSpec spec;
  spec.agent = "KesAsyncHttpWorker";
  // The comparison ignores case, so HTTPS also selects TLS; any other scheme runs in plain text.
  spec.secure = request.url.scheme.CompareNoCase(u"https") == 0;
  spec.host = host;
  spec.port = request.url.port;
  spec.path = request.url.path.ToUtf8();
  spec.autoCookies = request.useAutoCookie != 0;
  // The system proxy takes precedence over a named proxy; with neither, proxyMode keeps the spec's
  // default.
  if (request.useAutoProxy) {
    spec.proxyMode = http::KesHttpProxyMode::kSystem;
  } else if (!request.proxy.proxy.IsEmpty()) {
    spec.proxyMode = http::KesHttpProxyMode::kNamed;
    spec.proxy = toAnsi(request.proxy.proxy);
  }
  spec.proxyUser = toAnsi(request.proxy.userName);
  // The password is passed only together with a user name.
  if (!spec.proxyUser.empty()) {
    spec.proxyPassword = toAnsi(request.proxy.password);
  }

  if (request.contentType == HttpContentTypeOfApplicationXFormEncoded &&
      !request.formParams.empty()) {
    KesString form;
    // formParams is a std::map, so fields go out in key order: {b:2, a:1} becomes a=1&b=2. Only
    // the values are URL-encoded, and the form replaces any posted content.
    for (const auto& [key, value] : request.formParams) {
      form.AppendFormat(form.IsEmpty() ? u"%s=%s" : u"&%s=%s", key.c_str(),
                        convertUtil::urlEncode(KesString(value.c_str())).GetString());
    }
    const std::string bytes = form.ToUtf8();
    request.postContent.Assign(bytes.data(), static_cast<unsigned>(bytes.size()));
  }
  // The request is POST exactly when a body exists, whether from SetPostContent or from the form.
  spec.post = !request.postContent.IsEmpty();
  spec.contentType = request.contentType.ToUtf8();
  spec.body = request.postContent.GetByteBuffer();
  spec.bodySize = request.postContent.Size();

  for (int i = 0; i < request.cookies.GetCount(); ++i) {
    const KesHttpCookie& cookie = request.cookies.ElementAt(i);
    const std::string name = cookie.name.ToUtf8();
    if (!isSendableCookieName(name)) {
      KES_LOG(KesLogLevelWarn)
          .message.Format(u"cookie with an unusable name left out: %s", cookie.name.GetString());
      continue;
    }
    // Each cookie gets its own Cookie header, with its value encoded by the transport.
    spec.headers.push_back("Cookie: " + name + "=" +
                           http::encodeCookieValue(cookie.value.ToUtf8()));
  }

  http::KesHttpExchange exchange;
  uint32_t error = 0;
  // Start returns the step it reached; any step other than kDone is a failure, with the code left
  // in error.
  const http::KesHttpStep step = exchange.Start(spec, error);
  if (step != http::KesHttpStep::kDone) {
    KES_LOG(KesLogLevelInfo)
        .message.Format(u"%s (%u): %S", stepText(step), error, exchange.FailureText().c_str());
    result.win32Error_ = error;
    result.errorText_ = stepText(step);
    return 0;
  }
  // The status is stored before the body is read, so a later read failure still reports it.
  result.statusCode_ = exchange.StatusCode();

  for (const std::string& header : exchange.SetCookieHeaders()) {
    std::string name;
    std::string value;
    // Set-Cookie headers that do not parse are dropped.
    if (http::parseSetCookie(header, name, value)) {
      result.AddCookie(KesHttpCookie(KesString::FromUtf8(name),
                                     KesString::FromUtf8(http::decodeCookieValue(value))));
    }
  }

  // A missing Content-Length counts as zero, so such an answer succeeds with an empty body.
  const uint64_t announced = exchange.ContentLength().value_or(0);
  // Every read failure clears the body, so no partial data remains, while the status stays set.
  auto readFailed = [&result](uint32_t code) {
    result.bodyLength_ = 0;
    result.rawBody_.Clear();
    result.win32Error_ = code;
    result.errorText_ = u"ErrorOnInternetReadFile";
    return 0;
  };
  if (announced == 0) {
    result.bodyLength_ = 0;
    result.rawBody_.Clear();
    return 1;
  }
  if (announced > kMaxBodyLength) {
    KES_LOG(KesLogLevelWarn)
        .message.Format(u"answer of %I64u bytes refused; the limit is %u", announced,
                        kMaxBodyLength);
    return readFailed(http::kErrorFileTooLarge);
  }
  // The length fits in 32 bits because it is at most kMaxBodyLength.
  result.bodyLength_ = static_cast<uint32_t>(announced);
  unsigned char* body = result.rawBody_.Allocate(result.bodyLength_);
  const int64_t read = exchange.ReadFull(body, result.bodyLength_, error);
  // A body that ends early fails: 9 bytes announced and 4 read with no transport error give
  // kErrorInternetConnectionAborted.
  if (read < 0 || static_cast<uint64_t>(read) < announced) {
    KES_LOG(KesLogLevelInfo)
        .message.Format(u"body ended after %I64d of %I64u bytes: %S", read < 0 ? 0 : read,
                        announced, error != 0 ? exchange.FailureText().c_str() : "end of data");
    return readFailed(error != 0 ? error : http::kErrorInternetConnectionAborted);
  }
  return 1;
}

}  // namespace kes
