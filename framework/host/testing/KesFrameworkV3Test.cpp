// The framework host runs once per process, so each test starts the probe program
// (testing/HostProbe.cpp) with its own module list and small modules beside it, and reads
// what the probe, the modules and the log say.

#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include "KesTestSupport.h"

// The test's own environment; Run copies it into each probe's environment, less the variables it
// sets itself.
extern char** environ;

namespace kes {
namespace {

using test::readBytes;
using test::TempFolder;
using ::testing::HasSubstr;

// Passed as QUILLON_PROBE_CLOCK_START with the manual clock; the test modules subtract it from the
// tick count, so tick= values in exit lines count from that start.
constexpr long long kClockStart = 5000;

// What one probe run leaves behind: wait status, stdout, stderr, all its log text, stdout's
// "key=value" lines and, in order, its "exit ..." lines.
struct ProbeRun {
  int status = -1;
  std::string out;
  std::string err;
  std::string log;
  // A repeated key is kept each time, but Value returns only one of its values.
  std::multimap<std::string, std::string> values;
  std::vector<std::string> exitLines;

  std::string Value(const std::string& key) const {
    const auto found = values.find(key);
    return found != values.end() ? found->second : "<none>";
  }
  long long Number(const std::string& key) const { return std::stoll(Value(key)); }
};

// The manual clock's time in a module's "exit ..." line.
long long TickOf(const std::string& exitLine) {
  // Reads the digits after "tick="; "exit Quick countdown remain=2900 answer=0 tick=120" gives
  // 120.
  return std::stoll(exitLine.substr(exitLine.find("tick=") + 5));
}

class FrameworkHostTest : public ::testing::Test {
 protected:
  // Runs the probe with |scenario|; |extra| are further NAME=value variables.
  ProbeRun Run(const std::string& scenario,
               bool manualClock = false,
               const std::vector<std::string>& extra = {}) {
    // Every inherited QUILLON_ variable (8 is the prefix length) is dropped, so the calling shell
    // cannot change the probe; only the ones added below reach it.
    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      if (std::strncmp(*entry, "QUILLON_", 8) != 0) {
        variables.emplace_back(*entry);
      }
    }
    // The user database lives in the per-test scratch folder, so nothing stored outlives the test.
    variables.push_back("QUILLON_USER_HIVE=" + scratch_ / "user.db");
    variables.push_back("QUILLON_PROBE_LOGS=" + scratch_.path());
    if (manualClock) {
      variables.push_back("QUILLON_PROBE_CLOCK_START=" + std::to_string(kClockStart));
    }
    // Extras come last, e.g. "QUILLON_PROBE_MODULES=" for an empty module list.
    variables.insert(variables.end(), extra.begin(), extra.end());
    // envp points into the strings of variables, which must stay unchanged until posix_spawn has
    // used them.
    std::vector<char*> envp;
    for (std::string& variable : variables) {
      envp.push_back(variable.data());
    }
    envp.push_back(nullptr);

    const std::string out = scratch_ / (scenario + ".out");
    const std::string err = scratch_ / (scenario + ".err");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout and stderr go to per-scenario files, truncated and created with mode
    // 0600.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string program = KES_HOST_PROBE;
    std::vector<char*> argv = {program.data(), const_cast<char*>(scenario.c_str()), nullptr};
    ProbeRun run;
    pid_t child = 0;
    EXPECT_EQ(posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    // Blocks until the probe exits, so its output and log files are complete before being read.
    EXPECT_EQ(waitpid(child, &run.status, 0), child);
    run.out = readBytes(out);
    run.err = readBytes(err);
    // Log files are those named "QN-..."; their texts join in unspecified directory order, and
    // each is removed so a second Run in the same test does not read it again.
    for (const auto& entry : std::filesystem::directory_iterator(scratch_.path())) {
      if (entry.path().filename().string().rfind("QN-", 0) == 0) {
        run.log += readBytes(entry.path().string());
        std::filesystem::remove(entry.path());
      }
    }
    // Lines starting "exit " are kept whole and in order; other lines split at their first "=", so
    // "counter.same=1" becomes key "counter.same", value "1"; the rest are ignored.
    std::istringstream lines(run.out);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.rfind("exit ", 0) == 0) {
        run.exitLines.push_back(line);
      } else if (const size_t equals = line.find('='); equals != std::string::npos) {
        run.values.emplace(line.substr(0, equals), line.substr(equals + 1));
      }
    }
    // Every run must exit normally with code 0; the message shows the raw status, stdout and
    // stderr.
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
        << "status " << run.status << "\n"
        << run.out << run.err;
    return run;
  }

