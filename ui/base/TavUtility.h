// TavUtility: static helpers of the toolkit for dialogs and menus.
//
// NavigateWithUserChoiceBrowser opens a web address in the browser the user chose for http
// links: the default handler of "x-scheme-handler/http" by the desktop's MIME associations,
// started with its desktop entry's Exec line, %u/%U replaced by the address. When there is no
// such handler, when its Exec line has no usable %u/%U (none, or one inside the program) or
// when its program is not installed, the address goes to "xdg-open" instead. The address is
// always one argument of the started program, never seen by a shell; the program runs
// detached in a session of its own. Each step is written to the log; a failure to start is
// logged, never reported.
//
//   tav::TavUtility::NavigateWithUserChoiceBrowser(u"https://example.test/page");
//
// Thread: any (the UI thread in practice); the call reads a few small desktop files and
// starts the program, and returns without waiting for it.

#pragma once

#include "KesString.h"
#include "TavExport.h"

namespace tav {

class TAV_EXPORT TavUtility {
 public:
  TavUtility() = delete;

  static void NavigateWithUserChoiceBrowser(const kes::KesString& url);
};

}  // namespace tav
