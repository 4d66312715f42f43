// Browser navigation of the toolkit with a desktop of the test's own: what runs, with which
// arguments, and what the log says.

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "KesDesktopTestSupport.h"
#include "TavUtility.h"

namespace tav {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(TavUtilityTest, NavigationRunsTheChosenBrowserOrHandsTheAddressToTheDesktop) {
  kes::test::PrivateDesktop desktop;
  const std::string url = "https://h.test/p?a=1&b=\"2\"; rm -rf x 'y'";
  struct Case {
    std::string exec;  // empty: no default handler
    const char* runs;  // the stub that gets the address
    std::string line;  // what the log says after "Open URL in Browser: <url>"
  };
  const Case cases[] = {
      {"browser --new-tab %u", "browser",
       "Shell Executing\r\nProgId: web.desktop\r\nRegistry: browser --new-tab %u\r\nFile: "
       "browser\r\nParam:  --new-tab " +
           url},
      {"not-installed --new-tab %u", "xdg-open",
       "Registed Program Not Found, Direct Shell Executing.\r\nProgId: web.desktop\r\nRegistry: "
       "not-installed --new-tab %u\r\nFile: not-installed\r\nParam:  --new-tab " +
           url + "\r\nUrl: " + url},
      // A command line that starts with the address is no command.
      {"%u browser", "xdg-open",
       "Registry Unrecognizable: %u browser\r\nDirect Shell Executing, Url: " + url},
      {"browser --no-address", "xdg-open",
       "Registry Unrecognizable: browser --no-address\r\nDirect Shell Executing, Url: " + url},
      {"", "xdg-open", "Direct Shell Executing, Url: " + url},
  };
  for (const Case& c : cases) {
    desktop.ClearRecords();
    desktop.SetDefaultHandler(c.exec);
    TavUtility::NavigateWithUserChoiceBrowser(kes::test::wide(url));
    const std::vector<std::string> args = desktop.Recorded(c.runs);
    if (std::string(c.runs) == "browser") {
      EXPECT_THAT(args, ElementsAre("--new-tab", url));
    } else {
      EXPECT_THAT(args, ElementsAre(url)) << c.exec;  // one argument, as it is
    }
    EXPECT_FALSE(desktop.Ran(std::string(c.runs) == "browser" ? "xdg-open" : "browser")) << c.exec;
    const std::string log = desktop.Log();
    EXPECT_THAT(log, HasSubstr("[ TavUtility::NavigateWithUserChoiceBrowser @ "));
    EXPECT_THAT(log, HasSubstr("Open URL in Browser: " + url)) << c.exec;
    EXPECT_THAT(log, HasSubstr(c.line)) << c.exec;
  }
}

}  // namespace
}  // namespace tav
