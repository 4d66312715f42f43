/*
 * Runs HTTP exchanges on libcurl and also splits URLs, encodes cookie values, finds the system
 * proxy and guesses connectivity. Each KesHttpExchange drives its own multi handle so that the
 * caller pulls the body. Start sets options in steps (transfer, proxy, address, request), then
 * runs until the final answer's head is in. Read runs the transfer again until body bytes wait,
 * and libcurl pauses once kPendingLimit unread bytes pile up. The header and body callbacks feed
 * Impl's state, which a new status line resets, so only the final answer's head remains.
 * KesCurlUse counts users of libcurl's global set-up and of the shared cookie store.
 */
#include "KesHttpTransport.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gio/gio.h>
#include <ifaddrs.h>
#include <net/if.h>

#include "KesConvertUtil.h"
#include "KesTickSource.h"
#include "KesUnicode.h"

namespace kes::http {

namespace {

// The piece the transfer may run ahead of its reader before it pauses.
constexpr size_t kPendingLimit = 64 * 1024;
// How often a waiting exchange looks at its time-out.
constexpr int kPollMs = 100;

// -1 means no override; any other value is returned as the interface flags, set through
// overrideConnectedState.
std::atomic<int64_t> connectedStateOverride{-1};

bool isAsciiAlnum(unsigned char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
}

// Strips only spaces and tabs at the front, but also CR and LF at the end, because header lines
// arrive with their line break.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
         });
}

// Strips the brackets of an address literal, so "[::1]" is tested as "::1"; any 127.x.x.x address
// counts, while other names that resolve to the machine do not.
bool isLoopbackHost(const std::string& host) {
  std::string name = host;
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  if (equalsNoCase(name, "localhost") || equalsNoCase(name, "localhost.")) {
    return true;
  }
  in_addr v4{};
  if (inet_pton(AF_INET, name.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, name.c_str(), &v6) == 1) {
    return IN6_IS_ADDR_LOOPBACK(&v6);
  }
  return false;
}

// Any interface that is up, not a loopback, and has an IPv4 or IPv6 address sets kConnectionLan;
// if getifaddrs fails, the machine counts as unconnected.
uint32_t interfaceFlags() {
  const int64_t forced = connectedStateOverride.load();
  if (forced >= 0) {
    return static_cast<uint32_t>(forced);
  }
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return 0;
  }
  uint32_t flags = 0;
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || (entry->ifa_flags & IFF_UP) == 0 ||
        (entry->ifa_flags & IFF_LOOPBACK) != 0) {
      continue;
    }
    const int family = entry->ifa_addr->sa_family;
    if (family == AF_INET || family == AF_INET6) {
      flags |= kConnectionLan;
      break;
    }
  }
  freeifaddrs(list);
  return flags;
}

// libcurl's process-wide set-up, and the cookie store shared by requests with automatic
// cookies, which lives as long as the set-up.
std::mutex curlLock;
// Changed only under curlLock; when it falls to 0, libcurl's global set-up is undone.
int curlUsers = 0;
// Created on first demand and freed with the last user.
CURLSH* cookieShare = nullptr;
// A separate lock, which libcurl takes through lockShare whenever a handle touches the shared
// cookies.
std::mutex cookieShareLock;

// One mutex serves every data kind and access mode; only cookies are shared.
void lockShare(CURL*, curl_lock_data, curl_lock_access, void*) {
  cookieShareLock.lock();
}

void unlockShare(CURL*, curl_lock_data, void*) {
  cookieShareLock.unlock();
}

