// FrameworkUtility: static helpers the framework offers to modules: the user's system HTTP
// proxy, per-user cache folders, and opening a web address in the user's default browser.
//
//   kes::KesHttpProxy proxy;
//   if (kes::FrameworkUtility::QuerySystemHttpProxy(proxy)) { worker.SetProxySetting(proxy); }
//   kes::KesString portraits = kes::FrameworkUtility::QueryUserCacheFolderPath(u"demo", u"alice");
//   kes::FrameworkUtility::NavigateWithUserChoiceBrowser(u"https://example.test/page");
//
// Proxy: the http_proxy (else HTTP_PROXY) variable in URL form ("http://user:pw@host:port/",
// the scheme, user, password and path optional), else the desktop's manual proxy (GNOME's
// "org.gnome.system.proxy" in mode "manual", with its credentials). The server text goes
// through the proxy list rules: of the ";"-separated pieces the first containing "http=" is
// taken without its first five characters (else the whole text, unless it is a list of
// entries for other schemes, which names no HTTP proxy), and it is used only when it
// splits at ":" into exactly two pieces, host and a port other than 0. Automatic
// configuration is not followed: only a manual proxy counts.
//
// Cache folders live under "<XDG cache home>/Quillon" and are created with mode 0700. A user
// folder is named "<atLeft>@<atRight>". Names never leave the cache root: "/" and "\" inside
// the two names and inside a file name become "_", and "." and ".." components are dropped
// from a sub path.
//
// Browser: NavigateWithUserChoiceBrowser hands the address to thread 2 ("KesIO") and returns.
// There the default handler of "x-scheme-handler/http" (the XDG MIME associations) is looked
// up and its desktop file's Exec line is run with %u/%U replaced by the address; an Exec line
// without them, or with one inside its program, and a missing handler make the address go
// to "xdg-open" instead (the desktop pieces are the foundation's, KesDesktopBrowser.h). The address
// is always one argument of the started program; no shell is involved. Failures are logged, never
// reported.
//
// Thread: any; the operations keep no state.

#pragma once

#include "KesFrameworkExport.h"
#include "KesHttpResult.h"
#include "KesString.h"

namespace kes {

class KES_FRAMEWORK_EXPORT FrameworkUtility {
 public:
  FrameworkUtility() = delete;

  // 1 and |proxy| filled when a manual HTTP proxy with host and port is set; otherwise 0 and
  // |proxy| unchanged.
  static int QuerySystemHttpProxy(KesHttpProxy& proxy);

  static KesString QueryUserCacheFolderPath(const char16_t* atRight, const char16_t* atLeft);
  static KesString QueryUserCacheFilePath(const char16_t* atRight,
                                          const char16_t* atLeft,
                                          const char16_t* file);
  static KesString QueryCacheFolderPath(const KesString& sub);
  static KesString QueryCacheFilePath(const KesString& sub, const char16_t* file);

  static void NavigateWithUserChoiceBrowser(const char16_t* url);
};

}  // namespace kes
