// The plug-in loaded through the real framework host: each test starts the probe
// (ConfigurationProbe.cpp) beside its own "FrameworkV3.xml", which lists only
// libKesmConfiguration.so, and reads what it prints and logs. The platform service is a
// scripted pipe server in this process; the dialogs are answered by the probe with clicks,
// keys and the window's close, as a user would.

#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <spawn.h>
#include <sys/wait.h>

#include "ConfigurationApi.h"
#include "ConfigurationTestSupport.h"
#include "DaemonManager.h"
#include "KesAsyncNamedPipe.h"
#include "KesDesktopTestSupport.h"
#include "KesRegUtil.h"
#include "KesSharedMessage.h"
#include "KesTaskManager.h"
#include "PlatformListenerLink.h"
#include "UpdateCheck.h"
#include "UpdateConfig.h"

extern char** environ;

namespace kesm::test {
namespace {

using kes::KesString;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr int kServerThread = 62;

struct ProbeRun {
  int status = -1;
  std::string out;
  std::string log;
  std::multimap<std::string, std::string> values;

  std::string Value(const std::string& key) const {
    const auto found = values.find(key);
    return found != values.end() ? found->second : "<none>";
  }
};

// What the scripted service answers, by request: a missing answer closes the connection
// instead. A listener request is answered and its connection closed a moment later, as a
// service that stops does.
struct Answers {
  std::optional<kes::KesSharedMessage> query;
  std::optional<kes::KesSharedMessage> ignore;
  bool listener = false;
};

// The requests of each connection, in the order the connections ended.
using Requests = std::vector<std::vector<kes::KesSharedMessage>>;

class ConfigurationHostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    kes::KesTaskManager::GlobalInitManager();
    kes::KesTaskManager::StartTaskThread(kServerThread, "TestServer");
  }

  void SetUp() override {
    scratch_ = std::make_unique<PlatformScratch>("qch");
    // No service manager and no platform program beside the probe: a platform start fails.
    noSystemBus_ = std::make_unique<kes::test::ScopedEnv>(
        "DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket");
    // After the scratch environment, whose data folder it replaces with its own.
    desktop_ = std::make_unique<kes::test::PrivateDesktop>();
    desktop_->WriteStub("pkexec");
    package_ = scratch_->Root() / "QnUpdate.1.0.0.9.exe";
    std::ofstream(package_) << "#!/bin/sh\n";
  }

  void TearDown() override {
    desktop_.reset();
    noSystemBus_.reset();
    scratch_.reset();
  }

  // Serves |connections| clients at once, each on an instance of its own, as the service
  // does; all of them answer as |answers| says.
  std::future<Requests> Serve(const Answers& answers, int connections) {
    auto all = std::make_shared<Requests>();
    auto left = std::make_shared<int>(connections);
    auto done = std::make_shared<std::promise<Requests>>();
    auto future = done->get_future();
    for (int i = 0; i < connections; ++i) {
      kes::KesTaskManager::QueueTaskRunnable(
          kServerThread,
          new kes::KesTaskFunctionalRunnable([answers, all, left, done](kes::KesTask& task) {
            std::vector<kes::KesSharedMessage> requests;
            kes::KesAsyncNamedPipe pipe;
            if (pipe.ConnectAsServer(task, kPlatformPipeName, 0)) {
              kes::KesSharedMessage request;
              while (pipe.ReceiveSharedMessage(task, request)) {
                requests.push_back(request);
                const uint8_t method = request.GetMethod();
                std::optional<kes::KesSharedMessage> reply;
                if (method == kKsdpQueryUpdate) {
                  reply = answers.query;
                } else if (method == kKsdpQueryIgnoreUpdate) {
                  reply = answers.ignore;
                } else if (method == kKsdpListenStart && answers.listener) {
                  reply = kes::KesSharedMessage(kKsdpListenStarted, kes::SharedMessageTypePlain);
                }
                if (!reply) {
                  break;
                }
                pipe.SendSharedMessage(*reply);
                if (method == kKsdpListenStart) {
                  // The answer is on its way before the link ends.
                  task.AwaitTimeOut(300);
                  break;
                }
              }
            }
            pipe.CloseConnection();
            all->push_back(requests);
            if (--*left == 0) {
              done->set_value(*all);
            }
          }));
    }
    const std::string socket = kes::KesAsyncNamedPipe::ServerPath(kPlatformPipeName).ToUtf8();
    EXPECT_TRUE(kes::test::waitUntil([&] { return fs::exists(socket); }));
    return future;
  }

