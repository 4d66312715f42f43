#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "KesCredUtil.h"
#include "KesTestSupport.h"

extern char** environ;

namespace kes {
namespace {

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

std::string drain(int fd) {
  std::string text;
  char chunk[4096];
  ssize_t got;
  while ((got = read(fd, chunk, sizeof(chunk))) > 0) {
    text.append(chunk, static_cast<size_t>(got));
  }
  close(fd);
  return text;
}

// Runs kescred with |input| on its standard input (a pipe, never a terminal).
Outcome run(std::vector<std::string> arguments, const std::string& input = {}) {
  arguments.insert(arguments.begin(), KESCRED_PATH);
  std::vector<char*> argv;
  for (std::string& a : arguments) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  int in[2];
  int out[2];
  int err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) {
    return {};
  }
  const pid_t child = fork();
  if (child == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(in[1]);
    close(out[0]);
    close(err[0]);
    execve(argv[0], argv.data(), environ);
    _exit(98);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // Inputs are small enough for the pipe's buffer; a child that stops reading early
  // must not kill the test with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  (void)!write(in[1], input.data(), input.size());
  close(in[1]);
  Outcome outcome;
  outcome.out = drain(out[0]);
  outcome.err = drain(err[0]);
  int status = 0;
  if (waitpid(child, &status, 0) == child && WIFEXITED(status)) {
    outcome.code = WEXITSTATUS(status);
  }
  return outcome;
}

// No Secret Service is reachable, so the credentials go to the file store of a scratch
// config folder, where this process reads them back.
class KesCredToolTest : public ::testing::Test {
 protected:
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
  const std::string blob = std::string("Y|canary-Pw9\0", 13);
  Outcome outcome = run({"set", "Quillon桌面版", "alice@demo"}, blob + "\n");
  ASSERT_EQ(outcome.code, 0) << outcome.err;
  // The final newline is dropped; the zero byte the sign-in stores stays.
  EXPECT_EQ(storedSecret(u"quillon桌面版"), blob);

  outcome = run({"query", "QUILLON桌面版"});
  EXPECT_EQ(outcome.code, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "alice@demo\nsecret stored (13 bytes)\n");
  EXPECT_EQ((outcome.out + outcome.err).find("canary"), std::string::npos);

  outcome = run({"set", "Quillon桌面版", "bob@demo"}, "");
  EXPECT_EQ(outcome.code, 0) << outcome.err;
  EXPECT_EQ(run({"query", "Quillon桌面版"}).out, "bob@demo\nno secret\n");

  EXPECT_EQ(run({"delete", "Quillon桌面版"}).code, 0);
  outcome = run({"query", "Quillon桌面版"});
  EXPECT_EQ(outcome.code, 2);
  EXPECT_NE(outcome.err.find("no credential"), std::string::npos);
  EXPECT_EQ(run({"delete", "Quillon桌面版"}).code, 2);
}

TEST_F(KesCredToolTest, BadInputIsRefusedAndStoresNothing) {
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
