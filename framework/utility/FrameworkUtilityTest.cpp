#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include "FrameworkUtility.h"
#include "FrameworkUtilityInternal.h"
#include "KesDesktopTestSupport.h"
#include "KesLogger.h"
#include "KesTaskManager.h"
#include "KesTestSupport.h"

namespace kes {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using namespace frameworkUtility;
using test::ScopedEnv;
using test::TempFolder;
using test::wide;

// ---- proxy

struct ProxyCase {
  const char* text;
  int result;
  const char* proxy;
  const char* user = "";
  const char* password = "";
};

TEST(ProxyTextTest, ManualProxyTextsFollowTheListRules) {
  const ProxyCase cases[] = {
      {"http=10.0.0.1:8080;https=10.0.0.1:8443", 1, "10.0.0.1:8080"},
      {"https=10.0.0.1:8443;;http=10.0.0.2:8080", 1, "10.0.0.2:8080"},
      {"10.0.0.1:3128", 1, "10.0.0.1:3128"},
      {"http://10.0.0.1:3128/", 1, "10.0.0.1:3128"},
      {"http://u%20ser:p%40ss+1@proxy.test:3128", 1, "proxy.test:3128", "u ser", "p@ss+1"},
      {"http://alice@proxy.test:80", 1, "proxy.test:80", "alice", ""},
      {"10.0.0.1", 0, nullptr},             // no port
      {"10.0.0.1:0", 0, nullptr},           // port 0
      {"10.0.0.1:65536", 0, nullptr},       // beyond 16 bits
      {"10.0.0.1:31x", 0, nullptr},         // not a number
      {"[::1]:3128", 0, nullptr},           // more than two ":" pieces
      {"https=10.0.0.1:8443", 0, nullptr},  // no entry for http
      {"", 0, nullptr},                     // nothing configured
  };
  for (const ProxyCase& c : cases) {
    KesHttpProxy proxy{u"before", u"u", u"p"};
    EXPECT_EQ(proxyFromSetting(proxySettingFromUrl(c.text), proxy), c.result) << c.text;
    if (c.result == 1) {
      EXPECT_EQ(proxy.proxy.ToUtf8(), c.proxy) << c.text;
      EXPECT_EQ(proxy.userName.ToUtf8(), c.user) << c.text;
      EXPECT_EQ(proxy.password.ToUtf8(), c.password) << c.text;
    } else {
      EXPECT_EQ(proxy.proxy.ToUtf8(), "before") << c.text;  // untouched
    }
  }
}

TEST(ProxyTextTest, AutomaticConfigurationAloneGivesNoProxy) {
  ProxySetting automatic;
  automatic.serverList = u"10.0.0.1:3128";  // a list left over; the manual flag is off
  KesHttpProxy proxy;
  EXPECT_EQ(proxyFromSetting(automatic, proxy), 0);
  EXPECT_TRUE(proxy.proxy.IsEmpty());
}

TEST(ProxyTextTest, OverlongCredentialsAreLeftOut) {
  ProxySetting setting = proxySettingFromUrl("proxy.test:8080");
  setting.userName = wide(std::string(kMaxProxyCredentialChars + 1, 'u'));
  setting.password = wide(std::string(kMaxProxyCredentialChars, 'p'));
  KesHttpProxy proxy;
  ASSERT_EQ(proxyFromSetting(setting, proxy), 1);
  EXPECT_TRUE(proxy.userName.IsEmpty());
  EXPECT_EQ(proxy.password.GetLength(), kMaxProxyCredentialChars);
}

TEST(ProxyTextTest, SplitGivesUpAfterHalfAMillionCuts) {
  // Every separator is a cut, also the one the split appends.
  const std::string tail = "http=10.0.0.1:8080";
  ProxySetting setting;
  setting.manual = true;
  setting.serverList = wide(std::string(kMaxSplitCuts - 1, ';') + tail);
  KesHttpProxy proxy;
  EXPECT_EQ(proxyFromSetting(setting, proxy), 1);
  setting.serverList = wide(std::string(kMaxSplitCuts, ';') + tail);
  EXPECT_EQ(proxyFromSetting(setting, proxy), 0);
}

TEST(ProxyTextTest, EnvironmentVariableComesFirst) {
  ScopedEnv lower("http_proxy", std::string("http://user:pw@10.0.0.9:8081"));
  ScopedEnv upper("HTTP_PROXY", std::string("10.0.0.8:8082"));
  KesHttpProxy proxy;
  ASSERT_EQ(FrameworkUtility::QuerySystemHttpProxy(proxy), 1);
  EXPECT_EQ(proxy.proxy.ToUtf8(), "10.0.0.9:8081");
  EXPECT_EQ(proxy.userName.ToUtf8(), "user");
  EXPECT_EQ(proxy.password.ToUtf8(), "pw");
}

// Runs inside the processes that DesktopProxySettings starts, each with its own settings.
TEST(DesktopProxyChild, AnswersAsExpected) {
  const char* expected = std::getenv("QUILLON_TEST_EXPECTED_PROXY");
  if (expected == nullptr) {
    GTEST_SKIP() << "runs only inside DesktopProxySettings";
  }
  KesHttpProxy proxy;
  const int result = FrameworkUtility::QuerySystemHttpProxy(proxy);
  EXPECT_EQ(result == 1 ? proxy.proxy.ToUtf8() + "|" + proxy.userName.ToUtf8() : "none", expected);
}

TEST(ProxyTextTest, DesktopProxySettings) {
  if (std::system("command -v gsettings >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "gsettings is not installed";
  }
  struct Case {
    const char* settings;
    const char* expected;
  };
  const Case cases[] = {
      {"gsettings set $s mode manual; gsettings set $s.http host 10.0.0.1;"
       "gsettings set $s.http port 3128; gsettings set $s.http use-authentication true;"
       "gsettings set $s.http authentication-user 'u ser';",
       "10.0.0.1:3128|u ser"},
      {"gsettings set $s mode manual; gsettings set $s.http host 10.0.0.1;"
       "gsettings set $s.http port 0;",
       "none"},
      {"gsettings set $s mode none; gsettings set $s.http host 10.0.0.1;"
       "gsettings set $s.http port 3128;",
       "none"},
      {"gsettings set $s mode auto; gsettings set $s autoconfig-url http://10.0.0.1/p.pac;",
       "none"},
  };
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();
  for (const Case& c : cases) {
    // The settings go to a key file of a private folder; the settings store is chosen once
    // per process, so each case is a process of its own, without the proxy variables.
    TempFolder home;
    std::vector<std::string> variables = {
        "HOME=" + home.path(),
        "XDG_CONFIG_HOME=" + home.path(),
        "GSETTINGS_BACKEND=keyfile",
        std::string("QUILLON_TEST_EXPECTED_PROXY=") + c.expected,
        "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
    };
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LD_LIBRARY_PATH"}) {
      if (const char* value = std::getenv(keep)) {
        variables.push_back(std::string(keep) + "=" + value);
      }
    }
    const std::string script = std::string("set -e; s=org.gnome.system.proxy;") + c.settings +
                               "exec \"$0\" --gtest_filter=DesktopProxyChild.AnswersAsExpected";
    const int status = test::spawnAndWait({"sh", "-c", script, self}, variables);
    ASSERT_NE(status, -1);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.settings;
  }
}

// ---- cache paths

TEST(CachePathTest, FoldersLiveUnderTheCacheRootAndNamesCannotLeaveIt) {
  TempFolder cache;
  ScopedEnv home("XDG_CACHE_HOME", cache.path());
  const std::string root = cache.path() + "/Quillon";
  struct Case {
    KesString path;
    std::string expected;
    bool created;
  };
  const Case cases[] = {
      {FrameworkUtility::QueryUserCacheFolderPath(u"a", u"b"), root + "/b@a", true},
      {FrameworkUtility::QueryUserCacheFilePath(u"a", u"b", u"p.png"), root + "/b@a/p.png", false},
      {FrameworkUtility::QueryUserCacheFolderPath(u"../..", u"x/y"), root + "/x_y@.._..", true},
      {FrameworkUtility::QueryUserCacheFilePath(u"a", u"b", u".."), root + "/b@a/_", false},
      {FrameworkUtility::QueryCacheFolderPath(u""), root, true},
      {FrameworkUtility::QueryCacheFolderPath(u"x\\y"), root + "/x/y", true},
      {FrameworkUtility::QueryCacheFolderPath(u"../../etc/./z"), root + "/etc/z", true},
      {FrameworkUtility::QueryCacheFilePath(u"", u"../evil"), root + "/.._evil", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.path.ToUtf8(), c.expected);
    EXPECT_EQ(std::filesystem::exists(c.expected), c.created) << c.expected;
  }
  EXPECT_EQ(test::modeOf(root), 0700u);
  EXPECT_EQ(test::modeOf(root + "/b@a"), 0700u);
}

// Navigation on thread 2 with a desktop of our own: a default handler in a private
// mimeapps.list, stub programs that record their arguments, and the log.
class NavigationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KesTaskManager::GlobalInitManager();
    KesTaskManager::StartTaskThread(kKesThreadKeyIO, "KesIO");
  }
  void TearDown() override { KesTaskManager::StopTaskThread(kKesThreadKeyIO, kKesInfinite); }

  void Navigate() { FrameworkUtility::NavigateWithUserChoiceBrowser(wide(url_)); }

  test::PrivateDesktop desktop_;
  const std::string url_ = "https://h.test/p?a=1&b=\"2\"; rm -rf x 'y'";
};

