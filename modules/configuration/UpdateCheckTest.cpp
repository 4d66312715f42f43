// The start-up update check through the publisher, end to end: the real platform service
// in desktop mode (times divided by ten), the simulator publishing updates, the real
// listener link, and pkexec replaced by a script that notes its arguments. The dialogs are
// a view that presses a chosen button. There is no system bus here, so the platform start
// always takes the desktop mode.

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "ConfigurationApi.h"
#include "ConfigurationTestSupport.h"
#include "DaemonManager.h"
#include "KesAsyncNamedPipe.h"
#include "KesCommandV3.h"
#include "KesRegUtil.h"
#include "KesSharedMessage.h"
#include "KesTaskManager.h"
#include "PlatformListenerLink.h"
#include "PublisherConfiguration.h"
#include "UpdateConfig.h"

namespace kesm::test {
namespace {

using kes::KesString;

constexpr int kUiThread = 1;

class PressingView : public UpdatePromptView {
 public:
  explicit PressingView(int button) : button_(button) {}
  int RunModal(const UpdatePrompt& prompt) override {
    shown.push_back(prompt);
    return button_;
  }
  std::vector<UpdatePrompt> shown;

 private:
  int button_;
};

class UpdateCheckTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    kes::KesTaskManager::GlobalInitManager();
    kes::KesTaskManager::StartTaskThread(kUiThread, "KesUI");
    kes::KesTaskManager::StartTaskThread(kListenerThreadKey, "KesIO");
    log_.Start("qcu");
  }
  static void TearDownTestSuite() { log_.Stop(); }

  void SetUp() override {
    scratch_ = std::make_unique<PlatformScratch>("qcu");
    const fs::path root = scratch_->Root();
    // Whatever bus this machine has, the start finds no service manager on this one.
    noSystemBus_ = std::make_unique<kes::test::ScopedEnv>(
        "DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket");
    // pkexec that notes its arguments, one a line, and succeeds.
    fs::create_directories(root / "bin");
    pkexecRecord_ = root / "pkexec.txt";
    const fs::path pkexec = root / "bin" / "pkexec";
    std::ofstream(pkexec) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << pkexecRecord_.string()
                          << "'\n";
    fs::permissions(pkexec, fs::perms::owner_all);
    oldPath_ = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin";
    setenv("PATH", ((root / "bin").string() + ":" + oldPath_).c_str(), 1);

    // The simulator as the update server, and an installed client of inner version 1.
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
    fs::create_directories(root / "inst");
    fs::copy_file(fs::path(SERVICE_PATH).parent_path() / "QuillonNotification",
                  root / "inst" / "Quillon");
    ASSERT_TRUE(kes::regUtil::writeRegValue(kes::KesRegHiveLocalMachine, quil::kUninstallKey,
                                            u"InstallLocation",
                                            KesString::FromUtf8((root / "inst").string())));
    mark_ = log_.Mark();
  }

  void TearDown() override {
    StopService();
    // Every link that opened has seen its service go.
    EXPECT_TRUE(kes::test::waitUntil([this] { return *broken_ == *links_; }, 10000));
    simulator_.reset();
    setenv("PATH", oldPath_.c_str(), 1);
    noSystemBus_.reset();
    scratch_.reset();
  }

