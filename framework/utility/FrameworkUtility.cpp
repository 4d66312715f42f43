/*
 * Turns proxy text into a KesHttpProxy, builds cache paths under one root, and opens web addresses
 * on the IO thread. QuerySystemHttpProxy passes the system proxy text through proxySettingFromUrl,
 * which strips whitespace, scheme, path and user information, and then through proxyFromSetting,
 * which picks the http entry and requires exactly a host and a port. The cache queries build each
 * name with safeComponent or from filtered splitPieces output, so no part leaves the cache root,
 * and they create the folder with mode 0700 on every call. NavigateWithUserChoiceBrowser copies
 * the address and queues navigate, which launches the default handler's command or falls back to a
 * direct open.
 */
#include "FrameworkUtility.h"

#include <string>
#include <vector>

#include "FrameworkUtilityInternal.h"
#include "KesConvertUtil.h"
#include "KesDesktopBrowser.h"
#include "KesFileUtil.h"
#include "KesHttpTransport.h"
#include "KesKnownFolders.h"
#include "KesLogger.h"
#include "KesRunnable.h"
#include "KesTaskManager.h"

namespace kes {

namespace frameworkUtility {

namespace {

// Percent-decoding of a URL's user information ("+" stays itself there).
std::string percentDecode(const std::string& text) {
  // Each "+" becomes "%2B" before decoding, so it decodes back to "+" whatever urlDecodeBytes does
  // with a bare "+"; "a+b%40c" gives "a+b@c".
  std::string escaped;
  for (const char ch : text) {
    escaped += ch == '+' ? std::string("%2B") : std::string(1, ch);
  }
  return convertUtil::urlDecodeBytes(escaped);
}

// The decimal port; 0 for anything that is not a number from 1 to 65535.
uint16_t portOf(const KesString& text) {
  // More than five characters is rejected before accumulating, so value stays at most 99999 and
  // cannot overflow; "08080" gives 8080, while "65536", "0" and "80a" give 0.
  uint32_t value = 0;
  if (text.IsEmpty() || text.GetLength() > 5) {
    return 0;
  }
  for (const char16_t ch : text.Str()) {
    if (ch < u'0' || ch > u'9') {
      return 0;
    }
    value = value * 10 + (ch - u'0');
  }
  return value <= 65535 ? static_cast<uint16_t>(value) : 0;
}

}  // namespace

// The appended separator makes the last piece end like the others, and empty pieces are skipped:
// "a;;b" becomes "a;;b;", takes four cuts and adds "a" and "b". Pieces are appended to what
// |pieces| already holds, but past kMaxSplitCuts the vector is cleared and false returned. Empty
// text takes one cut and adds nothing.
bool splitPieces(const KesString& text, char16_t separator, std::vector<KesString>& pieces) {
  std::u16string rest = text.Str();
  rest.push_back(separator);
  size_t at = 0;
  int cuts = 0;
  while (at < rest.size()) {
    if (++cuts > kMaxSplitCuts) {
      pieces.clear();
      return false;
    }
    const size_t next = rest.find(separator, at);
    if (next > at) {
      pieces.emplace_back(rest.substr(at, next - at).c_str());
    }
    at = next + 1;
  }
  return true;
}

ProxySetting proxySettingFromUrl(const std::string& text) {
  ProxySetting setting;
  std::string rest = text;
  const size_t first = rest.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) {
    return setting;
  }
  rest.erase(0, first);
  rest.erase(rest.find_last_not_of(" \t\r\n") + 1);
  const size_t scheme = rest.find("://");
  if (scheme != std::string::npos) {
    rest.erase(0, scheme + 3);
  }
  const size_t path = rest.find('/');
  if (path != std::string::npos) {
    rest.resize(path);
  }
  const size_t at = rest.rfind('@');
  if (at != std::string::npos) {
    const std::string userInfo = rest.substr(0, at);
    rest.erase(0, at + 1);
    const size_t colon = userInfo.find(':');
    setting.userName = KesString::FromUtf8(percentDecode(userInfo.substr(0, colon)));
    if (colon != std::string::npos) {
      setting.password = KesString::FromUtf8(percentDecode(userInfo.substr(colon + 1)));
    }
  }
  // Any non-blank text counts as manual, even with no host; proxyFromSetting rejects it later.
  setting.manual = true;
  setting.serverList = KesString::FromUtf8(rest);
  return setting;
}

int proxyFromSetting(const ProxySetting& setting, KesHttpProxy& proxy) {
  KesString host;
  uint16_t port = 0;
  if (setting.manual) {
    std::vector<KesString> pieces;
    if (!splitPieces(setting.serverList, u';', pieces)) {
      return 0;
    }
    KesString server = setting.serverList;
    bool found = false;
    for (const KesString& piece : pieces) {
      // For "https=a:1;http=b:8080" the second piece matches and Mid(5) leaves "b:8080"; "https="
      // does not contain "http=".
      if (piece.Find(u"http=") >= 0) {
        server = piece.Mid(5);
        found = true;
        break;
      }
    }
    // A list of entries per scheme without one for http names no HTTP proxy; taken whole,
    // "https=host:port" would make "https=host" the host.
    if (!found && server.Find(u"=") >= 0) {
      server.Empty();
    }
    std::vector<KesString> parts;
    // Empty pieces are dropped, so "host:" gives one part and "a:b:c" three, and both are rejected
    // by the size check below.
    if (!splitPieces(server, u':', parts)) {
      return 0;
    }
    if (parts.size() == 2) {
      host = parts[0];
      port = portOf(parts[1]);
    }
  }
  // A non-manual setting never sets host, so it ends here too.
  if (host.IsEmpty() || port == 0) {
    return 0;
  }
  // The port is printed back as a decimal number, so "08080" in the setting becomes "8080".
  proxy.proxy = KesString::FormatString(u"%s:%d", host.GetString(), static_cast<int>(port));
  // A credential longer than kMaxProxyCredentialChars is replaced by an empty string, not
  // shortened, and the proxy is still returned.
  proxy.userName =
      setting.userName.GetLength() <= kMaxProxyCredentialChars ? setting.userName : KesString();
  proxy.password =
      setting.password.GetLength() <= kMaxProxyCredentialChars ? setting.password : KesString();
  return 1;
}

}  // namespace frameworkUtility