// Null when curl_share_init fails, and requests then run without automatic cookies.
CURLSH* sharedCookies() {
  std::lock_guard<std::mutex> lock(curlLock);
  if (cookieShare == nullptr) {
    cookieShare = curl_share_init();
    if (cookieShare != nullptr) {
      curl_share_setopt(cookieShare, CURLSHOPT_LOCKFUNC, lockShare);
      curl_share_setopt(cookieShare, CURLSHOPT_UNLOCKFUNC, unlockShare);
      curl_share_setopt(cookieShare, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    }
  }
  return cookieShare;
}

// Codes not listed map to kErrorInternetInternalError.
uint32_t mapCurlError(CURLcode code) {
  switch (code) {
    case CURLE_OK:
      return 0;
    case CURLE_OUT_OF_MEMORY:
      return kErrorNotEnoughMemory;
    case CURLE_OPERATION_TIMEDOUT:
      return kErrorInternetTimeout;
    case CURLE_URL_MALFORMAT:
      return kErrorInternetInvalidUrl;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return kErrorInternetUnrecognizedScheme;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return kErrorInternetNameNotResolved;
    case CURLE_COULDNT_CONNECT:
      return kErrorInternetCannotConnect;
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
      return kErrorInternetConnectionAborted;
    case CURLE_RECV_ERROR:
      return kErrorInternetConnectionReset;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
      return kErrorInternetInvalidCa;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
      return kErrorInternetSecureFailure;
    case CURLE_TOO_MANY_REDIRECTS:
      return kErrorHttpRedirectFailed;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
      return kErrorHttpInvalidServerResponse;
    default:
      return kErrorInternetInternalError;
  }
}

// The statuses that libcurl follows with FOLLOWLOCATION; HeadReady and awaitHead use this to tell
// heads that will be replaced.
bool isRedirect(uint32_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

void splitUrl(const KesString& url, KesHttpUrlParts& parts) {
  KesString rest;
  const int schemeEnd = url.Find(u":/");
  if (schemeEnd >= 1) {
    parts.scheme = url.Left(schemeEnd);
    rest = url.Mid(schemeEnd + 3);
  } else {
    parts.scheme = u"http";
    rest = url;
  }
  KesString authority;
  const int slash = rest.Find(u"/");
  if (slash >= 0) {
    authority = rest.Left(slash);
    parts.path = rest.Mid(slash);
  } else {
    authority = rest;
    parts.path.Empty();
  }
  const int colon = authority.Find(u":");
  if (colon >= 0) {
    // A decimal parse like the C library's: leading blanks, an optional sign, then digits
    // until the first other character; the value is cut to 16 bits.
    const std::u16string& text = authority.Str();
    size_t i = static_cast<size_t>(colon) + 1;
    while (i < text.size() && unicode::isSpace(text[i])) {
      ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
      negative = text[i] == u'-';
      ++i;
    }
    uint64_t value = 0;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
      // Clamping keeps the product from overflowing however many digits follow.
      value = std::min<uint64_t>(value * 10 + (text[i] - u'0'), 0x7FFFFFFFu);
    }
    const uint32_t port32 =
        negative ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    // ":70000" gives 70000 - 65536 = 4464, and ":-1" wraps to 65535.
    parts.port = static_cast<uint16_t>(port32);
    parts.host = authority.Left(colon);
  } else {
    parts.host = authority;
    if (parts.scheme.CompareNoCase(u"https") == 0) {
      parts.port = 443;
    } else if (parts.scheme.CompareNoCase(u"http") == 0) {
      parts.port = 80;
    }
  }
}

// Every byte that is not an ASCII letter or digit becomes "%XX" in uppercase hex, so "a b" gives
// "a%20b"; the reserve is the worst case.
std::string encodeCookieValue(std::string_view utf8) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(utf8.size() * 3);
  for (const char ch : utf8) {
    const auto byte = static_cast<unsigned char>(ch);
    if (isAsciiAlnum(byte)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kDigits[byte >> 4]);
      out.push_back(kDigits[byte & 15]);
    }
  }
  return out;
}

std::string decodeCookieValue(std::string_view bytes) {
  return convertUtil::urlDecodeBytes(bytes);
}

// The name is everything before the first '=' and the value runs to the first ';'; neither is
// trimmed and attributes are ignored. "=x" is refused, while "a=" gives an empty value.
bool parseSetCookie(std::string_view header, std::string& name, std::string& value) {
  const size_t equals = header.find('=');
  if (equals == std::string_view::npos || equals == 0) {
    return false;
  }
  name.assign(header.substr(0, equals));
  std::string_view rest = header.substr(equals + 1);
  const size_t semicolon = rest.find(';');
  if (semicolon != std::string_view::npos) {
    rest = rest.substr(0, semicolon);
  }
  value.assign(rest);
  return true;
}