  // Publishes an update whose package is a small script, and waits until a service run
  // has downloaded and verified it; that service is then stopped, so that the check finds
  // no service running and starts one, which takes the stored policy.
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
    // The policy is stored just after the package is saved.
    ASSERT_TRUE(kes::test::waitUntil(
        [&] {
          const std::string log = scratch_->ServiceLog();
          const size_t saved = log.find("Saved Package: " + PackagePath(version).string());
          return saved != std::string::npos &&
                 log.find("Write Registry of Policy Success.", saved) != std::string::npos;
        },
        10000));
    service.Signal(SIGTERM);
    ASSERT_TRUE(service.WaitExit(10000));
  }

  fs::path PackagePath(const std::string& version) const {
    return scratch_->Root() / "data" / "Quillon" / "Update" / ("QnUpdate." + version + ".exe");
  }

  // Command 1 as the program executes it: inside a task on the UI thread.
  int RunCheck(const std::shared_ptr<PressingView>& view,
               std::function<int(kes::KesTask&)> startListener = {}) {
    UpdateCheckEnvironment environment;
    environment.view = view;
    auto links = links_;
    auto broken = broken_;
    environment.startListener = [links, broken, startListener](kes::KesTask& task) {
      if (startListener) {
        return startListener(task);
      }
      const int opened = startPlatformListenerLink(task, [broken] { ++*broken; });
      *links += opened;
      return opened;
    };
    PublisherConfiguration publisher(frameworkSettingsSource(), std::move(environment));
    return kes::test::startTask(kUiThread,
                                [&publisher](kes::KesTask& task) {
                                  return kes::Execute<UICommandCheckUpdateResult>(
                                             &publisher, &task,
                                             kes::KesCommandV3<UICommandCheckUpdate>())
                                      .data.code;
                                })
        .get();
  }

  // A connection that has asked the service something and so holds its instance; null
  // when none could be had.
  static std::shared_ptr<kes::KesAsyncNamedPipe> HeldConnection(kes::KesTask& task) {
    auto pipe = std::make_shared<kes::KesAsyncNamedPipe>();
    kes::KesSharedMessage reply;
    if (pipe->ConnectAsClient(task, kPlatformPipeName, 3000) !=
            kes::KesAsyncNamedPipe::ClientResultConnected ||
        !pipe->SendSharedMessage(
            kes::KesSharedMessage(quil::KSDP_QUERY_UPDATE, kes::SharedMessageTypePlain)) ||
        !pipe->ReceiveSharedMessage(task, reply)) {
      return nullptr;
    }
    return pipe;
  }

  // Ends whatever service answers on the pipe (those the module started are not this
  // process's children) and waits until its process is gone: one that is still shutting
  // down holds the pipe's name, and a client waiting for an instance would reach it.
  void StopService() {
    for (int attempt = 0; attempt < 10; ++attempt) {
      const pid_t pid = kes::test::startTask<pid_t>(kListenerThreadKey, [](kes::KesTask& task) {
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
      ASSERT_TRUE(kes::test::waitUntil([pid] { return processGone(pid); }, 10000));
    }
    ADD_FAILURE() << "the platform service does not stop";
  }

  // Gone, or a zombie its parent has yet to reap.
  static bool processGone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
      return true;
    }
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
  }

  std::string ClientLog() const { return log_.Since(mark_); }

  inline static kesm::test::ClientLog log_;
  std::unique_ptr<PlatformScratch> scratch_;
  std::unique_ptr<kes::test::ScopedEnv> noSystemBus_;
  std::unique_ptr<ChildProcess> simulator_;
  int port_ = 0;
  fs::path pkexecRecord_;
  std::string oldPath_;
  size_t mark_ = 0;
  std::shared_ptr<std::atomic<int>> links_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> broken_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(UpdateCheckTest, StartsTheServiceInDesktopModeAndLinksToIt) {
  auto view = std::make_shared<PressingView>(kUpdatePromptButton2);
  EXPECT_EQ(RunCheck(view), kCheckUpdateNothingToDo);
  EXPECT_TRUE(view->shown.empty());
  EXPECT_EQ(*links_, 1);
  ASSERT_TRUE(log_.WaitFor("QuilPlatform Running and Pipe Can Connect", mark_));
  const std::string log = ClientLog();
  struct Line {
    const char* message;
    const char* level;
  };
  for (const Line& line :
       {Line{"OpenSCManager failed ( ", "Warn"}, Line{"QuilPlatform Started Desktop Mode", "Info"},
        Line{"QuilPlatform Running and Pipe Can Connect", "Info"}}) {
    const std::string header = entryHeader(log, line.message);
    EXPECT_NE(header.find(line.level), std::string::npos) << line.message << ": " << header;
    EXPECT_NE(header.find("[ PublisherConfiguration::DoStartService @ "), std::string::npos)
        << header;
  }
  // The service came from the program's folder and runs in desktop mode.
  EXPECT_NE(scratch_->ServiceLog().find("Desktop Mode: Running"), std::string::npos);

  // When the service goes, the link says why the client ends.
  StopService();
  ASSERT_TRUE(kes::test::waitUntil([this] { return *broken_ == 1; }, 10000));
  EXPECT_TRUE(log_.WaitFor("Should Exit Because Platform Listener Closed.", mark_));
}