  static kes::KesSharedMessage Reply(uint8_t method, std::optional<KesString> text = {}) {
    kes::KesSharedMessage reply(method,
                                text ? kes::SharedMessageTypeTexts : kes::SharedMessageTypePlain);
    if (text) {
      reply.AppendText(text->GetString());
    }
    return reply;
  }

  KesString Offer(const char* method) const {
    quil::UpdateConfig config;
    config.localCurrentVersionNumber = 1;
    config.updateVersionNumber = 9;
    config.updateVersion = u"1.0.0.9";
    config.method = KesString::FromUtf8(method);
    config.localPackagePath = KesString::FromUtf8(package_.string());
    return config.ToXml();
  }

  // Starts the probe |program| with |scenario|; Finish waits for it.
  pid_t Start(const std::string& scenario,
              const std::string& answers,
              const std::string& program = CONFIGURATION_PROBE) {
    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      if (std::strncmp(*entry, "QUILLON_PROBE_", 14) != 0) {
        variables.emplace_back(*entry);
      }
    }
    fs::remove_all(Logs());
    fs::create_directories(Logs());
    variables.push_back("QUILLON_PROBE_LOGS=" + Logs().string());
    variables.push_back("QUILLON_PROBE_ANSWERS=" + answers);
    std::vector<char*> envp;
    for (std::string& variable : variables) {
      envp.push_back(variable.data());
    }
    envp.push_back(nullptr);