namespace {

using namespace frameworkUtility;

constexpr const char* kNavigateFunction = "`anonymous-namespace'::IONavigateWithUserChoiceBrowser";
constexpr const char* kNavigateFile = "FrameworkUtilify";

// A failed start is only logged with the program name and the error text; the caller is not told.
void launch(const std::vector<std::string>& argv) {
  std::string error;
  if (!browserUtil::launchDetached(argv, error)) {
    Logger(KesLogLevelWarn, kNavigateFunction, kNavigateFile, __LINE__)
        .message.Format(u"Start Failed: %S (%S)", argv[0].c_str(), error.c_str());
  }
}

void openDirectly(const KesString& url) {
  launch(browserUtil::directOpenCommand(url));
}

// No default handler or an Exec line that browserLaunchFor does not make into a command both end
// in a direct open; only kCommand runs the handler's argv.
void navigate(const KesString& url) {
  Logger(KesLogLevelInfo, kNavigateFunction, kNavigateFile, __LINE__)
      .message.Format(u"Open URL in Browser: %s", url.GetString());
  browserUtil::DesktopHandler handler;
  if (!browserUtil::defaultHttpHandler(handler)) {
    Logger(KesLogLevelInfo, kNavigateFunction, kNavigateFile, __LINE__)
        .message.Format(u"Direct Shell Executing, Url: %s", url.GetString());
    openDirectly(url);
    return;
  }
  const browserUtil::BrowserLaunch command =
      browserUtil::browserLaunchFor(handler.exec, url, handler.name, handler.icon, handler.path);
  if (command.kind == browserUtil::BrowserLaunchKind::kCommand) {
    Logger(KesLogLevelInfo, kNavigateFunction, kNavigateFile, __LINE__)
        .message.Format(u"Shell Executing\r\nProgId: %s\r\nRegistry: %s\r\nFile: %s\r\nParam: %s",
                        handler.id.GetString(), handler.exec.GetString(), command.file.GetString(),
                        command.params.GetString());
    launch(command.argv);
    return;
  }
  Logger(KesLogLevelInfo, kNavigateFunction, kNavigateFile, __LINE__)
      .message.Format(u"Registry Unrecognizable: %s\r\nDirect Shell Executing, Url: %s",
                      handler.exec.GetString(), url.GetString());
  openDirectly(url);
}

const KesString kCacheProduct = u"Quillon";

KesString cacheRoot() {
  KesString root = folderUtil::cacheRootFolder();
  root.AppendChar(u'/');
  root.Append(kCacheProduct);
  return root;
}

// One path component made of caller's text: separators cannot lead out of the folder.
KesString safeComponent(const char16_t* text) {
  // A null text gives an empty name; "../x" becomes ".._x" and ".." alone becomes "_".
  KesString name(text != nullptr ? text : u"");
  name.Replace(u'/', u'_');
  name.Replace(u'\\', u'_');
  if (name.Compare(u".") == 0 || name.Compare(u"..") == 0) {
    name = u"_";
  }
  return name;
}

// Always adds one "/", whether or not |folder| already ends with one.
KesString joined(const KesString& folder, const KesString& name) {
  KesString path = folder;
  path.AppendChar(u'/');
  path.Append(name.GetString());
  return path;
}

}  // namespace

