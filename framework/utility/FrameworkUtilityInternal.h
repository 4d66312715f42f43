// The pieces of FrameworkUtility that tests reach directly: the proxy text rules. (The
// browser command of a desktop entry is the foundation's, KesDesktopBrowser.h.)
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

}  // namespace kes::frameworkUtility