TEST_F(NavigationTest, DefaultHandlerGetsTheAddressAsOneArgument) {
  desktop_.SetDefaultHandler("browser --new-tab %u");
  Navigate();
  EXPECT_THAT(desktop_.Recorded("browser"), ElementsAreArray({std::string("--new-tab"), url_}));
  const std::string log = desktop_.Log();
  EXPECT_THAT(log, HasSubstr("[ `anonymous-namespace'::IONavigateWithUserChoiceBrowser @ "));
  EXPECT_THAT(log, HasSubstr("Open URL in Browser: " + url_));
  EXPECT_THAT(log, HasSubstr("Shell Executing\r\nProgId: web.desktop\r\nRegistry: browser "
                             "--new-tab %u\r\nFile: browser\r\nParam:  --new-tab " +
                             url_));
  EXPECT_FALSE(desktop_.Ran("xdg-open"));
}

TEST_F(NavigationTest, UnrecognisableOrMissingHandlerOpensTheAddressDirectly) {
  struct Case {
    const char* exec;  // null: no default handler
    const char* line;
  };
  const Case cases[] = {
      {"%u browser", "Registry Unrecognizable: %u browser\r\nDirect Shell Executing, Url: "},
      {"browser --no-address", "Registry Unrecognizable: browser --no-address\r\n"},
      {nullptr, "Direct Shell Executing, Url: "},
  };
  for (const Case& c : cases) {
    desktop_.ClearRecords();
    desktop_.SetDefaultHandler(c.exec != nullptr ? c.exec : "");
    Navigate();
    EXPECT_THAT(desktop_.Recorded("xdg-open"), ElementsAreArray({url_})) << c.line;
    const std::string log = desktop_.Log();
    EXPECT_THAT(log, HasSubstr(std::string(c.line) + (c.exec == nullptr ? url_ : ""))) << c.line;
    EXPECT_EQ(log.find("Registry Unrecognizable") != std::string::npos, c.exec != nullptr);
  }
  EXPECT_FALSE(desktop_.Ran("browser"));
}

}  // namespace
}  // namespace kes
