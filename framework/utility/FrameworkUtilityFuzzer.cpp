// Fuzz target for what the framework utilities read from the desktop's files (through the
// foundation's desktop pieces) and the environment: arbitrary bytes as a desktop file (its
// Exec line becomes a browser command for an address) and as a proxy setting. Nothing may
// fault, a command always starts with a program and carries the address whole, and an
// accepted proxy is "host:port".

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FrameworkUtilityInternal.h"
#include "KesDesktopBrowser.h"
#include "KesUnicode.h"

namespace {

using namespace kes;
using namespace kes::browserUtil;
using namespace kes::frameworkUtility;

void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  std::string exec;
  if (keyFileValue(text, "Desktop Entry", "Exec", exec)) {
    std::u16string wideExec;
    unicode::utf8ToUtf16(unescapeDesktopValue(exec), wideExec);
    const std::string url = "https://h.test/a b\"c';d";
    std::u16string wideUrl;
    unicode::utf8ToUtf16(url, wideUrl);
    const BrowserLaunch launch =
        browserLaunchFor(KesString(wideExec.c_str()), KesString(wideUrl.c_str()));
    if (launch.kind == BrowserLaunchKind::kCommand) {
      check(!launch.argv.empty());
      bool carried = false;
      for (const std::string& arg : launch.argv) {
        carried = carried || arg.find(url) != std::string::npos;
      }
      check(carried);
    }
  }

  KesHttpProxy proxy;
  if (proxyFromSetting(proxySettingFromUrl(text), proxy) == 1) {
    const std::u16string& value = proxy.proxy.Str();
    const size_t colon = value.find(u':');
    check(colon != std::u16string::npos && colon > 0 &&
          value.find(u':', colon + 1) == std::u16string::npos);
    check(proxy.userName.GetLength() <= kMaxProxyCredentialChars);
  }
  return 0;
}