TEST_F(UpdateCheckTest, PromptsAsTheUpdateMethodSays) {
  struct Case {
    const char* method;
    int button;
    bool removePackage;
    int code;
    std::optional<UpdatePromptKind> prompt;
    bool packageStarted;
    const char* hintAfter;
  };
  const Case cases[] = {
      {"AutoLaunch", kUpdatePromptButton1, false, kCheckUpdateMandatoryRefused,
       UpdatePromptKind::MandatoryUpdate, false, ""},
      {"AutoLaunch", kUpdatePromptButton2, false, kCheckUpdatePackageStarted,
       UpdatePromptKind::MandatoryUpdate, true, ""},
      {"PromptAlways", kUpdatePromptClosed, false, kCheckUpdatePostponed,
       UpdatePromptKind::OptionalUpdateAlways, false, ""},
      {"PromptOnce", kUpdatePromptButton1, false, kCheckUpdatePostponed,
       UpdatePromptKind::OptionalUpdateOnce, false, "Ignore"},
      {"Silent", kUpdatePromptButton2, false, kCheckUpdatePostponed, std::nullopt, false, ""},
      {"PromptAlways", kUpdatePromptButton2, true, kCheckUpdateNothingToDo, std::nullopt, false,
       ""},
  };
  int versionNumber = 1;
  for (const Case& c : cases) {
    ++versionNumber;
    const std::string version = "1.0.0." + std::to_string(versionNumber);
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.button));
    PrepareUpdate(versionNumber, c.method);
    if (c.removePackage) {
      fs::remove(PackagePath(version));
    }
    fs::remove(pkexecRecord_);
    const int linksBefore = *links_;

    auto view = std::make_shared<PressingView>(c.button);
    EXPECT_EQ(RunCheck(view), c.code);
    ASSERT_EQ(view->shown.size(), c.prompt ? 1u : 0u);
    if (c.prompt) {
      const UpdatePrompt& shown = view->shown[0];
      EXPECT_EQ(shown.kind, *c.prompt);
      EXPECT_EQ(shown.dialogTitle.ToUtf8(), "Quillon自动升级");
      EXPECT_NE(shown.exclaimText.ToUtf8().find("（" + version + "）"), std::string::npos);
      EXPECT_EQ(shown.button2Text.ToUtf8(), "立即升级");
    }
    // The package as one argument of its own, after the elevation prompt.
    EXPECT_EQ(readAll(pkexecRecord_), c.packageStarted ? PackagePath(version).string() + "\n" : "");
    const bool goesOn = c.code == kCheckUpdateNothingToDo || c.code == kCheckUpdatePostponed;
    EXPECT_EQ(*links_ - linksBefore, goesOn ? 1 : 0);
    KesString stored;
    ASSERT_TRUE(kes::regUtil::readRegValue(kes::KesRegHiveCurrentUser, quil::kPolicyKey,
                                           u"UpgradePolicy", stored));
    quil::UpdateConfig policy;
    ASSERT_TRUE(quil::UpdateConfig::FromXml(stored, policy));
    EXPECT_EQ(policy.localPromptHint.ToUtf8(), c.hintAfter);
    StopService();

    if (std::string(c.hintAfter) == "Ignore") {
      // The next start finds the version declined and asks nothing.
      const size_t nextMark = log_.Mark();
      auto next = std::make_shared<PressingView>(kUpdatePromptButton2);
      EXPECT_EQ(RunCheck(next), kCheckUpdateNothingToDo);
      EXPECT_TRUE(next->shown.empty());
      const std::string line =
          "Update Version Number: " + std::to_string(versionNumber) + ", Already Ignored";
      ASSERT_TRUE(log_.WaitFor(line, mark_)) << log_.Since(nextMark);
      const std::string header = entryHeader(ClientLog(), line);
      EXPECT_NE(header.find("Info"), std::string::npos) << header;
      EXPECT_NE(header.find("[ PublisherConfiguration::DoCheckUpdate @ "), std::string::npos);
      StopService();
    }
  }
}