namespace {

// With no reserved characters allowed, ':' '@' and '/' are escaped too, so they cannot split the
// user info of the proxy URL.
std::string escapeUserInfo(const char* text) {
  gchar* escaped = g_uri_escape_string(text, nullptr, FALSE);
  std::string out = escaped != nullptr ? escaped : "";
  g_free(escaped);
  return out;
}

// The desktop's proxy settings, opened once: every request asks for them, and opening them
// costs far more than reading them. The store's own change tracking keeps the values read
// current. Null when the schema is not installed.
struct DesktopProxySettings {
  // Serialises reads of the shared GSettings objects across threads.
  std::mutex lock;
  GSettings* settings = nullptr;
  GSettings* http = nullptr;
};

DesktopProxySettings& desktopProxySettings() {
  // Runs once and is never freed. The schema is looked up first because g_settings_new treats a
  // missing schema as a fatal error.
  static DesktopProxySettings* const opened = [] {
    auto* out = new DesktopProxySettings();
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    GSettingsSchema* schema =
        source != nullptr ? g_settings_schema_source_lookup(source, "org.gnome.system.proxy", TRUE)
                          : nullptr;
    if (schema != nullptr) {
      g_settings_schema_unref(schema);
      out->settings = g_settings_new("org.gnome.system.proxy");
      out->http = g_settings_get_child(out->settings, "http");
    }
    return out;
  }();
  return *opened;
}

// The desktop's manual HTTP proxy ("org.gnome.system.proxy" in mode "manual") as a URL with
// its credentials; empty when the schema is not installed or no manual proxy is set.
std::string desktopProxy() {
  DesktopProxySettings& opened = desktopProxySettings();
  if (opened.settings == nullptr) {
    return {};
  }
  std::lock_guard<std::mutex> guard(opened.lock);
  GSettings* settings = opened.settings;
  std::string url;
  gchar* mode = g_settings_get_string(settings, "mode");
  if (g_strcmp0(mode, "manual") == 0) {
    GSettings* http = opened.http;
    gchar* host = g_settings_get_string(http, "host");
    const int port = g_settings_get_int(http, "port");
    if (host != nullptr && *host != '\0' && port > 0 && port <= 65535) {
      std::string credentials;
      if (g_settings_get_boolean(http, "use-authentication")) {
        gchar* user = g_settings_get_string(http, "authentication-user");
        gchar* password = g_settings_get_string(http, "authentication-password");
        if (user != nullptr && *user != '\0') {
          credentials = escapeUserInfo(user);
          if (password != nullptr && *password != '\0') {
            credentials += ":" + escapeUserInfo(password);
          }
          credentials += "@";
        }
        g_free(user);
        g_free(password);
      }
      url = "http://" + credentials + host + ":" + std::to_string(port);
    }
    g_free(host);
  }
  g_free(mode);
  return url;
}

}  // namespace

// The lowercase name wins, and an empty value counts as unset; the value found is returned
// unchecked.
std::string systemProxy() {
  for (const char* name : {"http_proxy", "HTTP_PROXY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') {
      return value;
    }
  }
  return desktopProxy();
}

// A loopback host returns before the interfaces are read, so even a test override does not apply
// to it.
uint32_t connectedStateFlags(const std::string& host) {
  // The machine itself is always reachable; its interfaces need no look.
  if (isLoopbackHost(host)) {
    return kConnectionLan;
  }
  uint32_t flags = interfaceFlags();
  // Only a machine without a network asks whether a proxy could still carry the request;
  // everywhere else the proxy bit changes nothing, and the desktop settings are not free.
  if ((flags & kConnectionLan) == 0 && !systemProxy().empty()) {
    flags |= kConnectionProxy;
  }
  return flags;
}

// curl_global_init must not race other threads, hence the lock; only the first user runs it.
KesCurlUse::KesCurlUse() {
  std::lock_guard<std::mutex> lock(curlLock);
  if (curlUsers++ == 0) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
  }
}

