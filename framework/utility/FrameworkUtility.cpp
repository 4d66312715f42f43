#include "FrameworkUtility.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "FrameworkUtilityInternal.h"
#include "KesConvertUtil.h"
#include "KesFileUtil.h"
#include "KesHttpTransport.h"
#include "KesKnownFolders.h"
#include "KesLogger.h"
#include "KesRunnable.h"
#include "KesTaskManager.h"

extern char** environ;

namespace kes {

namespace frameworkUtility {

namespace {

// Percent-decoding of a URL's user information ("+" stays itself there).
std::string percentDecode(const std::string& text) {
  std::string escaped;
  for (const char ch : text) {
    escaped += ch == '+' ? std::string("%2B") : std::string(1, ch);
  }
  return convertUtil::urlDecodeBytes(escaped);
}

// The decimal port; 0 for anything that is not a number from 1 to 65535.
uint16_t portOf(const KesString& text) {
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
    if (!splitPieces(server, u':', parts)) {
      return 0;
    }
    if (parts.size() == 2) {
      host = parts[0];
      port = portOf(parts[1]);
    }
  }
  if (host.IsEmpty() || port == 0) {
    return 0;
  }
  proxy.proxy = KesString::FormatString(u"%s:%d", host.GetString(), static_cast<int>(port));
  proxy.userName =
      setting.userName.GetLength() <= kMaxProxyCredentialChars ? setting.userName : KesString();
  proxy.password =
      setting.password.GetLength() <= kMaxProxyCredentialChars ? setting.password : KesString();
  return 1;
}

// ---- desktop entries

namespace {

struct Token {
  std::u16string text;
  size_t end = 0;  // where the token ends in the command
};

// The arguments of an Exec line: blanks separate them; inside double quotes a backslash
// takes the next character as it is.
std::vector<Token> tokenize(const std::u16string& command) {
  std::vector<Token> tokens;
  size_t i = 0;
  const size_t n = command.size();
  while (i < n) {
    while (i < n && (command[i] == u' ' || command[i] == u'\t')) {
      ++i;
    }
    if (i >= n) {
      break;
    }
    Token token;
    while (i < n && command[i] != u' ' && command[i] != u'\t') {
      if (command[i] == u'"') {
        ++i;
        while (i < n && command[i] != u'"') {
          if (command[i] == u'\\' && i + 1 < n) {
            ++i;
          }
          token.text.push_back(command[i++]);
        }
        if (i < n) {
          ++i;
        }
      } else {
        token.text.push_back(command[i++]);
      }
    }
    token.end = i;
    tokens.push_back(std::move(token));
  }
  return tokens;
}

bool isUrlCode(char16_t code) {
  return code == u'u' || code == u'U';
}

// Whether |text| holds the field code %u or %U (a "%%" is a plain percent sign).
bool hasUrlCode(const std::u16string& text, bool atStartOnly) {
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] == u'%') {
      if (isUrlCode(text[i + 1])) {
        return true;
      }
      ++i;
    }
    if (atStartOnly) {
      return false;
    }
  }
  return false;
}

std::u16string expandCodes(const std::u16string& text,
                           const KesString& url,
                           const KesString& name,
                           const KesString& location) {
  std::u16string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != u'%' || i + 1 >= text.size()) {
      out.push_back(text[i]);
      continue;
    }
    const char16_t code = text[++i];
    if (isUrlCode(code)) {
      out += url.Str();
    } else if (code == u'%') {
      out.push_back(u'%');
    } else if (code == u'c') {
      out += name.Str();
    } else if (code == u'k') {
      out += location.Str();
    }
    // Other field codes stand for nothing here.
  }
  return out;
}

}  // namespace

