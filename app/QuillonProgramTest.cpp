// The program itself, started as a user would start it, on Qt's offscreen platform: each
// test copies the built program into a folder of its own with a "FrameworkV3.xml" that
// lists stand-in modules (testing/FakeModule.cpp), which print the commands they receive.
// What the program did is read from their output and from its log in the working folder.

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include "KesTestSupport.h"

extern char** environ;

namespace quillon {
namespace {

using kes::test::readBytes;
using kes::test::TempFolder;
using kes::test::writeBytes;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr auto kPatience = std::chrono::seconds(20);

struct Module {
  const char* name;
  const char* path;
};

const Module kConfiguration{"KesmConfiguration", QUILLON_FAKE_CONFIGURATION};
const Module kSignIn{"KesmSignIn", QUILLON_FAKE_SIGNIN};

// One started copy of the program.
class Copy {
 public:
  Copy(const std::string& program,
       const std::vector<std::string>& variables,
       const std::string& outPath)
      : out_(outPath) {
    std::vector<char*> envp;
    for (const std::string& variable : variables) {
      envp.push_back(const_cast<char*>(variable.c_str()));
    }
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (out_ + ".err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Copy() {
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Copy(const Copy&) = delete;
  Copy& operator=(const Copy&) = delete;

  // The exit code, or -1 when it did not exit by itself in time (it is then killed) or
  // died of a signal (then in |signal|).
  int WaitExit(int* signal = nullptr) {
    const auto end = steady_clock::now() + kPatience;
    int status = 0;
    while (steady_clock::now() < end) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        ended_ = true;
        if (signal != nullptr) {
          *signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
    ADD_FAILURE() << "the program did not end\n" << Out() << Err();
    return -1;
  }
  bool Running() { return !ended_ && waitpid(pid_, nullptr, WNOHANG) == 0; }
  void Signal(int number) { kill(pid_, number); }
  pid_t Pid() const { return pid_; }
  std::string Out() const { return readBytes(out_); }
  std::string Err() const { return readBytes(out_ + ".err"); }
  // Waits until the output holds |line|.
  bool WaitForLine(const std::string& line) {
    const auto end = steady_clock::now() + kPatience;
    while (steady_clock::now() < end) {
      if (Out().find(line + "\n") != std::string::npos) {
        return true;
      }
      if (!Running()) {
        break;
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
    return Out().find(line + "\n") != std::string::npos;
  }

 private:
  std::string out_;
  pid_t pid_ = -1;
  bool ended_ = false;
};

class QuillonProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(scratch_ / "bin");
    std::filesystem::create_directories(scratch_ / "home");
    std::filesystem::copy_file(QUILLON_PROGRAM, Program());
  }

  std::string Program() const { return scratch_ / "bin/Quillon"; }
  std::string WorkFolder() const { return scratch_ / "state/Quillon"; }

  // Writes the program's module list; with no modules at all there is no list.
  void ListModules(const std::vector<Module>& modules) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<framework>\n";
    for (const Module& module : modules) {
      xml += std::string("  <module name=\"") + module.name + "\" path=\"" + module.path + "\"/>\n";
    }
    writeBytes(scratch_ / "bin/FrameworkV3.xml", xml + "</framework>\n");
  }

  std::unique_ptr<Copy> Start(const std::string& name, std::vector<std::string> extra = {}) {
    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string variable = *entry;
      const bool ours = variable.rfind("QUILLON_", 0) == 0 || variable.rfind("XDG_", 0) == 0 ||
                        variable.rfind("QT_QPA_", 0) == 0 || variable.rfind("HOME=", 0) == 0 ||
                        variable.rfind("WAYLAND_DISPLAY=", 0) == 0 ||
                        variable.rfind("LD_LIBRARY_PATH=", 0) == 0;
      if (!ours) {
        variables.push_back(variable);
      }
    }
    variables.push_back("HOME=" + (scratch_ / "home"));
    variables.push_back("XDG_STATE_HOME=" + (scratch_ / "state"));
    variables.push_back("XDG_CONFIG_HOME=" + (scratch_ / "config"));
    variables.push_back("QUILLON_USER_HIVE=" + (scratch_ / "user.db"));
    variables.push_back("QT_QPA_PLATFORM=offscreen");
    // The copy sits outside the build's program folder, where the libraries are.
    variables.push_back(std::string("LD_LIBRARY_PATH=") + QUILLON_LIBRARIES);
    variables.insert(variables.end(), extra.begin(), extra.end());
    return std::make_unique<Copy>(Program(), variables, scratch_ / (name + ".out"));
  }

  // The program's log: every "QN-" file of the log folder, or only those of process |pid|.
  std::string Log(pid_t pid = 0) const {
    std::string log;
    std::error_code ignored;
    const std::string ofPid = "-" + std::to_string(pid) + "-";
    for (const auto& entry : std::filesystem::directory_iterator(WorkFolder() + "/Log", ignored)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("QN-", 0) == 0 && (pid == 0 || name.find(ofPid) != std::string::npos)) {
        log += readBytes(entry.path().string());
      }
    }
    return log;
  }