    const std::string out = Output().string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string path = program;
    std::vector<char*> argv = {path.data(), const_cast<char*>(scenario.c_str()), nullptr};
    pid_t child = 0;
    EXPECT_EQ(posix_spawn(&child, path.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    return child;
  }

  ProbeRun Finish(pid_t child) {
    ProbeRun run;
    EXPECT_EQ(waitpid(child, &run.status, 0), child);
    run.out = readAll(Output());
    for (const auto& entry : fs::directory_iterator(Logs())) {
      run.log += readAll(entry.path());
    }
    std::istringstream lines(run.out);
    std::string line;
    while (std::getline(lines, line)) {
      if (const size_t equals = line.find('='); equals != std::string::npos) {
        run.values.emplace(line.substr(0, equals), line.substr(equals + 1));
      }
    }
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
        << "status " << run.status << "\n"
        << run.out;
    EXPECT_EQ(run.Value("watchdog"), "<none>") << run.out << run.log;
    return run;
  }

  ProbeRun Run(const std::string& scenario, const std::string& answers = "") {
    return Finish(Start(scenario, answers));
  }

  // Whether the running probe has printed |line| within ten seconds.
  bool Printed(const std::string& line) const {
    return kes::test::waitUntil(
        [&] { return ("\n" + readAll(Output())).find("\n" + line + "\n") != std::string::npos; },
        10000);
  }

  fs::path Logs() const { return scratch_->Root() / "probe-logs"; }
  fs::path Output() const { return scratch_->Root() / "probe.out"; }

  std::unique_ptr<PlatformScratch> scratch_;
  std::unique_ptr<kes::test::ScopedEnv> noSystemBus_;
  std::unique_ptr<kes::test::PrivateDesktop> desktop_;
  fs::path package_;
};

TEST_F(ConfigurationHostTest, SettingsQueriesAnswerThroughThePublisher) {
  const ProbeRun run = Run("settings");
  EXPECT_EQ(run.Value("found"), "1");
  EXPECT_EQ(run.Value("round1.webServer"), "https://quillon.example");
  EXPECT_EQ(run.Value("round1.reserved"), "");
  const std::string version = run.Value("round1.version");
  EXPECT_THAT(version, ::testing::MatchesRegex("[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+"));
  EXPECT_EQ(run.Value("round1.shortVersion"), version.substr(0, version.rfind('.')));
  EXPECT_EQ(run.Value("round1.versionNumber"), version.substr(version.rfind('.') + 1));
  const std::string device = run.Value("round1.deviceId");
  EXPECT_THAT(device, ::testing::MatchesRegex("[0-9a-f]{32}|[0-9A-F]{32}"));
  EXPECT_EQ(run.Value("round2.deviceId"), device);
  // Kept in the settings: the next start has the same one.
  EXPECT_EQ(Run("settings").Value("round1.deviceId"), device);
}

TEST_F(ConfigurationHostTest, UpdateDialogsAnswerWithThePartsCodes) {
  struct Case {
    const char* method;
    const char* answers;
    int code;
    bool packageStarted;
    bool declined;  // the ignore request was sent
  };
  const Case cases[] = {
      {"AutoLaunch", "button1", kCheckUpdateMandatoryRefused, false, false},
      {"AutoLaunch", "button2", kCheckUpdatePackageStarted, true, false},
      {"AutoLaunch", "close", kCheckUpdateMandatoryRefused, false, false},
      {"AutoLaunch", "escape", kCheckUpdateMandatoryRefused, false, false},
      {"PromptOnce", "button1", kCheckUpdatePostponed, false, true},
      {"PromptOnce", "button2", kCheckUpdatePackageStarted, true, false},
      {"PromptOnce", "close", kCheckUpdatePostponed, false, false},
      {"PromptAlways", "button1", kCheckUpdatePostponed, false, false},
      {"PromptAlways", "enter", kCheckUpdatePackageStarted, true, false},
      {"PromptAlways", "close", kCheckUpdatePostponed, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.answers);
    desktop_->ClearRecords();
    const bool goesOn = c.code == kCheckUpdateNothingToDo || c.code == kCheckUpdatePostponed;
    auto served = Serve(
        {Reply(kKsdpQueryUpdateResult, Offer(c.method)), Reply(kKsdpQueryIgnoreUpdateResult), true},
        goesOn ? 2 : 1);
    const ProbeRun run = Run("check", c.answers);
    EXPECT_EQ(run.Value("check.code"), std::to_string(c.code));
    EXPECT_EQ(run.Value("check.thread"), "1");
    EXPECT_EQ(run.Value("dialog.1"), "360x250");
    EXPECT_EQ(run.Value("dialog.2"), "<none>");
    EXPECT_EQ(run.Value("run.exit"), "0");
    const Requests requests = served.get();
    // The check's connection ended first, the link's when the service closed it.
    ASSERT_EQ(requests.size(), goesOn ? 2u : 1u);
    ASSERT_EQ(requests[0].size(), c.declined ? 2u : 1u);
    EXPECT_EQ(requests[0][0].GetMethod(), kKsdpQueryUpdate);
    if (c.declined) {
      EXPECT_EQ(requests[0][1].GetMethod(), kKsdpQueryIgnoreUpdate);
      EXPECT_EQ(requests[0][1].GetWParam(), 1u);
      EXPECT_EQ(requests[0][1].GetLParam(), 9);
    }
    if (goesOn) {
      // The link announced this probe, and its end made the client leave.
      ASSERT_EQ(requests[1].size(), 1u);
      EXPECT_EQ(requests[1][0].GetMethod(), kKsdpListenStart);
      EXPECT_THAT(run.log, HasSubstr("Should Exit Because Platform Listener Closed."));
    }
    if (c.packageStarted) {
      EXPECT_THAT(desktop_->Recorded("pkexec"), ElementsAre(package_.string()));
    } else {
      EXPECT_FALSE(desktop_->Ran("pkexec"));
    }
  }
}

TEST_F(ConfigurationHostTest, ErrorDialogsEndTheCheck) {
  struct Case {
    const char* name;
    bool served;  // false: nothing answers and the platform cannot be started
    const char* answers;
    int code;
  };
  const Case cases[] = {
      {"01 button", false, "button1", kCheckUpdatePlatformUnreachable},
      {"01 close", false, "close", kCheckUpdatePlatformUnreachable},
      {"03 after a failed decline", true, "button1,button1", kCheckUpdatePlatformFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::future<Requests>> served;
    if (c.served) {
      served = Serve({Reply(kKsdpQueryUpdateResult, Offer("PromptOnce")), std::nullopt, true}, 1);
    }
    const ProbeRun run = Run("check", c.answers);
    EXPECT_EQ(run.Value("check.code"), std::to_string(c.code));
    EXPECT_EQ(run.Value("run.exit"), "0");
    if (c.served) {
      EXPECT_EQ(run.Value("dialog.2"), "360x250");  // the decline's dialog, then error 03
      EXPECT_THAT(run.log, HasSubstr("KSDP_QUERY_IGNORE_UPDATE Error, Received: 0, Method: 0"));
      served->get();
    } else {
      EXPECT_EQ(run.Value("dialog.1"), "360x250");
      EXPECT_THAT(run.log, HasSubstr("QuilPlatform Desktop Create Process Error."));
    }
    EXPECT_THAT(run.log, ::testing::Not(HasSubstr("Should Exit Because Platform Listener")));
  }
}

TEST_F(ConfigurationHostTest, AboutDialogOpensTheHomepageAndComesForwardWhenAskedAgain) {
  desktop_->SetDefaultHandler("browser %u");
  const ProbeRun run = Run("about", "again,count,link,button1");
  EXPECT_EQ(run.Value("found"), "1");
  EXPECT_EQ(run.Value("dialog.1"), "380x240");
  EXPECT_EQ(run.Value("windows"), "1");
  EXPECT_EQ(run.Value("active"), "1");
  EXPECT_EQ(run.Value("about.returned"), "1");
  EXPECT_EQ(run.Value("run.exit"), "0");
  EXPECT_THAT(desktop_->Recorded("browser"), ElementsAre("https://quillon.example"));
  EXPECT_THAT(run.log, HasSubstr("Open URL in Browser: https://quillon.example"));
}

// With the real platform service (desktop mode, times divided by ten) and the simulator
// publishing an update, as the program drives the plug-in at start: the probe runs from a
// folder of its own with the service beside it, so that the plug-in starts it from there.
class ConfigurationServiceTest : public ConfigurationHostTest {
 protected:
  void SetUp() override {
    ConfigurationHostTest::SetUp();
    const fs::path root = scratch_->Root();
    program_ = root / "prog";
    fs::create_directories(program_);
    fs::copy_file(CONFIGURATION_PROBE, program_ / "KesmConfigurationProbe");
    fs::create_symlink(SERVICE_PATH, program_ / "QuilPlatformService");
    // The probe finds the shared libraries in "../bin" from its folder.
    fs::create_directory_symlink(fs::path(SERVICE_PATH).parent_path(), root / "bin");
    std::ofstream(program_ / "FrameworkV3.xml")
        << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<framework>\n"
        << "  <module name=\"KesmConfiguration\" path=\"" << CONFIGURATION_MODULE << "\"/>\n"
        << "</framework>\n";

    simulator_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        DEVSERVER_PATH, "--http", "127.0.0.1:0", "--push", "127.0.0.1:0", "--quiet"});
    const std::string line = simulator_->ReadLine();
    const size_t at = line.find("http=");
    ASSERT_NE(at, std::string::npos) << line;
    const std::string http = line.substr(at + 5, line.find(' ', at) - at - 5);
    port_ = std::stoi(http.substr(http.find(':') + 1));
    ASSERT_TRUE(kes::regUtil::writeRegValue(
        kes::KesRegHiveLocalMachine, quil::kQuillonKey, u"UpgradeUrl",
        KesString::FromUtf8("http://" + http + "/p/Authorize/CheckUpgrade")));
    // An installed client of inner version 1.
    fs::create_directories(root / "inst");
    fs::copy_file(fs::path(SERVICE_PATH).parent_path() / "QuillonNotification",
                  root / "inst" / "Quillon");
    ASSERT_TRUE(kes::regUtil::writeRegValue(kes::KesRegHiveLocalMachine, quil::kUninstallKey,
                                            u"InstallLocation",
                                            KesString::FromUtf8((root / "inst").string())));
  }