TEST_F(UpdateCheckTest, NoLinkWhileEveryInstanceIsTakenAndTheClientGoesOn) {
  ChildProcess service(std::vector<std::string>{SERVICE_PATH, "desktop"});
  ASSERT_EQ(service.ReadLine(), "QuilPlatform Running Desktop Mode");
  // A listener of the test's own keeps the service from idling out; it and three held
  // connections take four instances, and the fifth is taken just before the check's link
  // asks, so that only the link finds the service busy.
  auto links = links_;
  auto broken = broken_;
  ASSERT_TRUE(kes::test::waitUntil([&] {
    return kes::test::startTask(kListenerThreadKey, [&](kes::KesTask& task) {
             const int opened = startPlatformListenerLink(task, [broken] { ++*broken; });
             *links += opened;
             return opened;
           }).get() == 1;
  }));
  std::vector<std::shared_ptr<kes::KesAsyncNamedPipe>> held;
  auto takeOne = [&held](kes::KesTask& task) {
    std::shared_ptr<kes::KesAsyncNamedPipe> pipe;
    for (int attempt = 0; attempt < 100 && pipe == nullptr; ++attempt) {
      pipe = HeldConnection(task);
    }
    held.push_back(pipe);
    return pipe != nullptr;
  };
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(kes::test::startTask<bool>(kListenerThreadKey, takeOne).get()) << i;
  }
  int linked = -1;
  auto view = std::make_shared<PressingView>(kUpdatePromptButton2);
  EXPECT_EQ(RunCheck(view,
                     [&](kes::KesTask& task) {
                       EXPECT_TRUE(takeOne(task));
                       linked = startPlatformListenerLink(task, [] {});
                       return linked;
                     }),
            kCheckUpdateNothingToDo);
  EXPECT_EQ(linked, 0);
  EXPECT_TRUE(log_.WaitFor("KSDP_LISTEN_START Connect Server Busy", mark_)) << ClientLog();
  // The client is not told to end: the check returned its code and the threads go on.
  EXPECT_EQ(kes::test::startTask(kUiThread, [](kes::KesTask&) { return 7; }).get(), 7);
  kes::test::runOn(kListenerThreadKey, [&held] {
    for (auto& pipe : held) {
      pipe->CloseConnection();
    }
  });
}

// The check against a scripted service in this process: answers the real service never
// gives, and the error dialogs.
class UpdateCheckAnswersTest : public ::testing::Test {
 protected:
  static constexpr int kServerThread = 62;

  static void SetUpTestSuite() {
    kes::KesTaskManager::GlobalInitManager();
    kes::KesTaskManager::StartTaskThread(kUiThread, "KesUI");
    kes::KesTaskManager::StartTaskThread(kListenerThreadKey, "KesIO");
    kes::KesTaskManager::StartTaskThread(kServerThread, "TestServer");
    log_.Start("qcu-answers");
  }
  static void TearDownTestSuite() { log_.Stop(); }

  void SetUp() override {
    scratch_ = std::make_unique<PlatformScratch>("qca");
    package_ = scratch_->Root() / "QnUpdate.1.0.0.9.exe";
    std::ofstream(package_) << "#!/bin/sh\n";
    mark_ = log_.Mark();
  }
  void TearDown() override { scratch_.reset(); }