// The last user frees the cookie share before the global clean-up, so automatic cookies last only
// while some user is alive.
KesCurlUse::~KesCurlUse() {
  std::lock_guard<std::mutex> lock(curlLock);
  if (--curlUsers == 0) {
    if (cookieShare != nullptr) {
      curl_share_cleanup(cookieShare);
      cookieShare = nullptr;
    }
    curl_global_cleanup();
  }
}

// Heap-owned by the exchange, so the pointer the callbacks receive stays put. curlUse, the first
// member, is destroyed after the destructor body has freed the handles.
struct KesHttpExchange::Impl {
  KesCurlUse curlUse;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* headerList = nullptr;
  CURLU* url = nullptr;
  char errorText[CURL_ERROR_SIZE] = {};
  // Copied from the request so that HeadReady knows which heads libcurl will replace.
  bool followRedirects = false;
  // Set when libcurl will answer a 407 with credentials.
  bool proxyCredentials = false;

  // The head of the answer being received; a new status line starts it afresh.
  uint32_t status = 0;
  bool headComplete = false;
  std::optional<uint64_t> contentLength;
  std::vector<std::string> setCookies;
  // headBytes counts the current head, while allHeadBytes counts every head of the exchange.
  size_t headBytes = 0;
  size_t allHeadBytes = 0;
  bool headTooLarge = false;
  bool bodyStarted = false;

  // Body bytes received but not yet read, from pendingOffset on; OnBody removes the read part
  // before it appends.
  std::vector<unsigned char> pending;
  size_t pendingOffset = 0;
  // Set when OnBody refused a chunk; Read resumes the transfer.
  bool paused = false;

  bool done = false;
  CURLcode result = CURLE_OK;
  // Tick of the last header, body or upload progress, from which Drive measures its time-out.
  uint64_t lastActivity = 0;
  curl_off_t lastUploaded = 0;

  // The easy handle leaves the multi handle before either is freed; the list and URL clean-up
  // calls accept null.
  ~Impl() {
    if (multi != nullptr && easy != nullptr) {
      curl_multi_remove_handle(multi, easy);
    }
    if (easy != nullptr) {
      curl_easy_cleanup(easy);
    }
    if (multi != nullptr) {
      curl_multi_cleanup(multi);
    }
    curl_slist_free_all(headerList);
    curl_url_cleanup(url);
  }

  // The unread part of |pending|.
  size_t PendingSize() const { return pending.size() - pendingOffset; }

  // The head of the final answer is there: the body began, the transfer ended, or a head
  // arrived that libcurl will not replace by following a redirect or answering a proxy's
  // demand for credentials.
  bool HeadReady() const {
    // "100 Continue" waits because its status is below 200, and so does a 302 while redirects are
    // followed, or a 407 while credentials are set. A complete 404 is ready.
    if (bodyStarted || done) {
      return true;
    }
    if (!headComplete || status < 200) {
      return false;
    }
    if (followRedirects && isRedirect(status)) {
      return false;
    }
    return !(status == 407 && proxyCredentials);
  }