  void TearDown() override {
    StopService();
    simulator_.reset();
    ConfigurationHostTest::TearDown();
  }

  // Publishes an update and waits until a service run has downloaded and verified it; that
  // service is then stopped, so that the probe finds none running and starts one.
  void PrepareUpdate(int versionNumber, const std::string& method) {
    const std::string version = "1.0.0." + std::to_string(versionNumber);
    httplib::Client client("127.0.0.1", port_);
    const std::string json = R"({"versionNumber":)" + std::to_string(versionNumber) +
                             R"(,"version":")" + version + R"(","method":")" + method +
                             R"(","trigger":"Later","packageType":"Exe",)"
                             R"("packageText":"#!/bin/sh\nexit 0\n"})";
    auto answer = client.Post("/_control/update", json, "application/json");
    ASSERT_TRUE(answer && answer->status == 200) << json;
    ChildProcess service(std::vector<std::string>{SERVICE_PATH, "desktop"});
    ASSERT_EQ(service.ReadLine(), "QuilPlatform Running Desktop Mode");
    ASSERT_TRUE(kes::test::waitUntil(
        [&] {
          const std::string log = scratch_->ServiceLog();
          const size_t saved = log.find("Saved Package: ");
          return saved != std::string::npos &&
                 log.find("Write Registry of Policy Success.", saved) != std::string::npos;
        },
        20000));
    service.Signal(SIGTERM);
    ASSERT_TRUE(service.WaitExit(10000));
  }

  // Ends whatever service answers on the pipe (the one the plug-in started is not this
  // process's child) and waits until it is gone.
  void StopService() {
    for (int attempt = 0; attempt < 10; ++attempt) {
      const pid_t pid = kes::test::startTask<pid_t>(kServerThread, [](kes::KesTask& task) {
                          kes::KesAsyncNamedPipe probe;
                          pid_t peer = -1;
                          if (probe.ConnectAsClient(task, kPlatformPipeName, 0) ==
                              kes::KesAsyncNamedPipe::ClientResultConnected) {
                            peer = probe.GetPeerProcessId();
                          }
                          probe.CloseConnection();
                          return peer;
                        }).get();
      if (pid <= 0) {
        return;
      }
      kill(pid, SIGTERM);
      ASSERT_TRUE(kes::test::waitUntil([pid] { return kill(pid, 0) != 0 || Zombie(pid); }, 10000));
    }
    ADD_FAILURE() << "the platform service does not stop";
  }

  static bool Zombie(pid_t pid) {
    const std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
  }

  std::string Program() const { return (program_ / "KesmConfigurationProbe").string(); }

  fs::path program_;
  std::unique_ptr<ChildProcess> simulator_;
  int port_ = 0;
};