  // Serves one connection: each request gets the next reply; a missing reply closes the
  // connection instead. The requests come back through the future.
  std::future<std::vector<kes::KesSharedMessage>> Serve(
      std::vector<std::optional<kes::KesSharedMessage>> replies) {
    auto future = kes::test::startTask<std::vector<kes::KesSharedMessage>>(
        kServerThread, [replies](kes::KesTask& task) {
          std::vector<kes::KesSharedMessage> requests;
          kes::KesAsyncNamedPipe pipe;
          if (pipe.ConnectAsServer(task, kPlatformPipeName, 0)) {
            for (const auto& reply : replies) {
              kes::KesSharedMessage request;
              if (!pipe.ReceiveSharedMessage(task, request)) {
                break;
              }
              requests.push_back(request);
              if (!reply) {
                break;
              }
              pipe.SendSharedMessage(*reply);
            }
          }
          pipe.CloseConnection();
          return requests;
        });
    const std::string socket = kes::KesAsyncNamedPipe::ServerPath(kPlatformPipeName).ToUtf8();
    EXPECT_TRUE(kes::test::waitUntil([&] { return fs::exists(socket); }));
    return future;
  }

  static kes::KesSharedMessage UpdateReply(std::optional<KesString> text) {
    kes::KesSharedMessage reply(quil::KSDP_QUERY_UPDATE_RESULT,
                                text ? kes::SharedMessageTypeTexts : kes::SharedMessageTypePlain);
    if (text) {
      reply.AppendText(text->GetString());
    }
    return reply;
  }

  KesString PolicyXml(const char* method) const {
    quil::UpdateConfig config;
    config.localCurrentVersionNumber = 1;
    config.updateVersionNumber = 9;
    config.updateVersion = u"1.0.0.9";
    config.method = KesString::FromUtf8(method);
    config.localPackagePath = KesString::FromUtf8(package_.string());
    return config.ToXml();
  }

  // Runs the check with |view|; the platform start (should the service not answer) finds
  // no unit and cannot start the desktop program.
  int RunCheck(const std::shared_ptr<PressingView>& view, int* listenerStarts) {
    UpdateCheckEnvironment environment;
    environment.view = view;
    environment.platform.startUnit = [] {
      return UnitStartResult{UnitStartOutcome::UnitAbsent, 0};
    };
    environment.platform.startDesktop = [](const KesString&) { return ENOENT; };
    environment.startListener = [listenerStarts](kes::KesTask&) {
      ++*listenerStarts;
      return 0;
    };
    PublisherConfiguration publisher(frameworkSettingsSource(), std::move(environment));
    return kes::test::startTask(kUiThread,
                                [&publisher](kes::KesTask& task) {
                                  return kes::Execute<UICommandCheckUpdateResult>(
                                             &publisher, &task,
                                             kes::KesCommandV3<UICommandCheckUpdate>())
                                      .data.code;
                                })
        .get();
  }

  inline static kesm::test::ClientLog log_;
  std::unique_ptr<PlatformScratch> scratch_;
  fs::path package_;
  size_t mark_ = 0;
};

TEST_F(UpdateCheckAnswersTest, UnusableAnswersAreNothingToDo) {
  const std::string offer =
      "<method>AutoLaunch</method><localPackagePath>" + package_.string() + "</localPackagePath>";
  const std::string unclosed = "<root>" + offer;
  const std::string renamed = "<update>" + offer + "</update>";
  struct Case {
    const char* name;
    std::optional<kes::KesSharedMessage> reply;
  };
  const Case cases[] = {
      {"another method", kes::KesSharedMessage(quil::KSDP_NONE, kes::SharedMessageTypePlain)},
      {"no text", UpdateReply(std::nullopt)},
      {"empty text", UpdateReply(KesString())},
      // Documents that would offer the package, were they read.
      {"not XML", UpdateReply(KesString::FromUtf8(unclosed))},
      {"no root element", UpdateReply(KesString::FromUtf8(renamed))},
      {"connection closed", std::nullopt},
  };
  for (const Case& c : cases) {
    auto served = Serve({c.reply});
    auto view = std::make_shared<PressingView>(kUpdatePromptButton2);
    int listenerStarts = 0;
    EXPECT_EQ(RunCheck(view, &listenerStarts), kCheckUpdateNothingToDo) << c.name;
    EXPECT_TRUE(view->shown.empty()) << c.name;
    EXPECT_EQ(listenerStarts, 1) << c.name;
    const auto requests = served.get();
    ASSERT_EQ(requests.size(), 1u) << c.name;
    EXPECT_EQ(requests[0].GetMethod(), quil::KSDP_QUERY_UPDATE);
  }
}