  // "HTTP/1.1 404 Not Found" gives 404, clamped at 100000. A status line throws away the previous
  // head's fields and any body bytes of an interim answer.
  void OnHeadLine(std::string_view line) {
    lastActivity = tickSource::tickCount64();
    if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
      status = 0;
      headComplete = false;
      contentLength.reset();
      setCookies.clear();
      headBytes = 0;
      bodyStarted = false;
      pending.clear();
      pendingOffset = 0;
      const size_t space = line.find(' ');
      if (space != std::string_view::npos) {
        for (size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
          status = std::min<uint32_t>(status * 10 + (line[i] - '0'), 100000);
        }
      }
    }
    headBytes += line.size();
    // Interim heads (100 Continue, a proxy's demand for credentials) count as well, so that
    // a server cannot keep the exchange busy with an endless chain of them.
    allHeadBytes += line.size();
    // Returns before parsing; headerCallback then returns 0, which makes libcurl fail the
    // transfer, and Drive reports the oversized head.
    if (headBytes > kMaxHeadBytes || allHeadBytes > 4 * kMaxHeadBytes) {
      headTooLarge = true;
      return;
    }
    const std::string_view content = trim(line);
    // The blank line that ends a head.
    if (content.empty()) {
      headComplete = true;
      return;
    }
    const size_t colon = content.find(':');
    if (colon == std::string_view::npos) {
      return;
    }
    const std::string_view name = trim(content.substr(0, colon));
    const std::string_view value = trim(content.substr(colon + 1));
    if (equalsNoCase(name, "Content-Length")) {
      // The first valid Content-Length wins; later ones and values with non-digits are ignored,
      // and overflow saturates at UINT64_MAX.
      if (contentLength || value.empty() || !std::all_of(value.begin(), value.end(), [](char ch) {
            return ch >= '0' && ch <= '9';
          })) {
        return;
      }
      uint64_t length = 0;
      for (const char ch : value) {
        const uint64_t digit = static_cast<uint64_t>(ch - '0');
        length = length > (UINT64_MAX - digit) / 10 ? UINT64_MAX : length * 10 + digit;
      }
      contentLength = length;
    } else if (equalsNoCase(name, "Set-Cookie")) {
      // Set-Cookie headers past the count or size limit are dropped silently.
      if (setCookies.size() < kMaxSetCookieHeaders && value.size() <= kMaxSetCookieBytes) {
        setCookies.emplace_back(value);
      }
    }
  }

  size_t OnBody(const char* data, size_t size) {
    lastActivity = tickSource::tickCount64();
    bodyStarted = true;
    // libcurl keeps a refused chunk and delivers it again after the unpause. Since the test comes
    // before the append, |pending| can exceed the limit by up to one chunk.
    if (PendingSize() >= kPendingLimit) {
      paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (pendingOffset > 0) {
      pending.erase(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(pendingOffset));
      pendingOffset = 0;
    }
    pending.insert(pending.end(), data, data + size);
    return size;
  }

  // The callback also fires while nothing moves, so only a change in the uploaded count counts as
  // activity.
  void OnProgress(curl_off_t uploaded) {
    if (uploaded != lastUploaded) {
      lastUploaded = uploaded;
      lastActivity = tickSource::tickCount64();
    }
  }

  // Runs the transfer until |ready| holds or the transfer ends; ends it with a time-out
  // after kTimeoutMs without progress.
  template <class Ready>
  void Drive(Ready ready) {
    // The time-out counts from the call or from the last activity, whichever is later.
    lastActivity = tickSource::tickCount64();
    while (!ready() && !done) {
      int running = 0;
      // Any multi-handle failure is reported as out of memory.
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        Finish(CURLE_OUT_OF_MEMORY);
        return;
      }
      if (headTooLarge) {
        std::snprintf(errorText, sizeof errorText, "answer head longer than %zu bytes",
                      kMaxHeadBytes);
        Finish(CURLE_WEIRD_SERVER_REPLY);
        return;
      }
      int queued = 0;
      // Drains every queued message, not just the first.
      while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
          Finish(message->data.result);
        }
      }
      // Checked again after performing, so that ready data does not wait out a poll interval.
      if (ready() || done) {
        return;
      }
      if (tickSource::tickCount64() - lastActivity > kTimeoutMs) {
        std::snprintf(errorText, sizeof errorText, "no progress for %u ms", kTimeoutMs);
        Finish(CURLE_OPERATION_TIMEDOUT);
        return;
      }
      // Sleeps at most kPollMs, so the time-out is looked at about every 100 ms.
      curl_multi_poll(multi, nullptr, 0, kPollMs, nullptr);
    }
  }

  // Only the first result counts. Removing the easy handle stops further callbacks, and its result
  // is kept in |result|.
  void Finish(CURLcode code) {
    if (done) {
      return;
    }
    done = true;
    result = code;
    curl_multi_remove_handle(multi, easy);
  }
};

