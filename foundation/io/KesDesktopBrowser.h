// browserUtil: the user's default web browser as the desktop names it, and starting it.
// Both the framework's and the UI toolkit's browser navigation are built on these pieces;
// each writes its own log entries around them.
//
//   browserUtil::DesktopHandler handler;
//   if (browserUtil::defaultHttpHandler(handler)) {
//     const browserUtil::BrowserLaunch launch = browserUtil::browserLaunchFor(
//         handler.exec, url, handler.name, handler.icon, handler.path);
//     if (launch.kind == browserUtil::BrowserLaunchKind::kCommand) {
//       std::string error;
//       browserUtil::launchDetached(launch.argv, error);
//     }
//   }
//
// The default handler is the first installed desktop entry that the XDG MIME associations
// ("mimeapps.list" in the config folders, desktop-specific lists first, then in the
// applications folders of the data folders) name for "x-scheme-handler/http". Its Exec line
// is the command: %u and %U stand for the address; an Exec line without them, or with one
// inside its program (its first argument), is not usable, so that an address never chooses
// the program that runs. The address is always one argument of its own; no shell is
// involved anywhere.
//
// Thread: any; nothing here keeps state. The environment and the desktop's files are only
// read.

#pragma once

#include <string>
#include <vector>

#include "KesExport.h"
#include "KesString.h"

namespace kes::browserUtil {

// How a browser command was understood.
enum class BrowserLaunchKind {
  kCommand,         // run |argv|
  kUnrecognizable,  // the Exec line has no %u/%U, or one inside its program
};

struct BrowserLaunch {
  BrowserLaunchKind kind = BrowserLaunchKind::kUnrecognizable;
  std::vector<std::string> argv;  // UTF-8; argv[0] is the program
  KesString file;                 // the program, for the log
  KesString params;               // the rest of the Exec line with the address, for the log
};

// The command of a desktop entry's Exec line (the desktop file's escapes already decoded)
// for |url|. |name|, |icon| and |location| fill %c, %i and %k.
KES_EXPORT BrowserLaunch browserLaunchFor(const KesString& exec,
                                          const KesString& url,
                                          const KesString& name = KesString(),
                                          const KesString& icon = KesString(),
                                          const KesString& location = KesString());

// The value of |key| in |group| of a desktop-style key file (mimeapps.list, a .desktop
// file), as written; false when absent.
KES_EXPORT bool keyFileValue(const std::string& text,
                             const std::string& group,
                             const std::string& key,
                             std::string& value);
// A desktop file's string value with its escapes (\s, \n, \t, \r, \\) decoded.
KES_EXPORT std::string unescapeDesktopValue(const std::string& value);

// The default handler of "x-scheme-handler/http": its desktop file id, path, Exec, Name and
// Icon; false when there is none.
struct DesktopHandler {
  KesString id;
  KesString path;
  KesString exec;
  KesString name;
  KesString icon;
};
KES_EXPORT bool defaultHttpHandler(DesktopHandler& handler);

// Whether |program| names an executable file: a name with a "/" as it stands, any other name
// in the folders of $PATH (as starting it would look for it).
KES_EXPORT bool programExists(const std::string& program);

// The command that hands |url| to the desktop's own opener ("xdg-open").
KES_EXPORT std::vector<std::string> directOpenCommand(const KesString& url);

// Starts |argv| (argv[0] looked up in $PATH when it has no "/") as a program of its own
// session with standard input from /dev/null and no other inherited descriptors; a thread
// of its own reaps it when it ends. False with |error| when it could not be started.
[[nodiscard]] KES_EXPORT bool launchDetached(const std::vector<std::string>& argv,
                                             std::string& error);

}  // namespace kes::browserUtil