  // The lines of |text| that start with one of the |prefixes|, in order.
  static std::vector<std::string> Lines(const std::string& text,
                                        const std::vector<std::string>& prefixes) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) {
        end = text.size();
      }
      std::string line = text.substr(at, end - at);
      if (!line.empty() && line.back() == '\r') {
        line.pop_back();
      }
      for (const std::string& prefix : prefixes) {
        if (line.rfind(prefix, 0) == 0) {
          lines.push_back(line);
          break;
        }
      }
      at = end + 1;
    }
    return lines;
  }

  // The positions of |texts| in |log|, which must appear in this order.
  static void ExpectInOrder(const std::string& log, const std::vector<std::string>& texts) {
    size_t at = 0;
    for (const std::string& text : texts) {
      const size_t found = log.find(text, at);
      ASSERT_NE(found, std::string::npos) << "missing after position " << at << ": " << text << "\n"
                                          << log;
      at = found + text.size();
    }
  }

  TempFolder scratch_;
};

TEST_F(QuillonProgramTest, FirstTaskChecksForUpdatesThenLaunchesTheSignInAndExitsInOrder) {
  ListModules({kConfiguration, kSignIn});
  auto copy = Start("first", {"QUILLON_FAKE_EXIT_ON=10"});
  EXPECT_EQ(copy->WaitExit(), 0) << copy->Err();
  EXPECT_EQ(Lines(copy->Out(), {"loaded", "command", "program", "exit"}),
            (std::vector<std::string>{
                "loaded KesmConfiguration",
                "command KesmConfiguration 1 UICommandCheckUpdate thread=1",
                "loaded KesmSignIn",
                "command KesmSignIn 10 UICommandLaunchSignIn thread=1",
                // What module dialogs borrow through the program's handle.
                "program resources: PNG 300=1 PNG 301=1 PNG 310=1 PNG 321=1 PNG 800=1 LUA 101=1 "
                "LUA 139=1",
                // The exit asks the loaded modules in name order.
                "exit KesmConfiguration OnAppExit",
                "exit KesmSignIn OnAppExit",
            }));
  ExpectInOrder(Log(), {"Quillon starting", "Update check result: 0", "Sign-in launched",
                        "exit KesmSignIn OnAppExit", "Main loop ended",
                        "Single-instance lock released", "Toolkit terminated; Quillon ends"});
  // The lock file stays; the show-up socket goes with the copy.
  EXPECT_TRUE(std::filesystem::exists(WorkFolder() + "/QuillonRunningMutex"));
  EXPECT_FALSE(std::filesystem::exists(WorkFolder() + "/QuillonShowUp"));
  EXPECT_EQ(kes::test::modeOf(WorkFolder()), 0700u);
}

