/*
 * Runs the kesreg program as a child process against two hive files in a scratch folder, named
 * through QUILLON_USER_HIVE and QUILLON_MACHINE_HIVE, which this test process also reaches through
 * regUtil. One test walks a sequence of commands in which each step depends on the ones before it,
 * one checks that malformed command lines exit 1 without creating the user hive, and one covers a
 * malformed stored value and a machine hive that the running user cannot write.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KesRegUtil.h"
#include "KesTestSupport.h"

namespace kes {
namespace {

using Outcome = test::ProgramOutcome;

// Runs kesreg; with |asUser| the child drops to that user first (as root) or, without
// root, runs as it is.
Outcome run(std::vector<std::string> arguments,
            uid_t asUser = 0,
            const std::string& program = KESREG_PATH) {
  // The program path becomes the first argument; a copy of the program is passed when another user
  // has to run it.
  arguments.insert(arguments.begin(), program);
  // The child gets empty standard input.
  return test::runProgram(std::move(arguments), {}, asUser);
}

class KesRegToolTest : public ::testing::Test {
 protected:
  // folder_ is declared first, so its path exists when the environment overrides are built, and it
  // outlives them.
  KesRegToolTest()
      : user_("QUILLON_USER_HIVE", folder_ / "user.db"),
        machine_("QUILLON_MACHINE_HIVE", folder_ / "machine.db"),
        locale_("LC_ALL", std::nullopt),
        lang_("LANG", std::nullopt) {}

  test::TempFolder folder_;
  test::ScopedEnv user_;
  test::ScopedEnv machine_;
  test::ScopedEnv locale_;
  test::ScopedEnv lang_;
};

TEST_F(KesRegToolTest, CommandsReadAndChangeTheHives) {
  struct Step {
    std::vector<std::string> arguments;
    int code;
    std::string out;
  };
  const std::string quillon = "SOFTWARE\\Quillon";
  const std::string settings = "Software\\Quillon\\QuillonV1";
  // Lookups ignore ASCII case (software\\quillon finds SOFTWARE\\Quillon), list prints values in
  // name order rather than the order they were set with the default value first, and --type=dword
  // works even before the hive.
  const Step steps[] = {
      {{"set", "machine", quillon, "WebServer", "http://127.0.0.1:8080"}, 0, ""},
      {{"query", "machine", "software\\quillon", "webserver"}, 0, "http://127.0.0.1:8080\n"},
      {{"set", "machine", quillon, "DelayNotifyOnStart", "60", "--type", "dword"}, 0, ""},
      {{"query", "machine", quillon, "DelayNotifyOnStart"}, 0, "60\n"},
      {{"set", "--type=dword", "machine", quillon, "Big", "0xFFFFFFFF"}, 0, ""},
      {{"query", "machine", quillon, "Big"}, 0, "4294967295\n"},
      {{"set", "user", settings, "Portrait50Buffer", "00ff10", "--type", "binary"}, 0, ""},
      {{"query", "user", settings, "Portrait50Buffer"}, 0, "00ff10\n"},
      {{"set", "user", settings, "Path", "%HOME%\\x", "--type", "expand_sz"}, 0, ""},
      {{"query", "user", settings, "Path"}, 0, "%HOME%\\x\n"},
      {{"set", "user", settings, "Name", "桌面版"}, 0, ""},
      {{"query", "user", settings, "Name"}, 0, "桌面版\n"},
      {{"set", "user", settings, "", "default"}, 0, ""},
      {{"list", "machine", "SOFTWARE"}, 0, "Quillon\\\n"},
      {{"list", "machine", quillon},
       0,
       "Big\tdword\t4294967295\nDelayNotifyOnStart\tdword\t60\n"
       "WebServer\tsz\thttp://127.0.0.1:8080\n"},
      {{"list", "user", settings},
       0,
       "(default)\tsz\tdefault\nName\tsz\t桌面版\nPath\texpand_sz\t%HOME%\\x\n"
       "Portrait50Buffer\tbinary\t00ff10\n"},
      {{"query", "user", "Missing\\Key", "X"}, 2, ""},
      {{"query", "machine", quillon, "Missing"}, 3, ""},
      {{"delete", "machine", quillon, "WebServer"}, 0, ""},
      {{"query", "machine", quillon, "WebServer"}, 3, ""},
      {{"delete", "machine", quillon, "WebServer"}, 3, ""},
      {{"delete", "machine", "SOFTWARE"}, 0, ""},
      {{"list", "machine", quillon}, 2, ""},
      {{"delete", "machine", "SOFTWARE"}, 2, ""},
  };
  // Steps run in order against the same hives; deleting SOFTWARE takes Quillon with it, so the
  // last two steps exit 2.
  for (const Step& step : steps) {
    std::string line;
    for (const std::string& a : step.arguments) {
      line += a + " ";
    }
    // Labels every failure with the step's command line.
    SCOPED_TRACE(line);
    const Outcome outcome = run(step.arguments);
    EXPECT_EQ(outcome.code, step.code) << outcome.err;
    EXPECT_EQ(outcome.out, step.out);
    // A failing step must print nothing on stdout and a "kesreg: " message on stderr.
    if (step.code != 0) {
      EXPECT_NE(outcome.err.find("kesreg: "), std::string::npos);
    }
  }
}

TEST_F(KesRegToolTest, BadInputIsAUsageError) {
  // Each case must exit 1: wrong counts, an unknown command or hive, --type outside set or without
  // its word, bad hex or dword text, an unknown type, and a key starting with a backslash, which
  // the tool hands to the store and maps back through fail.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"query", "user"},
      {"fetch", "user", "K", "N"},
      {"query", "everyone", "K", "N"},
      {"query", "user", "K"},
      {"query", "user", "K", "N", "--type", "sz"},
      {"set", "user", "K", "N"},
      {"set", "user", "K", "N", "zz", "--type", "binary"},
      {"set", "user", "K", "N", "abc", "--type", "binary"},
      {"set", "user", "K", "N", "4294967296", "--type", "dword"},
      {"set", "user", "K", "N", "-1", "--type", "dword"},
      {"set", "user", "K", "N", "1", "--type", "qword"},
      {"set", "user", "K", "N", "1", "--type"},
      {"set", "user", "\\K", "N", "1"},
      {"list", "user", "K", "N"},
  };
  for (const std::vector<std::string>& arguments : cases) {
    const Outcome outcome = run(arguments);
    EXPECT_EQ(outcome.code, 1) << (arguments.empty() ? "" : arguments[0]) << outcome.err;
    EXPECT_NE(outcome.err.find("kesreg"), std::string::npos);
  }
  // None of these cases may create the user hive.
  EXPECT_FALSE(std::filesystem::exists(folder_ / "user.db"));
  EXPECT_EQ(run({"--help"}).code, 0);
}

TEST_F(KesRegToolTest, MalformedValuesAndUnwritableHivesAreReported) {
  // A string value without its terminator, as another writer might leave it.
  ASSERT_EQ(regUtil::writeRegValueRaw(KesRegHiveLocalMachine, u"SOFTWARE\\Quillon", u"Torn",
                                      KesRegTypeSz, KesBuffer("a\0b", 3)),
            1);
  Outcome outcome = run({"query", "machine", "SOFTWARE\\Quillon", "Torn"});
  EXPECT_EQ(outcome.code, 4);
  EXPECT_NE(outcome.err.find("malformed"), std::string::npos) << outcome.err;

  // The build tree may sit below a folder only its owner can enter (a fresh clone in a
  // private temporary folder): the other user runs a copy of the tool and its library.
  const std::filesystem::path bin = folder_ / "bin";
  std::filesystem::create_directory(bin);
  const std::filesystem::path tool = KESREG_PATH;
  std::filesystem::copy_file(tool, bin / tool.filename());
  std::filesystem::copy_file(tool.parent_path() / "libKesFoundation.so",
                             bin / "libKesFoundation.so");
  const std::string copy = bin / tool.filename();

  // The machine hive belongs to root; everyone else may read but not write it.
  ASSERT_EQ(chmod(folder_.path().c_str(), 0755), 0);
  // Without root the child runs as this user, so the hive file and the folder are made read-only
  // for it instead.
  if (geteuid() != 0) {
    ASSERT_EQ(chmod((folder_ / "machine.db").c_str(), 0444), 0);
    ASSERT_EQ(chmod(folder_.path().c_str(), 0555), 0);
  }
  constexpr uid_t kNobody = 65534;
  // The write must fail with exit 5 and the store's "cannot be written" text.
  outcome = run({"set", "machine", "SOFTWARE\\Quillon", "WebServer", "http://x"}, kNobody, copy);
  EXPECT_EQ(outcome.code, 5) << outcome.err;
  EXPECT_NE(outcome.err.find("cannot be written"), std::string::npos) << outcome.err;
  // Reading still works: list exits 0 and shows Torn as sz with its bytes in hex.
  outcome = run({"list", "machine", "SOFTWARE\\Quillon"}, kNobody, copy);
  EXPECT_EQ(outcome.code, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "Torn\tsz\t610062\n");
  // Gives the owner write access to the folder again so its contents can be removed afterwards.
  chmod(folder_.path().c_str(), 0700);
}

}  // namespace
}  // namespace kes