TEST_F(UpdateCheckAnswersTest, FailedDeclineShowsError03) {
  struct Case {
    std::optional<kes::KesSharedMessage> ignoreReply;
    const char* logged;
  };
  const Case cases[] = {
      {kes::KesSharedMessage(quil::KSDP_NONE, kes::SharedMessageTypePlain),
       "KSDP_QUERY_IGNORE_UPDATE Error, Received: 1, Method: 0"},
      {std::nullopt, "KSDP_QUERY_IGNORE_UPDATE Error, Received: 0, Method: 0"},
  };
  for (const Case& c : cases) {
    const size_t mark = log_.Mark();
    auto served = Serve({UpdateReply(PolicyXml("PromptOnce")), c.ignoreReply});
    auto view = std::make_shared<PressingView>(kUpdatePromptButton1);
    int listenerStarts = 0;
    EXPECT_EQ(RunCheck(view, &listenerStarts), kCheckUpdatePlatformFailed);
    EXPECT_EQ(listenerStarts, 0);
    ASSERT_EQ(view->shown.size(), 2u);
    EXPECT_EQ(view->shown[0].kind, UpdatePromptKind::OptionalUpdateOnce);
    EXPECT_EQ(view->shown[0].button1Text.ToUtf8(), "暂不升级");
    EXPECT_EQ(view->shown[1].kind, UpdatePromptKind::PlatformError);
    EXPECT_EQ(view->shown[1].exclaimText.ToUtf8(),
              "Quillon桌面基础服务出现异常（03），请重启计算机或重新安装");
    EXPECT_EQ(view->shown[1].button1Text.ToUtf8(), "退出");
    // The decline names the installed and the offered version.
    const auto requests = served.get();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].GetMethod(), quil::KSDP_QUERY_IGNORE_UPDATE);
    EXPECT_EQ(requests[1].GetWParam(), 1u);
    EXPECT_EQ(requests[1].GetLParam(), 9);
    ASSERT_TRUE(log_.WaitFor(c.logged, mark));
    const std::string header = entryHeader(log_.Since(mark), c.logged);
    EXPECT_NE(header.find(" Error "), std::string::npos) << header;
    EXPECT_NE(header.find("[ PublisherConfiguration::DoCheckUpdate @ "), std::string::npos);
  }
}

TEST_F(UpdateCheckAnswersTest, UnreachableServiceShowsError01) {
  auto view = std::make_shared<PressingView>(kUpdatePromptButton1);
  int listenerStarts = 0;
  EXPECT_EQ(RunCheck(view, &listenerStarts), kCheckUpdatePlatformUnreachable);
  EXPECT_EQ(listenerStarts, 0);
  ASSERT_EQ(view->shown.size(), 1u);
  const UpdatePrompt& shown = view->shown[0];
  EXPECT_EQ(shown.kind, UpdatePromptKind::PlatformError);
  EXPECT_EQ(shown.exclaimText.ToUtf8(),
            "Quillon桌面基础服务异常停止（01），请重启计算机或重新安装");
  EXPECT_EQ(shown.moreText.ToUtf8(), "（24小时免费客服：400-100-2000）");
  EXPECT_EQ(shown.dialogTitle.ToUtf8(), "Quillon运行错误");
  EXPECT_TRUE(shown.button2Text.IsEmpty());
  EXPECT_TRUE(log_.WaitFor("QuilPlatform Desktop Create Process Error.", mark_));
}

}  // namespace
}  // namespace kesm::test