  static std::string ProbeFolder() {
    return std::filesystem::path(KES_HOST_PROBE).parent_path().string();
  }

  TempFolder scratch_;
};

TEST_F(FrameworkHostTest, ModuleLoadsOnceAndItsOnLoadedRunsOnceOnThreadOne) {
  const ProbeRun run = Run("load");
  EXPECT_EQ(run.Value("counter.same"), "1");
  EXPECT_EQ(run.Value("counter.entryCalls"), "1");
  EXPECT_EQ(run.Value("counter.loadedCalls"), "1");
  EXPECT_EQ(run.Value("counter.loadedOnKey"), "1");
  // Asked from thread 2: OnLoaded still ran on thread 1, before the call returned.
  EXPECT_EQ(run.Value("slash.found"), "1");
  EXPECT_EQ(run.Value("slash.loadedCalls"), "1");
  EXPECT_EQ(run.Value("slash.loadedOnKey"), "1");
  // "\" in a path is a separator like "/".
  EXPECT_EQ(run.Value("backslash.found"), "1");
  EXPECT_EQ(run.Value("backslash.loadedOnKey"), "1");
  EXPECT_EQ(run.Value("run.exit"), "0");
}

#ifdef KES_HOST_PROBE_TOOLKIT
TEST_F(FrameworkHostTest, LoadedModuleResourcesAreRegisteredWithTheToolkitUnderItsName) {
  const ProbeRun run = Run("load");
  EXPECT_EQ(run.Value("counter.resource"), "hello from the counter module");
  // A module without resources is registered too, with no table.
  EXPECT_EQ(run.Value("slash.handle"), "0");
}
#endif

TEST_F(FrameworkHostTest, UnlistedBrokenAndMissingModulesGiveNoPublisher) {
  const ProbeRun run = Run("missing");
  EXPECT_EQ(run.Value("unlisted.found"), "0");
  EXPECT_EQ(run.Value("unlisted.note"), "0");  // an element other than "module"
  EXPECT_EQ(run.Value("unlisted.newObjects"), "0");
  EXPECT_EQ(run.Value("noentry.found"), "0");
  EXPECT_EQ(run.Value("missing.found"), "0");
  EXPECT_EQ(run.Value("missing.again"), "0");
  // The loader's own reasons reach the log; a failed load is tried again.
  EXPECT_THAT(run.log, HasSubstr("Module Entry Missing, Module: NoEntry"));
  EXPECT_THAT(run.log, HasSubstr("undefined symbol: KesEntry"));
  const std::string missing = "Load Module Failed, Module: Missing, Path: " + ProbeFolder() +
                              "/libKesmTestMissing.so, Error: ";
  EXPECT_THAT(run.log, HasSubstr(missing + ProbeFolder() +
                                 "/libKesmTestMissing.so: cannot open shared object file"));
  // The same failure appears again after the first, so the missing module's load was attempted
  // twice.
  const size_t first = run.log.find(missing);
  EXPECT_NE(run.log.find(missing, first + 1), std::string::npos);
  EXPECT_THAT(run.log, HasSubstr("[ kes::KesFrameworkV3::FindPublisher @ "));
  EXPECT_EQ(run.log.find("Unlisted"), std::string::npos);
}

TEST_F(FrameworkHostTest, VersionPathsAndSettings) {
  const ProbeRun run = Run("basics");
  EXPECT_EQ(run.Value("version.full"), KES_PROJECT_VERSION);
  const std::string version = KES_PROJECT_VERSION;
  // The short number is the text after the last "."; for "3.2.17" it is "17".
  EXPECT_EQ(run.Value("version.number"), version.substr(version.rfind('.') + 1));
  EXPECT_EQ(run.Value("settings"), "Software\\QuillonTest\\ProbeV1");
  EXPECT_EQ(run.Value("path.relative"), ProbeFolder() + "/Asset/shortmessage.wav");
  EXPECT_EQ(run.Value("path.slash"), ProbeFolder() + "/Asset/notification.wav");
  EXPECT_EQ(run.Value("path.absolute"), "/opt/x/y.so");
  for (const char* key : {"reg.string", "reg.binary", "reg.dword", "reg.long"}) {
    EXPECT_EQ(run.Value(key), "1/1/1") << key;
  }
  EXPECT_EQ(run.Value("reg.dwordAsString"), "0");
  EXPECT_EQ(run.Value("reg.missing"), "0");
  EXPECT_EQ(run.Value("reg.where"), "1");
}