BrowserLaunch browserLaunchFor(const KesString& exec,
                               const KesString& url,
                               const KesString& name,
                               const KesString& icon,
                               const KesString& location) {
  BrowserLaunch launch;
  KesString trimmed = exec;
  trimmed.Trim();
  const std::vector<Token> tokens = tokenize(trimmed.Str());
  bool hasUrl = false;
  for (const Token& token : tokens) {
    hasUrl = hasUrl || hasUrlCode(token.text, false);
  }
  if (tokens.empty() || !hasUrl || hasUrlCode(tokens[0].text, true)) {
    return launch;
  }
  for (const Token& token : tokens) {
    const std::u16string& text = token.text;
    if (text.size() == 2 && text[0] == u'%' && text[1] != u'%' && !isUrlCode(text[1]) &&
        text[1] != u'c' && text[1] != u'k') {
      // %i becomes "--icon <Icon>"; the file codes and the deprecated ones stand for nothing.
      if (text[1] == u'i' && !icon.IsEmpty()) {
        launch.argv.push_back("--icon");
        launch.argv.push_back(icon.ToUtf8());
      }
      continue;
    }
    launch.argv.push_back(KesString(expandCodes(text, url, name, location).c_str()).ToUtf8());
  }
  if (launch.argv.empty()) {
    return launch;
  }
  launch.kind = BrowserLaunchKind::kCommand;
  launch.file = KesString::FromUtf8(launch.argv[0]);
  KesString params = trimmed.Mid(static_cast<int>(tokens[0].end));
  params.Replace(KesString(u"%u"), url);
  params.Replace(KesString(u"%U"), url);
  launch.params = params;
  return launch;
}

namespace {

// Configuration files this small are all a desktop keeps; larger ones are not read.
constexpr std::streamsize kMaxConfigFileBytes = 1 << 20;

std::string environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// An XDG base folder variable: its absolute value, else the fallback.
std::string baseFolder(const char* variable, const std::string& fallback) {
  std::string value = environmentValue(variable);
  return !value.empty() && value[0] == '/' ? value : fallback;
}

std::vector<std::string> folderList(const char* variable, const std::string& fallback) {
  std::string value = environmentValue(variable);
  if (value.empty()) {
    value = fallback;
  }
  std::vector<std::string> folders;
  size_t at = 0;
  while (at <= value.size()) {
    const size_t next = std::min(value.find(':', at), value.size());
    const std::string folder = value.substr(at, next - at);
    if (!folder.empty() && folder[0] == '/') {
      folders.push_back(folder);
    }
    at = next + 1;
  }
  return folders;
}

bool readSmallFile(const std::string& path, std::string& text) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    return false;
  }
  text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return text.size() <= static_cast<size_t>(kMaxConfigFileBytes);
}

std::string trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

bool loadDesktopFile(const std::string& path, DesktopHandler& handler) {
  std::string text;
  if (!readSmallFile(path, text)) {
    return false;
  }
  std::string exec;
  std::string name;
  std::string icon;
  keyFileValue(text, "Desktop Entry", "Exec", exec);
  keyFileValue(text, "Desktop Entry", "Name", name);
  keyFileValue(text, "Desktop Entry", "Icon", icon);
  handler.path = KesString::FromUtf8(path);
  handler.exec = KesString::FromUtf8(unescapeDesktopValue(exec));
  handler.name = KesString::FromUtf8(unescapeDesktopValue(name));
  handler.icon = KesString::FromUtf8(unescapeDesktopValue(icon));
  return true;
}

// The installed desktop file of |id| in the applications folders ("a-b.desktop" may also
// live at "a/b.desktop").
bool findDesktopFile(const std::string& id,
                     const std::vector<std::string>& dataFolders,
                     DesktopHandler& handler) {
  if (id.empty() || id.find('/') != std::string::npos || id == "." || id == "..") {
    return false;
  }
  std::string nested = id;
  const size_t dash = nested.find('-');
  if (dash != std::string::npos) {
    nested[dash] = '/';
  }
  for (const std::string& folder : dataFolders) {
    for (const std::string& name : {id, nested}) {
      if (loadDesktopFile(folder + "/applications/" + name, handler)) {
        handler.id = KesString::FromUtf8(id);
        return true;
      }
    }
  }
  return false;
}

}  // namespace

bool keyFileValue(const std::string& text,
                  const std::string& group,
                  const std::string& key,
                  std::string& value) {
  bool inGroup = false;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) {
      end = text.size();
    }
    const std::string line = trimmed(text.substr(at, end - at));
    at = end + 1;
    if (line.empty() || line[0] == '#') {
      continue;
    }
    if (line[0] == '[') {
      inGroup = line == "[" + group + "]";
      continue;
    }
    const size_t equals = line.find('=');
    if (inGroup && equals != std::string::npos && trimmed(line.substr(0, equals)) == key) {
      value = trimmed(line.substr(equals + 1));
      return true;
    }
  }
  return false;
}

std::string unescapeDesktopValue(const std::string& value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      const char next = value[++i];
      out.push_back(next == 's'   ? ' '
                    : next == 'n' ? '\n'
                    : next == 't' ? '\t'
                    : next == 'r' ? '\r'
                                  : next);
    } else {
      out.push_back(value[i]);
    }
  }
  return out;
}