namespace {

size_t headerCallback(char* data, size_t size, size_t count, void* user) {
  auto* impl = static_cast<KesHttpExchange::Impl*>(user);
  impl->OnHeadLine(std::string_view(data, size * count));
  // A count shorter than the data makes libcurl end the transfer with a write error.
  return impl->headTooLarge ? 0 : size * count;
}

size_t writeCallback(char* data, size_t size, size_t count, void* user) {
  return static_cast<KesHttpExchange::Impl*>(user)->OnBody(data, size * count);
}

int progressCallback(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
  static_cast<KesHttpExchange::Impl*>(user)->OnProgress(uploaded);
  // Returning 0 lets the transfer go on.
  return 0;
}

}  // namespace

KesHttpExchange::KesHttpExchange() : impl_(std::make_unique<Impl>()) {}

KesHttpExchange::~KesHttpExchange() = default;

namespace {

// Each step of starting an exchange sets its options through |set|, which remembers
// whether every one of them was accepted.
class OptionSetter {
 public:
  // After the first rejected option the later ones are not even tried, and ok() stays false.
  explicit OptionSetter(CURL* easy) : easy_(easy) {}
  template <class Value>
  void operator()(CURLoption option, Value value) {
    ok_ = ok_ && curl_easy_setopt(easy_, option, value) == CURLE_OK;
  }
  bool ok() const { return ok_; }
  // Marks a failure that is not a setopt call, such as a failed header-list append.
  void Fail() { ok_ = false; }

 private:
  CURL* easy_;
  bool ok_ = true;
};

void setTransferOptions(KesHttpExchange::Impl& d,
                        const KesHttpRequestSpec& request,
                        OptionSetter& set) {
  set(CURLOPT_ERRORBUFFER, d.errorText);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_USERAGENT, request.agent);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kTimeoutMs));
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_HEADERFUNCTION, headerCallback);
  set(CURLOPT_HEADERDATA, &d);
  set(CURLOPT_WRITEFUNCTION, writeCallback);
  set(CURLOPT_WRITEDATA, &d);
  set(CURLOPT_XFERINFOFUNCTION, progressCallback);
  set(CURLOPT_XFERINFODATA, &d);
  set(CURLOPT_NOPROGRESS, 0L);
}

void setProxyOptions(KesHttpExchange::Impl& d,
                     const KesHttpRequestSpec& request,
                     OptionSetter& set) {
  // An empty CURLOPT_PROXY makes libcurl ignore the proxy environment variables, so kDirect never
  // goes through a proxy.
  switch (request.proxyMode) {
    case KesHttpProxyMode::kDirect:
      set(CURLOPT_PROXY, "");
      break;
    case KesHttpProxyMode::kSystem: {
      // libcurl copies string options, so the local string may go once set.
      const std::string proxy = systemProxy();
      set(CURLOPT_PROXY, proxy.c_str());
      // The machine itself is never reached through the proxy.
      std::string bypass = "localhost,127.0.0.0/8,::1";
      for (const char* name : {"no_proxy", "NO_PROXY"}) {
        if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
          bypass = std::string(value) == "*" ? "*" : bypass + "," + value;
          break;
        }
      }
      set(CURLOPT_NOPROXY, bypass.c_str());
      break;
    }
    case KesHttpProxyMode::kNamed:
      set(CURLOPT_PROXY, request.proxy.c_str());
      set(CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
      break;
  }
  // Credentials answer whichever proxy asks for them, in any scheme it offers.
  if (request.proxyMode != KesHttpProxyMode::kDirect && !request.proxyUser.empty()) {
    // Lets HeadReady wait past a 407 that libcurl will answer.
    d.proxyCredentials = true;
    set(CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_ANY));
    set(CURLOPT_PROXYUSERNAME, request.proxyUser.c_str());
    if (!request.proxyPassword.empty()) {
      set(CURLOPT_PROXYPASSWORD, request.proxyPassword.c_str());
    }
  }
}