// Only "nothing to do" and "postponed" go on to the sign-in; every other answer of the
// update check ends the program through the exit sequence, with exit code 0.
TEST_F(QuillonProgramTest, UpdateCheckResultsDecideWhetherTheSignInIsLaunched) {
  ListModules({kConfiguration, kSignIn});
  const struct {
    int code;
    bool signIn;
  } cases[] = {{0, true},  {1, false}, {2, false}, {3, false},
               {4, false}, {5, false}, {6, true},  {-1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto copy =
        Start("code" + std::to_string(c.code),
              {"QUILLON_FAKE_CHECK_CODE=" + std::to_string(c.code), "QUILLON_FAKE_EXIT_ON=10"});
    EXPECT_EQ(copy->WaitExit(), 0) << copy->Err();
    const std::string out = copy->Out();
    EXPECT_NE(out.find("command KesmConfiguration 1 UICommandCheckUpdate"), std::string::npos);
    EXPECT_EQ(out.find("command KesmSignIn 10") != std::string::npos, c.signIn) << out;
    // Not launched, the sign-in module is never loaded.
    EXPECT_EQ(out.find("loaded KesmSignIn") != std::string::npos, c.signIn) << out;
  }
}

TEST_F(QuillonProgramTest, MissingModulesEndTheProgramWithALogLineThatNamesThem) {
  struct Case {
    const char* name;
    std::vector<Module> listed;
    bool list;
    const char* missing;
  } cases[] = {
      {"no list", {}, false, "Module KesmConfiguration is missing"},
      {"no configuration", {kSignIn}, true, "Module KesmConfiguration is missing"},
      {"no sign-in", {kConfiguration}, true, "Module KesmSignIn is missing"},
      {"unloadable",
       {kConfiguration, {"KesmSignIn", "/nonexistent/libKesmSignIn.so"}},
       true,
       "Module KesmSignIn is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(scratch_ / "bin/FrameworkV3.xml");
    if (c.list) {
      ListModules(c.listed);
    }
    std::filesystem::remove_all(WorkFolder() + "/Log");
    auto copy = Start("missing");
    EXPECT_EQ(copy->WaitExit(), 0) << copy->Err();
    const std::string log = Log();
    EXPECT_NE(log.find(c.missing), std::string::npos) << log;
    ExpectInOrder(
        log, {"Application exit requested", "Main loop ended", "Toolkit terminated; Quillon ends"});
  }
}

// A second copy shows its message, asks the running copy to come forward and ends with 0;
// the running copy goes on until it is told to end.
TEST_F(QuillonProgramTest, ASecondCopyShowsItsMessageBringsTheFirstForwardAndEnds) {
  ListModules({kConfiguration, kSignIn});
  auto first = Start("first");
  ASSERT_TRUE(first->WaitForLine("command KesmSignIn 10 UICommandLaunchSignIn thread=1"))
      << first->Out() << first->Err();

  auto second = Start("second");
  ASSERT_TRUE(first->WaitForLine("command KesmSignIn 11 UICommandShowUp thread=1"))
      << first->Out() << second->Out() << Log();
  // The second copy's message is up (its show animation ends with "Show"); a termination
  // signal closes it through the exit sequence.
  const auto end = steady_clock::now() + kPatience;
  while (Log(second->Pid()).find("The running copy was asked to come forward") ==
             std::string::npos &&
         steady_clock::now() < end) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_TRUE(second->Running());
  second->Signal(SIGTERM);
  EXPECT_EQ(second->WaitExit(), 0) << second->Err();
  EXPECT_EQ(second->Out(), "") << "the second copy loaded a module";

  EXPECT_TRUE(first->Running());
  first->Signal(SIGTERM);
  EXPECT_EQ(first->WaitExit(), 0) << first->Err();
  EXPECT_EQ(Lines(first->Out(), {"command", "exit"}),
            (std::vector<std::string>{
                "command KesmConfiguration 1 UICommandCheckUpdate thread=1",
                "command KesmSignIn 10 UICommandLaunchSignIn thread=1",
                "command KesmSignIn 11 UICommandShowUp thread=1",
                "exit KesmConfiguration OnAppExit",
                "exit KesmSignIn OnAppExit",
            }));
  ExpectInOrder(Log(second->Pid()),
                {"Another copy is running", "The running copy was asked to come forward",
                 "Signal 15 received", "Message dialog closed, result 0",
                 "Toolkit terminated; Quillon ends"});
  ExpectInOrder(Log(first->Pid()), {"Show-up request passed to KesmSignIn", "Signal 15 received",
                                    "Main loop ended", "Single-instance lock released"});
}

// A request that comes while the update check runs waits until the sign-in is launched.
TEST_F(QuillonProgramTest, AShowUpRequestDuringTheUpdateCheckFollowsTheSignInLaunch) {
  ListModules({kConfiguration, kSignIn});
  const std::string checked = scratch_ / "checked";
  auto first = Start("first", {"QUILLON_FAKE_CHECK_UNTIL=" + checked});
  ASSERT_TRUE(first->WaitForLine("command KesmConfiguration 1 UICommandCheckUpdate thread=1"))
      << first->Err();
  auto second = Start("second");
  const auto end = steady_clock::now() + kPatience;
  while (Log(first->Pid()).find("Show-up request kept") == std::string::npos &&
         steady_clock::now() < end) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  second->Signal(SIGTERM);
  EXPECT_EQ(second->WaitExit(), 0) << second->Err();

  writeBytes(checked, "");
  ASSERT_TRUE(first->WaitForLine("command KesmSignIn 11 UICommandShowUp thread=1"))
      << first->Out() << Log(first->Pid());
  first->Signal(SIGTERM);
  EXPECT_EQ(first->WaitExit(), 0) << first->Err();
  EXPECT_EQ(Lines(first->Out(), {"command"}),
            (std::vector<std::string>{
                "command KesmConfiguration 1 UICommandCheckUpdate thread=1",
                "command KesmSignIn 10 UICommandLaunchSignIn thread=1",
                "command KesmSignIn 11 UICommandShowUp thread=1",
            }));
}

TEST_F(QuillonProgramTest, TheWorkingFolderIsMendedBeforeTheLogIsWritten) {
  ListModules({kConfiguration, kSignIn});
  std::filesystem::create_directories(scratch_ / "state");
  std::filesystem::create_directories(scratch_ / "elsewhere");
  std::filesystem::create_directory_symlink(scratch_ / "elsewhere", WorkFolder());
  auto copy = Start("mended", {"QUILLON_FAKE_EXIT_ON=10"});
  EXPECT_EQ(copy->WaitExit(), 0) << copy->Err();
  EXPECT_FALSE(std::filesystem::is_symlink(WorkFolder()));
  EXPECT_EQ(kes::test::modeOf(WorkFolder()), 0700u);
  EXPECT_TRUE(kes::test::filesIn(scratch_ / "elsewhere").empty());
  EXPECT_NE(Log().find("was a symbolic link to " + (scratch_ / "elsewhere")), std::string::npos)
      << Log();
}

// The crash monitor writes its report into "Dump"; the process still dies of the signal.
TEST_F(QuillonProgramTest, ACrashIsReportedInTheDumpFolder) {
  ListModules({kConfiguration, kSignIn});
  // No core file of the test's own making.
  rlimit saved{};
  getrlimit(RLIMIT_CORE, &saved);
  rlimit none = saved;
  none.rlim_cur = 0;
  setrlimit(RLIMIT_CORE, &none);
  auto copy = Start("crash", {"QUILLON_FAKE_ABORT_ON=1"});
  int signal = 0;
  EXPECT_EQ(copy->WaitExit(&signal), -1);
  setrlimit(RLIMIT_CORE, &saved);
  EXPECT_EQ(signal, SIGABRT);

  const std::vector<std::string> reports = kes::test::filesIn(WorkFolder() + "/Dump");
  ASSERT_EQ(reports.size(), 1u) << copy->Err();
  EXPECT_EQ(reports[0].rfind("QN-", 0), 0u) << reports[0];
  const std::string report = readBytes(WorkFolder() + "/Dump/" + reports[0]);
  EXPECT_NE(report.find("Process:  " + Program()), std::string::npos) << report;
  EXPECT_NE(report.find("SIGABRT"), std::string::npos) << report;
}

}  // namespace
}  // namespace quillon