TEST_F(ConfigurationServiceTest, DeclinedUpdateIsNotOfferedAgainAndTheServiceStopEndsTheClient) {
  PrepareUpdate(2, "PromptOnce");

  // First start: the plug-in starts the service in desktop mode, offers the update, and the
  // user declines it with "暂不升级".
  pid_t probe = Start("check", "button1", Program());
  ASSERT_TRUE(Printed("check.code=6")) << readAll(Output());
  EXPECT_TRUE(Printed("dialog.1=360x250"));
  EXPECT_NE(scratch_->ServiceLog().find("Desktop Mode: Running"), std::string::npos);
  // Stopping the service ends the client through the exit sequence.
  StopService();
  ProbeRun run = Finish(probe);
  EXPECT_EQ(run.Value("run.exit"), "0");
  EXPECT_THAT(run.log, HasSubstr("QuilPlatform Started Desktop Mode"));
  EXPECT_THAT(run.log, HasSubstr("QuilPlatform Running and Pipe Can Connect"));
  EXPECT_THAT(run.log, HasSubstr("Should Exit Because Platform Listener Closed."));

  // Next start: the declined version is not offered again.
  probe = Start("check", "", Program());
  ASSERT_TRUE(Printed("check.code=0")) << readAll(Output());
  StopService();
  run = Finish(probe);
  EXPECT_EQ(run.Value("dialog.1"), "<none>");
  EXPECT_THAT(run.log, HasSubstr("Update Version Number: 2, Already Ignored"));
  EXPECT_THAT(run.log, HasSubstr("Should Exit Because Platform Listener Closed."));
  EXPECT_FALSE(desktop_->Ran("pkexec"));
}

}  // namespace
}  // namespace kesm::test
