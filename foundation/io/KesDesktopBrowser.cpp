/*
 * Finds the desktop's default web browser and starts it as a detached process. defaultHttpHandler
 * searches the XDG mimeapps.list files for the http scheme handler and loads the first installed
 * desktop file it lists. browserLaunchFor turns that file's Exec line into an argument vector with
 * the field codes expanded. launchDetached spawns the program in a new session and reaps it on its
 * own thread.
 */
#include "KesDesktopBrowser.h"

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
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "KesKnownFolders.h"

// Passed to posix_spawnp so the child inherits this process's environment.
extern char** environ;

namespace kes::browserUtil {

namespace {

// One argument of an Exec line after its quotes are removed. Its end position lets
// browserLaunchFor cut off the parameters that follow the program.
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
      // A quoted run can sit inside a token: a"b c"d gives the single token ab cd. A missing
      // closing quote ends the token at the end of the command.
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
bool hasUrlCode(const std::u16string& text) {
  // Stepping past the character after a "%" keeps "%%u" from counting: that pair is a literal
  // percent sign, and the "u" is then plain text.
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] == u'%') {
      if (isUrlCode(text[i + 1])) {
        return true;
      }
      ++i;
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
    // Advancing i consumes the code letter, so "%%" yields one percent sign and an unknown code
    // such as "%f" yields nothing.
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
    hasUrl = hasUrl || hasUrlCode(token.text);
  }
  // The address never becomes (part of) the program: "%u browser" and "/opt/%u" are no
  // commands.
  if (tokens.empty() || !hasUrl || hasUrlCode(tokens[0].text)) {
    return launch;
  }
  for (const Token& token : tokens) {
    const std::u16string& text = token.text;
    // A token that is exactly one field code other than %u, %U, %%, %c or %k is dropped, so "%f"
    // adds no empty argument. Codes inside longer tokens go to expandCodes instead.
    if (text.size() == 2 && text[0] == u'%' && text[1] != u'%' && !isUrlCode(text[1]) &&
        text[1] != u'c' && text[1] != u'k') {
      // %i becomes "--icon <Icon>"; the file codes and the deprecated ones stand for nothing.
      if (text[1] == u'i' && !icon.IsEmpty()) {
        launch.argv.push_back("--icon");
        launch.argv.push_back(icon.ToUtf8());
      }
      continue;
    }
    // The URL is substituted whole into its token, so spaces in it never split the argument.
    launch.argv.push_back(KesString(expandCodes(text, url, name, location).c_str()).ToUtf8());
  }
  if (launch.argv.empty()) {
    return launch;
  }
  launch.kind = BrowserLaunchKind::kCommand;
  launch.file = KesString::FromUtf8(launch.argv[0]);
  // params keep the raw text after the program with only %u and %U replaced; quotes and other
  // field codes stay as written, unlike in argv.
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
  // A relative or empty value gives the fallback: XDG_CONFIG_HOME=".cfg" yields home + "/.config".
  return !value.empty() && value[0] == '/' ? value : fallback;
}

// Splits a colon-separated list and keeps the absolute entries in order. An unset or empty
// variable uses the fallback, so "/usr/local/share:/usr/share" gives those two folders.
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
  // The whole file is read before the size is tested; a file over 1 << 20 bytes returns false.
  return text.size() <= static_cast<size_t>(kMaxConfigFileBytes);
}

std::string trimmed(const std::string& text) {
  // Strips spaces, tabs and carriage returns at both ends, so lines ending in CRLF compare like LF
  // lines. An all-blank line gives "".
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// Missing keys leave empty strings; only a file that cannot be opened or is too large makes this
// fail.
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
  // Only the first dash becomes a folder, so "org-foo-bar.desktop" is also tried as
  // "org/foo-bar.desktop".
  const size_t dash = nested.find('-');
  if (dash != std::string::npos) {
    nested[dash] = '/';
  }
  // Folders are tried in order, and within each the flat name before the nested one, so the match
  // in the earliest folder wins.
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

// Tracks whether the latest group header equals "[group]" exactly and returns the first matching
// key in it, trimmed. A later header of the same name turns the search back on; lines starting
// with "#" are skipped.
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
      // Only the first "=" splits the line, so "Exec=a=b" gives "a=b".
      value = trimmed(line.substr(equals + 1));
      return true;
    }
  }
  return false;
}

// Turns \s, \n, \t and \r into their characters and any other escaped character into itself, so
// "\\" gives one backslash. A lone backslash at the end is kept.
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

// Lists are read in this order: the user config folder, then XDG_CONFIG_DIRS, then the
// applications folders under the data folders. In each folder, the desktop-specific lists come
// before mimeapps.list.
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
  // Lower-casing makes "X:Y" yield "x-mimeapps.list" and "y-mimeapps.list".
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
    // The ids are separated by semicolons and tried in order; an id with no loadable desktop file
    // falls through to the next.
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

// Executable means a regular file that access() allows this process to run. A name with a slash is
// checked as a path; any other name is looked up in each $PATH folder.
bool programExists(const std::string& program) {
  const auto executable = [](const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           access(path.c_str(), X_OK) == 0;
  };
  if (program.empty()) {
    return false;
  }
  if (program.find('/') != std::string::npos) {
    return executable(program);
  }
  // An empty entry of $PATH is the current folder, as the program's start would take it.
  const std::string path = environmentValue("PATH");
  size_t at = 0;
  while (at <= path.size()) {
    const size_t next = std::min(path.find(':', at), path.size());
    // PATH "/bin::/usr/bin" tries /bin, then ".", then /usr/bin. An unset PATH tries only ".".
    const std::string folder = next > at ? path.substr(at, next - at) : ".";
    if (executable(folder + "/" + program)) {
      return true;
    }
    at = next + 1;
  }
  return false;
}

std::vector<std::string> directOpenCommand(const KesString& url) {
  return {"xdg-open", url.ToUtf8()};
}

bool launchDetached(const std::vector<std::string>& argv, std::string& error) {
  if (argv.empty() || argv[0].empty()) {
    error = "no program";
    return false;
  }
  std::vector<char*> args;
  for (const std::string& arg : argv) {
    // posix_spawnp takes non-const pointers; the strings in argv outlive the call.
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // The child reads standard input from /dev/null, and every descriptor from 3 up is closed in it,
  // so it keeps only this process's stdout and stderr.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  // These signals are reset to default handling and the mask is emptied, so an ignore or a block
  // set in this process does not carry into the browser.
  for (const int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) {
    sigaddset(&defaults, signal);
  }
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // POSIX_SPAWN_SETSID starts the child in a new session, apart from this process's terminal and
  // process group.
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  pid_t child = 0;
  const int result = posix_spawnp(&child, args[0], &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawnp returns the error number instead of setting errno, hence strerror(result).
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

}  // namespace kes::browserUtil