int FrameworkUtility::QuerySystemHttpProxy(KesHttpProxy& proxy) {
  return proxyFromSetting(proxySettingFromUrl(http::systemProxy()), proxy);
}

// atLeft u"alice" and atRight u"demo" give "<cache root>/alice@demo". createFolderPath's outcome
// is not checked, so the path is returned either way.
KesString FrameworkUtility::QueryUserCacheFolderPath(const char16_t* atRight,
                                                     const char16_t* atLeft) {
  KesString name = safeComponent(atLeft);
  name.AppendChar(u'@');
  name.Append(safeComponent(atRight).GetString());
  const KesString folder = joined(cacheRoot(), name);
  folderUtil::createFolderPath(folder, 0700);
  return folder;
}

KesString FrameworkUtility::QueryUserCacheFilePath(const char16_t* atRight,
                                                   const char16_t* atLeft,
                                                   const char16_t* file) {
  return joined(QueryUserCacheFolderPath(atRight, atLeft), safeComponent(file));
}

KesString FrameworkUtility::QueryCacheFolderPath(const KesString& sub) {
  KesString folder = cacheRoot();
  KesString path = sub;
  // Backslashes are unified first so both separators split; "a\..\b/./c" yields "a", "b" and "c"
  // under the root. If splitting exceeds the cut limit, parts is empty and the cache root itself
  // is returned.
  path.Replace(u'\\', u'/');
  std::vector<KesString> parts;
  splitPieces(path, u'/', parts);
  for (const KesString& part : parts) {
    if (part.Compare(u".") != 0 && part.Compare(u"..") != 0) {
      folder = joined(folder, part);
    }
  }
  folderUtil::createFolderPath(folder, 0700);
  return folder;
}

KesString FrameworkUtility::QueryCacheFilePath(const KesString& sub, const char16_t* file) {
  return joined(QueryCacheFolderPath(sub), safeComponent(file));
}

void FrameworkUtility::NavigateWithUserChoiceBrowser(const char16_t* url) {
  // The text is copied because the caller's pointer may not live until the IO thread runs
  // navigate; a null address becomes an empty one.
  const KesString copy(url != nullptr ? url : u"");
  KesTaskManager::QueueRunnable(kKesThreadKeyIO,
                                new KesFunctionalRunnable([copy] { navigate(copy); }));
}

}  // namespace kes
