// The pieces of FrameworkUtility that tests reach directly: the proxy text rules and the
// browser command of a desktop entry.
//
// Thread: any; nothing here keeps state.

#pragma once

#include <string>
#include <vector>

#include "KesFrameworkExport.h"
#include "KesHttpResult.h"
#include "KesString.h"

namespace kes::frameworkUtility {

// More cuts than this abandon a split.
inline constexpr int kMaxSplitCuts = 500000;
// Longest proxy user name or password taken; a longer one counts as unavailable.
inline constexpr int kMaxProxyCredentialChars = 2048;

// Splits |text| at |separator|, keeping the non-empty pieces; false (pieces unusable) after
// more than kMaxSplitCuts cuts.
KES_FRAMEWORK_EXPORT bool splitPieces(const KesString& text,
                                      char16_t separator,
                                      std::vector<KesString>& pieces);

// What the system says about its proxy.
struct ProxySetting {
  bool manual = false;  // a manual proxy is configured
  KesString serverList;
  KesString userName;
  KesString password;
};

// A proxy variable's value (URL form, or a bare server list) as a setting: the scheme and the
// path are dropped, the user and password (percent-encoded) taken from before the last "@".
KES_FRAMEWORK_EXPORT ProxySetting proxySettingFromUrl(const std::string& text);
// The proxy list rules: 1 and |proxy| filled, or 0 and |proxy| unchanged.
KES_FRAMEWORK_EXPORT int proxyFromSetting(const ProxySetting& setting, KesHttpProxy& proxy);

// How a browser command was understood.
enum class BrowserLaunchKind {
  kCommand,         // run |argv|
  kUnrecognizable,  // the Exec line has no %u/%U, or starts with one
};

struct BrowserLaunch {
  BrowserLaunchKind kind = BrowserLaunchKind::kUnrecognizable;
  std::vector<std::string> argv;  // UTF-8; argv[0] is the program
  KesString file;                 // the program, for the log
  KesString params;               // the rest of the Exec line with the address, for the log
};

// The command of a desktop entry's Exec line (the desktop file's escapes already decoded)
// for |url|. |name|, |icon| and |location| fill %c, %i and %k.
KES_FRAMEWORK_EXPORT BrowserLaunch browserLaunchFor(const KesString& exec,
                                                    const KesString& url,
                                                    const KesString& name = KesString(),
                                                    const KesString& icon = KesString(),
                                                    const KesString& location = KesString());

// The value of |key| in |group| of a desktop-style key file (mimeapps.list, a .desktop
// file), as written; false when absent.
KES_FRAMEWORK_EXPORT bool keyFileValue(const std::string& text,
                                       const std::string& group,
                                       const std::string& key,
                                       std::string& value);
// A desktop file's string value with its escapes (\s, \n, \t, \r, \\) decoded.
KES_FRAMEWORK_EXPORT std::string unescapeDesktopValue(const std::string& value);

// The desktop file id of the default handler of "x-scheme-handler/http" by the XDG MIME
// associations, with the desktop file's path, Exec, Name and Icon; false when there is none.
struct DesktopHandler {
  KesString id;
  KesString path;
  KesString exec;
  KesString name;
  KesString icon;
};
KES_FRAMEWORK_EXPORT bool defaultHttpHandler(DesktopHandler& handler);

}  // namespace kes::frameworkUtility
