// The HTTP transport under KesAsyncHttpWorker and KesAsyncHttpDownloader, on libcurl.
// Internal to the foundation; the few functions marked KES_EXPORT are exported for the
// foundation's tests and benchmarks only.
//
// KesHttpExchange runs one request step by step, like a classic blocking HTTP API: Start
// opens the transfer handle, sends the request and waits for the head of the final answer;
// Read then hands out the body piece by piece. A fresh transfer handle serves each exchange
// and nothing is reused between exchanges. Between calls the transfer is paused, so a
// slow reader never lets more than about one piece pile up in memory.
//
// Time-outs: connecting, sending and every wait for answer bytes end after 20,000 ms without
// progress, measured with the tick source (so tests drive them with a manual clock).
//
// Thread: an exchange is used by one thread at a time (a pool thread); the functions are
// free of shared state except the process-wide libcurl set-up (reference counted) and the
// shared cookie store of requests that ask for automatic cookies.

#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "KesExport.h"
#include "KesString.h"
#include "KesTask.h"
#include "KesTaskManager.h"

namespace kes::http {

// Windows-compatible error numbers that the results carry.
inline constexpr uint32_t kErrorNotEnoughMemory = 8;
inline constexpr uint32_t kErrorFileTooLarge = 223;
inline constexpr uint32_t kErrorInternetTimeout = 12002;
inline constexpr uint32_t kErrorInternetInternalError = 12004;
inline constexpr uint32_t kErrorInternetInvalidUrl = 12005;
inline constexpr uint32_t kErrorInternetUnrecognizedScheme = 12006;
inline constexpr uint32_t kErrorInternetNameNotResolved = 12007;
inline constexpr uint32_t kErrorInternetCannotConnect = 12029;
inline constexpr uint32_t kErrorInternetConnectionAborted = 12030;
inline constexpr uint32_t kErrorInternetConnectionReset = 12031;
inline constexpr uint32_t kErrorInternetInvalidCa = 12045;
inline constexpr uint32_t kErrorHttpInvalidServerResponse = 12152;
inline constexpr uint32_t kErrorHttpRedirectFailed = 12156;
inline constexpr uint32_t kErrorInternetSecureFailure = 12175;

// Connection-state flags.
inline constexpr uint32_t kConnectionModem = 1;
inline constexpr uint32_t kConnectionLan = 2;
inline constexpr uint32_t kConnectionProxy = 4;

inline constexpr uint32_t kTimeoutMs = 20000;
// Bounds on what a server may make us keep.
inline constexpr size_t kMaxHeadBytes = 256 * 1024;
inline constexpr size_t kMaxSetCookieHeaders = 64;
inline constexpr size_t kMaxSetCookieBytes = 8192;

struct KesHttpUrlParts {
  KesString scheme;
  KesString host;
  uint16_t port = 80;
  KesString path;
};

// Splits a URL into scheme, host, port and path (query and fragment stay in the path). A URL
// without "://" is taken as http. Without an explicit port, http gives 80 and https 443;
// any other scheme keeps |parts.port| as it was.
KES_EXPORT void splitUrl(const KesString& url, KesHttpUrlParts& parts);

// "Cookie" header value encoding: ASCII letters and digits pass, every other byte becomes
// "%XX" (upper-case hexadecimal).
KES_EXPORT std::string encodeCookieValue(std::string_view utf8);
// Set-Cookie value decoding: "%XX" (either case) gives that byte, "+" a space, everything
// else (a "%" without two hexadecimal digits included) passes unchanged.
KES_EXPORT std::string decodeCookieValue(std::string_view bytes);
// Name and raw value of one Set-Cookie header text; false when it has no "=" or starts
// with it.
KES_EXPORT bool parseSetCookie(std::string_view header, std::string& name, std::string& value);

// kConnectionLan alone for a loopback |host|; otherwise kConnectionLan when an interface
// other than loopback is up with an address, and without one, kConnectionProxy when a
// system proxy is configured.
KES_EXPORT uint32_t connectedStateFlags(const std::string& host);
// The system's HTTP proxy as a URL or "host:port": http_proxy, then HTTP_PROXY, then the
// desktop's manual proxy (GNOME's "org.gnome.system.proxy", with its credentials); empty
// when none is configured.
KES_EXPORT std::string systemProxy();

// Holds libcurl's process-wide set-up while alive.
class KES_EXPORT KesCurlUse {
 public:
  KesCurlUse();
  ~KesCurlUse();
  KesCurlUse(const KesCurlUse&) = delete;
  KesCurlUse& operator=(const KesCurlUse&) = delete;
};

enum class KesHttpProxyMode { kDirect, kSystem, kNamed };

// The step at which an exchange failed.
enum class KesHttpStep { kDone, kOpen, kConnect, kOpenRequest, kSend, kStatus };

struct KesHttpRequestSpec {
  const char* agent = "";
  bool secure = false;
  std::string host;
  uint16_t port = 80;
  std::string path;
  bool post = false;
  std::string contentType;
  const unsigned char* body = nullptr;
  size_t bodySize = 0;
  // Extra request header lines without line ends ("Cookie: a=b").
  std::vector<std::string> headers;
  KesHttpProxyMode proxyMode = KesHttpProxyMode::kDirect;
  std::string proxy;
  std::string proxyUser;
  std::string proxyPassword;
  bool followRedirects = false;
  bool autoCookies = false;
};

class KES_EXPORT KesHttpExchange {
 public:
  KesHttpExchange();
  ~KesHttpExchange();
  KesHttpExchange(const KesHttpExchange&) = delete;
  KesHttpExchange& operator=(const KesHttpExchange&) = delete;

  // Opens the transfer, sends the request and waits for the head of the final answer. On
  // failure returns the failing step and sets |error|. The request's body must stay alive
  // as long as the exchange.
  KesHttpStep Start(const KesHttpRequestSpec& request, uint32_t& error);

  // The head of the final answer, valid after a successful Start.
  uint32_t StatusCode() const;
  // The answer's Content-Length; nullopt when absent. A value beyond 64 bits reads as
  // UINT64_MAX.
  std::optional<uint64_t> ContentLength() const;
  // The Set-Cookie header texts in header order (at most kMaxSetCookieHeaders, longer ones
  // than kMaxSetCookieBytes left out).
  const std::vector<std::string>& SetCookieHeaders() const;

  // Copies up to |max| body bytes as soon as some are there: returns their number, 0 at the
  // end of the body, -1 on failure (|error| set).
  int64_t Read(unsigned char* out, size_t max, uint32_t& error);
  // Like Read, but waits until |max| bytes are there or the body ends. A failure after some
  // bytes returns their number and sets |error|; |error| stays 0 at the end of the body.
  int64_t ReadFull(unsigned char* out, size_t max, uint32_t& error);

  // The libcurl error text of the last failure, for the log.
  std::string FailureText() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kes::http

namespace kes::testing {

// Replaces the interface part of the connection state with |flags| (nullopt: the real
// interfaces again). Loopback targets still count as connected.
KES_EXPORT void overrideConnectedState(std::optional<uint32_t> flags);

}  // namespace kes::testing