// An empty module list and a still clock leave quitting at tick 0 as the only outcome, with no
// exit lines.
TEST_F(FrameworkHostTest, WithoutLoadedModulesTheExitQuitsAtTheFirstDrain) {
  // The clock never moves: the exit may not wait for any tick.
  const ProbeRun run = Run("exit", true, {"QUILLON_PROBE_MODULES=", "QUILLON_PROBE_CLOCK_STILL=1"});
  EXPECT_EQ(run.Value("run.exit"), "0");
  EXPECT_EQ(run.Number("quit.tick"), 0);
  EXPECT_EQ(run.Value("workers.ran"), "0");
  EXPECT_TRUE(run.exitLines.empty());
}

// Counter is done at once, Patient never, Quick at its second countdown call, so Patient alone
// keeps the countdown running for its three seconds.
TEST_F(FrameworkHostTest, UnfinishedModuleDelaysTheExitByThreeSeconds) {
  const ProbeRun run = Run("exit", true, {"QUILLON_PROBE_MODULES=Quick,Patient,Counter"});
  EXPECT_EQ(run.Value("run.exit"), "0");
  EXPECT_EQ(run.Value("workers.ran"), "0");
  // Asked once each (the second QueueAppExit did nothing), in name order.
  ASSERT_GE(run.exitLines.size(), 3u);
  EXPECT_THAT(run.exitLines[0], HasSubstr("exit Counter appexit answer=1 "));
  EXPECT_THAT(run.exitLines[1], HasSubstr("exit Patient appexit answer=0 "));
  EXPECT_THAT(run.exitLines[2], HasSubstr("exit Quick appexit answer=0 "));
  const long long askedAt = TickOf(run.exitLines[0]);
  int patientCalls = 0;
  int quickCalls = 0;
  // Starting at 3000 caps the first remain at three seconds; later lines may not rise and none may
  // reach 0.
  int lastRemain = 3000;
  for (size_t i = 3; i < run.exitLines.size(); ++i) {
    const std::string& line = run.exitLines[i];
    EXPECT_THAT(line, HasSubstr(" countdown remain="));
    const int remain = std::stoi(line.substr(line.find("remain=") + 7));
    EXPECT_GT(remain, 0);
    EXPECT_LE(remain, lastRemain);
    lastRemain = remain;
    // Counter was done at OnAppExit, so every countdown line not naming Patient is Quick's.
    if (line.find("Patient") != std::string::npos) {
      ++patientCalls;
    } else {
      ++quickCalls;
    }
  }
  EXPECT_EQ(quickCalls, 2);  // done at its second call, then never asked again
  EXPECT_GE(patientCalls, 10);
  // The countdown ends on the first tick after the three seconds.
  EXPECT_GE(run.Number("quit.tick") - askedAt, 3000);
  EXPECT_LE(run.Number("quit.tick") - askedAt, 3300);
  EXPECT_THAT(run.err, HasSubstr("OnAppExit, Module: Patient, AllWorkDone: 0"));
  EXPECT_THAT(run.err, HasSubstr("[ kes::AppExitRunnable::OnRunning @ "));
  EXPECT_THAT(run.err, HasSubstr(", Module: Quick, AllWorkDone: 1"));
  EXPECT_THAT(run.err, HasSubstr("[ kes::AppExitCountdownRunnable::OnRunning @ "));
}

// Without Patient the quit lands on the very tick of Quick's second countdown call, well under a
// second after the first answer.
TEST_F(FrameworkHostTest, ModuleDoneAtItsSecondCountdownEndsTheExitThen) {
  const ProbeRun run = Run("exit", true, {"QUILLON_PROBE_MODULES=Quick,Counter"});
  EXPECT_EQ(run.Value("run.exit"), "0");
  ASSERT_EQ(run.exitLines.size(), 4u) << run.out;
  EXPECT_THAT(run.exitLines[2], HasSubstr("exit Quick countdown"));
  EXPECT_THAT(run.exitLines[3], HasSubstr("exit Quick countdown"));
  EXPECT_THAT(run.exitLines[3], HasSubstr("answer=1"));
  const long long doneAt = TickOf(run.exitLines[3]);
  EXPECT_EQ(run.Number("quit.tick"), doneAt);
  EXPECT_LT(doneAt - TickOf(run.exitLines[0]), 1000);
}

}  // namespace
}  // namespace kes