bool defaultHttpHandler(DesktopHandler& handler) {
  const std::string home = folderUtil::homeFolder().ToUtf8();
  std::vector<std::string> configFolders = {baseFolder("XDG_CONFIG_HOME", home + "/.config")};
  for (const std::string& folder : folderList("XDG_CONFIG_DIRS", "/etc/xdg")) {
    configFolders.push_back(folder);
  }
  std::vector<std::string> dataFolders = {baseFolder("XDG_DATA_HOME", home + "/.local/share")};
  for (const std::string& folder : folderList("XDG_DATA_DIRS", "/usr/local/share:/usr/share")) {
    dataFolders.push_back(folder);
  }
  std::vector<std::string> desktops;
  std::string current = environmentValue("XDG_CURRENT_DESKTOP");
  for (char& ch : current) {
    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  }
  size_t at = 0;
  while (at < current.size()) {
    const size_t next = std::min(current.find(':', at), current.size());
    if (next > at) {
      desktops.push_back(current.substr(at, next - at));
    }
    at = next + 1;
  }
  std::vector<std::string> lists;
  auto addLists = [&](const std::string& folder) {
    for (const std::string& desktop : desktops) {
      lists.push_back(folder + "/" + desktop + "-mimeapps.list");
    }
    lists.push_back(folder + "/mimeapps.list");
  };
  for (const std::string& folder : configFolders) {
    addLists(folder);
  }
  for (const std::string& folder : dataFolders) {
    addLists(folder + "/applications");
  }
  for (const std::string& list : lists) {
    std::string text;
    std::string ids;
    if (!readSmallFile(list, text) ||
        !keyFileValue(text, "Default Applications", "x-scheme-handler/http", ids)) {
      continue;
    }
    size_t from = 0;
    while (from < ids.size()) {
      const size_t next = std::min(ids.find(';', from), ids.size());
      if (findDesktopFile(trimmed(ids.substr(from, next - from)), dataFolders, handler)) {
        return true;
      }
      from = next + 1;
    }
  }
  return false;
}

}  // namespace frameworkUtility

namespace {

using namespace frameworkUtility;

constexpr const char* kNavigateFunction = "`anonymous-namespace'::IONavigateWithUserChoiceBrowser";
constexpr const char* kNavigateFile = "FrameworkUtilify";

// Starts |argv| as a program of its own session, without a shell, and reaps it when it ends.
bool spawnDetached(const std::vector<std::string>& argv, std::string& error) {
  std::vector<char*> args;
  for (const std::string& arg : argv) {
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) {
    sigaddset(&defaults, signal);
  }
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  pid_t child = 0;
  const int result = posix_spawnp(&child, args[0], &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (result != 0) {
    error = std::strerror(result);
    return false;
  }
  // A browser may run for hours; a thread of its own waits for it so it leaves no zombie.
  std::thread([child] {
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

void launch(const std::vector<std::string>& argv) {
  std::string error;
  if (!spawnDetached(argv, error)) {
    Logger(KesLogLevelWarn, kNavigateFunction, kNavigateFile, __LINE__)
        .message.Format(u"Start Failed: %S (%S)", argv[0].c_str(), error.c_str());
  }
}

void openDirectly(const KesString& url) {
  launch({"xdg-open", url.ToUtf8()});
}

void navigate(const KesString& url) {
  Logger(KesLogLevelInfo, kNavigateFunction, kNavigateFile, __LINE__)
      .message.Format(u"Open URL in Browser: %s", url.GetString());
  DesktopHandler handler;
  if (!defaultHttpHandler(handler)) {
    Logger(KesLogLevelInfo, kNavigateFunction, kNavigateFile, __LINE__)
        .message.Format(u"Direct Shell Executing, Url: %s", url.GetString());
    openDirectly(url);
    return;
  }
  const BrowserLaunch command =
      browserLaunchFor(handler.exec, url, handler.name, handler.icon, handler.path);
  if (command.kind == BrowserLaunchKind::kCommand) {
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
  KesString name(text != nullptr ? text : u"");
  name.Replace(u'/', u'_');
  name.Replace(u'\\', u'_');
  if (name.Compare(u".") == 0 || name.Compare(u"..") == 0) {
    name = u"_";
  }
  return name;
}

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
  const KesString copy(url != nullptr ? url : u"");
  KesTaskManager::QueueRunnable(kKesThreadKeyIO,
                                new KesFunctionalRunnable([copy] { navigate(copy); }));
}

}  // namespace kes