// The address is checked in two steps, host and port first, then the path, so that a
// failure names the part at fault. kDone when both are valid.
KesHttpStep setAddress(KesHttpExchange::Impl& d,
                       const KesHttpRequestSpec& request,
                       OptionSetter& set) {
  const std::string base = std::string(request.secure ? "https://" : "http://") + request.host +
                           ":" + std::to_string(request.port);
  // Kept in Impl because the easy handle uses it for the whole transfer; it is freed in ~Impl.
  d.url = curl_url();
  if (d.url == nullptr || request.host.empty() ||
      curl_url_set(d.url, CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) {
    return KesHttpStep::kConnect;
  }
  const std::string full = base + (request.path.empty() ? std::string("/") : request.path);
  if (curl_url_set(d.url, CURLUPART_URL, full.c_str(), CURLU_ALLOW_SPACE) != CURLUE_OK) {
    return KesHttpStep::kOpenRequest;
  }
  set(CURLOPT_CURLU, d.url);
  return KesHttpStep::kDone;
}

void setRequestOptions(KesHttpExchange::Impl& d,
                       const KesHttpRequestSpec& request,
                       OptionSetter& set) {
  d.followRedirects = request.followRedirects;
  // At most 10 redirects, to http or https only.
  if (request.followRedirects) {
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_MAXREDIRS, 10L);
  }
  if (request.autoCookies) {
    // An empty COOKIEFILE turns on libcurl's cookie engine without reading a file, and the share
    // makes the cookies common to all exchanges.
    if (CURLSH* share = sharedCookies()) {
      set(CURLOPT_SHARE, share);
      set(CURLOPT_COOKIEFILE, "");
    }
  }
  std::vector<std::string> lines = {"Accept: */*", "Pragma: no-cache"};
  // CURLOPT_POSTFIELDS does not copy the body, so request.body must stay valid until the transfer
  // ends. "Content-Type;" sends an empty Content-Type, and "Expect:" removes libcurl's "Expect:
  // 100-continue".
  if (request.post) {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.bodySize));
    set(CURLOPT_POSTFIELDS, request.body);
    lines.push_back(request.contentType.empty() ? "Content-Type;"
                                                : "Content-Type: " + request.contentType);
    lines.emplace_back("Expect:");
  } else {
    set(CURLOPT_HTTPGET, 1L);
  }
  // The caller's headers come after the defaults.
  lines.insert(lines.end(), request.headers.begin(), request.headers.end());
  for (const std::string& line : lines) {
    // On failure the list built so far is kept, and ~Impl frees it.
    curl_slist* grown = curl_slist_append(d.headerList, line.c_str());
    if (grown == nullptr) {
      set.Fail();
      break;
    }
    d.headerList = grown;
  }
  set(CURLOPT_HTTPHEADER, d.headerList);
}

// Runs the exchange until its head (status and headers) is in.
KesHttpStep awaitHead(KesHttpExchange::Impl& d, uint32_t& error) {
  // Adding the handle starts the transfer; every callback runs inside Drive.
  if (curl_multi_add_handle(d.multi, d.easy) != CURLM_OK) {
    error = kErrorNotEnoughMemory;
    return KesHttpStep::kSend;
  }
  d.Drive([&d] { return d.HeadReady(); });
  if (d.done && d.result != CURLE_OK && !d.bodyStarted) {
    // A proxy that refuses the tunnel answers like a server would have.
    long connectCode = 0;
    curl_easy_getinfo(d.easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);
    // The proxy's CONNECT status becomes the answer with no headers, and the result is reset so
    // Read ends cleanly with no body.
    if (connectCode >= 300 && !d.headComplete) {
      d.status = static_cast<uint32_t>(connectCode);
      d.contentLength.reset();
      d.setCookies.clear();
      d.result = CURLE_OK;
      return KesHttpStep::kDone;
    }
    // A redirect that could not be followed (too many, or to another scheme) is no answer.
    if (!(d.headComplete && d.status >= 200) || (d.followRedirects && isRedirect(d.status))) {
      // A transfer that failed after a complete final head keeps that head; its error surfaces
      // later in Read.
      error = mapCurlError(d.result);
      return KesHttpStep::kSend;
    }
  }
  if (d.status == 0) {
    error = kErrorHttpInvalidServerResponse;
    return KesHttpStep::kStatus;
  }
  return KesHttpStep::kDone;
}

}  // namespace

