/*
 * Runs the kescred program as a child process and checks its exit codes and output, then reads the
 * credential store back in this process to see what set really stored. The fixture points
 * XDG_CONFIG_HOME into a scratch folder and the session bus address at a socket path that is never
 * created, so the child and storedSecret use the same file store, which starts empty for each
 * test.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KesCredUtil.h"
#include "KesTestSupport.h"

namespace kes {
namespace {

using Outcome = test::ProgramOutcome;

// Runs kescred with |input| on its standard input (a pipe, never a terminal).
Outcome run(std::vector<std::string> arguments, const std::string& input = {}) {
  // The program path becomes the child's first argument.
  arguments.insert(arguments.begin(), KESCRED_PATH);
  return test::runProgram(std::move(arguments), input);
}

// No Secret Service is reachable, so the credentials go to the file store of a scratch
// config folder, where this process reads them back.
class KesCredToolTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so folder_ exists before the environment overrides use
  // its path, and the overrides are undone before the folder goes away.
  KesCredToolTest()
      : config_("XDG_CONFIG_HOME", folder_ / "config"),
        bus_("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (folder_ / "no-bus")),
        display_("DISPLAY", std::nullopt) {}

  std::string storedSecret(const char16_t* name) {
    KesString user;
    KesBuffer secret;
    if (!credUtil::readCred(name, user, secret)) {
      return "<none>";
    }
    return secret.Size() == 0 ? std::string() : std::string(secret.GetCharBuffer(), secret.Size());
  }

  test::TempFolder folder_;
  test::ScopedEnv config_;
  test::ScopedEnv bus_;
  test::ScopedEnv display_;
};

TEST_F(KesCredToolTest, SetQueryDeleteAndTheSecretNeverPrinted) {
  // The explicit length of 13 keeps the trailing zero byte, where construction from a plain char
  // pointer would stop.
  const std::string blob = std::string("Y|canary-Pw9\0", 13);
  Outcome outcome = run({"set", "Quillon桌面版", "alice@demo"}, blob + "\n");
  ASSERT_EQ(outcome.code, 0) << outcome.err;
  // The final newline is dropped; the zero byte the sign-in stores stays.
  EXPECT_EQ(storedSecret(u"quillon桌面版"), blob);

  // The name is matched regardless of ASCII case: it was set as Quillon and is read as quillon and
  // queried as QUILLON.
  outcome = run({"query", "QUILLON桌面版"});
  EXPECT_EQ(outcome.code, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "alice@demo\nsecret stored (13 bytes)\n");
  // The canary text must appear in neither stream; query reports only the user and the byte count.
  EXPECT_EQ((outcome.out + outcome.err).find("canary"), std::string::npos);

  // Empty input replaces the user and leaves no secret, which query then reports as "no secret".
  outcome = run({"set", "Quillon桌面版", "bob@demo"}, "");
  EXPECT_EQ(outcome.code, 0) << outcome.err;
  EXPECT_EQ(run({"query", "Quillon桌面版"}).out, "bob@demo\nno secret\n");

  EXPECT_EQ(run({"delete", "Quillon桌面版"}).code, 0);
  outcome = run({"query", "Quillon桌面版"});
  // After delete, query exits 2 with "no credential", and a second delete exits 2 as well.
  EXPECT_EQ(outcome.code, 2);
  EXPECT_NE(outcome.err.find("no credential"), std::string::npos);
  EXPECT_EQ(run({"delete", "Quillon桌面版"}).code, 2);
}

TEST_F(KesCredToolTest, BadInputIsRefusedAndStoresNothing) {
  // Each case must exit 1 with a kescred message: missing or extra arguments, an unknown command,
  // the name "*", an empty name and a 514-character user.
  const std::vector<std::vector<std::string>> usageCases = {
      {},
      {"query"},
      {"fetch", "X"},
      {"query", "X", "Y"},
      {"set", "X"},
      {"set", "X", "u", "extra"},
      {"delete", "X", "Y"},
      {"query", "*"},
      {"set", "", "u"},
      {"set", "X", std::string(514, 'u')},
  };
  for (const std::vector<std::string>& arguments : usageCases) {
    const Outcome outcome = run(arguments, "secret");
    EXPECT_EQ(outcome.code, 1) << (arguments.empty() ? "" : arguments[0]) << outcome.err;
    EXPECT_NE(outcome.err.find("kescred"), std::string::npos);
  }
  const Outcome tooLarge = run({"set", "X", "u"}, std::string(2561, 's'));
  EXPECT_EQ(tooLarge.code, 3);
  EXPECT_NE(tooLarge.err.find("longer than 2560 bytes"), std::string::npos) << tooLarge.err;
  EXPECT_EQ(storedSecret(u"X"), "<none>");
  EXPECT_EQ(run({"set", "X", "u"}, std::string(2560, 's')).code, 0);
  EXPECT_EQ(storedSecret(u"X").size(), 2560u);
  EXPECT_EQ(run({"--help"}).code, 0);
}

}  // namespace
}  // namespace kes
