#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "KesDesktopBrowser.h"
#include "KesTestSupport.h"

namespace kes::browserUtil {
namespace {

using test::wide;
using ::testing::ElementsAreArray;

struct LaunchCase {
  const char* exec;
  std::vector<std::string> argv;  // empty: unrecognisable
  const char* params = "";
};

TEST(BrowserCommandTest, ExecLinesWithTheAddressInPlaceOfTheirUrlCode) {
  const std::string url = "https://h.test/a b\"c';d?x=%u";
  const LaunchCase cases[] = {
      {"\"/opt/B/b\" -- \"%u\"", {"/opt/B/b", "--", url}, " -- \"https://h.test/a b\"c';d?x=%u\""},
      {"firefox %u", {"firefox", url}, " https://h.test/a b\"c';d?x=%u"},
      {"  chromium %U --flag ", {"chromium", url, "--flag"}},
      {"env A=1 \"my browser\" --new-window=%u %f",
       {"env", "A=1", "my browser", "--new-window=" + url}},
      {"b 100%% \"a\\\"q\" %u %i %c %k",
       {"b", "100%", "a\"q", url, "--icon", "web", "Web", "/d/w"}},
      {"%u", {}},
      {"%U firefox", {}},
      {"\"%u\" firefox", {}},
      {"/opt/%u --new-tab", {}},  // the address never becomes the program
      {"x%U", {}},
      {"firefox", {}},
      {"firefox %f", {}},
      {"firefox %%u", {}},
      {"", {}},
  };
  for (const LaunchCase& c : cases) {
    const BrowserLaunch launch = browserLaunchFor(wide(c.exec), wide(url), u"Web", u"web", u"/d/w");
    if (c.argv.empty()) {
      EXPECT_EQ(launch.kind, BrowserLaunchKind::kUnrecognizable) << c.exec;
      continue;
    }
    ASSERT_EQ(launch.kind, BrowserLaunchKind::kCommand) << c.exec;
    EXPECT_THAT(launch.argv, ElementsAreArray(c.argv)) << c.exec;
    EXPECT_EQ(launch.file.ToUtf8(), c.argv[0]);
    if (*c.params != '\0') {
      EXPECT_EQ(launch.params.ToUtf8(), c.params) << c.exec;
    }
  }
}

TEST(BrowserProgramTest, ProgramsAreFoundAsTheirStartWouldFindThem) {
  test::TempFolder bin;
  test::writeBytes(bin / "tool", "#!/bin/sh\n");
  std::filesystem::permissions(bin / "tool", std::filesystem::perms::owner_all);
  test::writeBytes(bin / "plain", "not a program");
  std::filesystem::create_directories(bin / "folder");
  test::ScopedEnv path("PATH", "/nowhere:" + bin.path());
  struct Case {
    std::string program;
    bool exists;
  };
  const Case cases[] = {
      {"tool", true},    {bin / "tool", true}, {"plain", false},  {bin / "plain", false},
      {"folder", false}, {"missing", false},   {"./tool", false}, {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(programExists(c.program), c.exists) << c.program;
  }
}

}  // namespace
}  // namespace kes::browserUtil