// Each failure returns the step it stopped at, with |error| set. Option failures before the
// address give an internal error, and those after it out of memory. kDone means the status and
// headers can be read.
KesHttpStep KesHttpExchange::Start(const KesHttpRequestSpec& request, uint32_t& error) {
  Impl& d = *impl_;
  d.easy = curl_easy_init();
  d.multi = curl_multi_init();
  if (d.easy == nullptr || d.multi == nullptr) {
    error = kErrorNotEnoughMemory;
    return KesHttpStep::kOpen;
  }
  OptionSetter set(d.easy);
  setTransferOptions(d, request, set);
  setProxyOptions(d, request, set);
  if (!set.ok()) {
    error = kErrorInternetInternalError;
    return KesHttpStep::kOpen;
  }
  if (const KesHttpStep failed = setAddress(d, request, set); failed != KesHttpStep::kDone) {
    error = kErrorInternetInvalidUrl;
    return failed;
  }
  setRequestOptions(d, request, set);
  if (!set.ok()) {
    error = kErrorNotEnoughMemory;
    return KesHttpStep::kOpenRequest;
  }
  return awaitHead(d, error);
}

// Status of the final answer's head; 0 before Start has run.
uint32_t KesHttpExchange::StatusCode() const {
  return impl_->status;
}

std::optional<uint64_t> KesHttpExchange::ContentLength() const {
  return impl_->contentLength;
}

// Only the final head's cookies within the count and size limits.
const std::vector<std::string>& KesHttpExchange::SetCookieHeaders() const {
  return impl_->setCookies;
}

// Returns 1..max bytes, 0 at a clean end or before Start, and -1 with |error| set on failure.
int64_t KesHttpExchange::Read(unsigned char* out, size_t max, uint32_t& error) {
  Impl& d = *impl_;
  if (max == 0 || d.easy == nullptr) {
    return 0;
  }
  while (d.PendingSize() == 0) {
    if (d.done) {
      if (d.result == CURLE_OK) {
        return 0;
      }
      error = mapCurlError(d.result);
      return -1;
    }
    if (d.paused) {
      d.paused = false;
      // curl_easy_pause may deliver the held chunk from inside the call, so pending bytes are
      // checked at once.
      curl_easy_pause(d.easy, CURLPAUSE_CONT);
      if (d.PendingSize() > 0) {
        break;
      }
    }
    // Stops as soon as bytes arrive or libcurl pauses again.
    d.Drive([&d] { return d.PendingSize() > 0 || d.paused; });
  }
  const size_t count = std::min(max, d.PendingSize());
  std::memcpy(out, d.pending.data() + d.pendingOffset, count);
  d.pendingOffset += count;
  // A drained buffer is reset, so the next append starts from the front.
  if (d.pendingOffset == d.pending.size()) {
    d.pending.clear();
    d.pendingOffset = 0;
  }
  return static_cast<int64_t>(count);
}

// Fills |out| up to |max|. After partial data an end or error returns the total, with |error| from
// the last Read, which stays 0 at a clean end.
int64_t KesHttpExchange::ReadFull(unsigned char* out, size_t max, uint32_t& error) {
  size_t total = 0;
  while (total < max) {
    uint32_t readError = 0;
    const int64_t count = Read(out + total, max - total, readError);
    if (count <= 0) {
      error = readError;
      if (total == 0) {
        return count;
      }
      break;
    }
    total += static_cast<size_t>(count);
  }
  return static_cast<int64_t>(total);
}

std::string KesHttpExchange::FailureText() const {
  // libcurl's message through CURLOPT_ERRORBUFFER, or one written by Drive; otherwise libcurl's
  // generic text for the result.
  if (impl_->errorText[0] != '\0') {
    return impl_->errorText;
  }
  return curl_easy_strerror(impl_->result);
}

}  // namespace kes::http

namespace kes::testing {

void overrideConnectedState(std::optional<uint32_t> flags) {
  // nullopt restores the real check; int64_t holds every uint32_t value apart from -1.
  http::connectedStateOverride.store(flags ? static_cast<int64_t>(*flags) : -1);
}

}  // namespace kes::testing
