// The configuration module's core: the settings through the publisher on scratch hives
// (the registry's environment overrides), and the listener link against the real platform
// service in desktop mode. The service runs with times divided by ten: heartbeats every
// 300 ms and an idle limit of 1000 ms without a listener.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ConfigurationApi.h"
#include "KesAsyncNamedPipe.h"
#include "KesCommandV3.h"
#include "KesLogger.h"
#include "KesRegUtil.h"
#include "KesTaskManager.h"
#include "KesTaskTestSupport.h"
#include "PlatformListenerLink.h"
#include "PublisherConfiguration.h"

extern char** environ;

namespace kesm::test {
namespace {

namespace fs = std::filesystem;
using kes::KesString;

constexpr const char16_t* kProgramKey = u"Software\\QuillonTest\\QuillonV1";

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The platform service in desktop mode, its standard output read through a pipe.
class ServiceProcess {
 public:
  ServiceProcess() {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      char path[] = SERVICE_PATH;
      char mode[] = "desktop";
      char* argv[] = {path, mode, nullptr};
      execve(path, argv, environ);
      _exit(127);
    }
    close(out[1]);
    out_ = out[0];
  }
  ~ServiceProcess() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
  }
  std::string FirstLine() {
    std::string line;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) {
        continue;
      }
      char c = 0;
      if (read(out_, &c, 1) != 1 || c == '\n') {
        break;
      }
      line += c;
    }
    return line;
  }
  bool Exited(int timeoutMs) {
    return kes::test::waitUntil(
        [this] { return exited_ || (exited_ = waitpid(pid_, nullptr, WNOHANG) == pid_); },
        timeoutMs);
  }
  void Signal(int signal) { kill(pid_, signal); }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool exited_ = false;
};

class ConfigurationCoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    kes::KesTaskManager::GlobalInitManager();
    kes::KesTaskManager::StartTaskThread(kListenerThreadKey, "KesIO");
    logs_ = fs::path("/tmp") / ("qcc-logs-" + std::to_string(getpid()));
    fs::remove_all(logs_);
    fs::create_directories(logs_);
    kes::startLogging(KesString::FromUtf8(logs_.string()), u"QN");
  }
  static void TearDownTestSuite() {
    kes::stopLogging();
    fs::remove_all(logs_);
  }

  void SetUp() override {
    // Short: the pipe's socket path must fit a Unix socket address.
    static int counter = 0;
    root_ =
        fs::path("/tmp") / ("qcc-" + std::to_string(getpid()) + "-" + std::to_string(++counter));
    fs::remove_all(root_);
    fs::create_directories(root_ / "run");
    chmod((root_ / "run").c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    setenv("TMPDIR", root_.c_str(), 1);
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    setenv("XDG_STATE_HOME", (root_ / "state").c_str(), 1);
    setenv("QUILLON_USER_HIVE", (root_ / "user.db").c_str(), 1);
    setenv("QUILLON_MACHINE_HIVE", (root_ / "machine.db").c_str(), 1);
    setenv("QUILLON_PLATFORM_TIME_DIVISOR", "10", 1);
    setenv("QUILLON_NOTIFICATION_OUTPUT", (root_ / "notification.txt").c_str(), 1);
    unsetenv("NOTIFY_SOCKET");
  }
  void TearDown() override { fs::remove_all(root_); }

  // The program's settings in the scratch user hive, and a fixed version stamp.
  static ClientSettingsSource ScratchSource(KesString version, uint16_t number) {
    ClientSettingsSource source;
    source.readSetting = [](const char16_t* name, KesString& value) {
      return kes::regUtil::readRegValue(kes::KesRegHiveCurrentUser, kProgramKey, name, value);
    };
    source.writeSetting = [](const char16_t* name, const KesString& value) {
      return kes::regUtil::writeRegValue(kes::KesRegHiveCurrentUser, kProgramKey, name, value);
    };
    source.fullVersion = [version] { return version; };
    source.versionNumber = [number] { return number; };
    return source;
  }

  static std::string Log() {
    std::string all;
    for (const auto& entry : fs::directory_iterator(logs_)) {
      all += readAll(entry.path());
    }
    return all;
  }
  static bool WaitForLog(const std::string& text) {
    return kes::test::waitUntil([&] { return Log().find(text) != std::string::npos; }, 10000);
  }

  inline static fs::path logs_;
  fs::path root_;
};

TEST_F(ConfigurationCoreTest, WebServerFromProgramThenMachineThenBuiltIn) {
  struct Case {
    std::optional<std::u16string> program;
    std::optional<std::u16string> machine;
    std::u16string expected;
  };
  const Case cases[] = {
      {u"http://program:1", u"http://machine:2", u"http://program:1"},
      {u"", u"http://machine:2", u"http://machine:2"},
      {std::nullopt, u"http://machine:2", u"http://machine:2"},
      {u"", u"", kBuiltInWebServer},
      {std::nullopt, std::nullopt, kBuiltInWebServer},
  };
  for (const Case& c : cases) {
    kes::regUtil::deleteRegValue(kes::KesRegHiveCurrentUser, kProgramKey, u"WebServer");
    kes::regUtil::deleteRegValue(kes::KesRegHiveLocalMachine, kMachineSettingsKey, u"WebServer");
    if (c.program) {
      ASSERT_TRUE(kes::regUtil::writeRegValue(kes::KesRegHiveCurrentUser, kProgramKey, u"WebServer",
                                              KesString(c.program->c_str())));
    }
    if (c.machine) {
      ASSERT_TRUE(kes::regUtil::writeRegValue(kes::KesRegHiveLocalMachine, kMachineSettingsKey,
                                              u"WebServer", KesString(c.machine->c_str())));
    }
    PublisherConfiguration publisher(ScratchSource(u"1.0.0.1", 1));
    auto result = kes::Execute<SyncQueryServerSettingResult>(
        &publisher, nullptr, kes::KesCommandV3<SyncQueryServerSetting>());
    EXPECT_EQ(result.data.webServer.Str(), c.expected);
    EXPECT_TRUE(result.data.reserved.IsEmpty());
    // Kept once computed: a later change is not seen by the same module.
    kes::regUtil::writeRegValue(kes::KesRegHiveCurrentUser, kProgramKey, u"WebServer",
                                KesString(u"http://changed"));
    result = kes::Execute<SyncQueryServerSettingResult>(
        &publisher, nullptr, kes::KesCommandV3<SyncQueryServerSetting>());
    EXPECT_EQ(result.data.webServer.Str(), c.expected);
  }
}

TEST_F(ConfigurationCoreTest, ClientSettingCreatesTheDeviceIdOnceAndSplitsTheVersion) {
  PublisherConfiguration first(ScratchSource(u"2.1.0.345", 345));
  // Without a result object the command still runs, and stores the new identifier.
  kes::KesCommandV3<SyncQueryClientSetting> command;
  first.ObjExecute(nullptr, &command, nullptr);
  KesString stored;
  ASSERT_TRUE(
      kes::regUtil::readRegValue(kes::KesRegHiveCurrentUser, kProgramKey, u"DeviceId", stored));
  const std::string id = stored.ToUtf8();
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdefABCDEF"), std::string::npos) << id;

  auto result = kes::Execute<SyncQueryClientSettingResult>(&first, nullptr, command);
  EXPECT_EQ(result.data.deviceId.ToUtf8(), id);
  EXPECT_EQ(result.data.version.ToUtf8(), "2.1.0.345");
  EXPECT_EQ(result.data.shortVersion.ToUtf8(), "2.1.0");
  EXPECT_EQ(result.data.versionNumber, 345);

  // The next start reads the same identifier back.
  PublisherConfiguration next(ScratchSource(u"2.1.0.346", 346));
  result = kes::Execute<SyncQueryClientSettingResult>(&next, nullptr, command);
  EXPECT_EQ(result.data.deviceId.ToUtf8(), id);

  // An empty value counts as missing; a program without a stamp gives empty texts.
  ASSERT_TRUE(kes::regUtil::writeRegValue(kes::KesRegHiveCurrentUser, kProgramKey, u"DeviceId",
                                          KesString(u"")));
  PublisherConfiguration unstamped(ScratchSource(u"", 0));
  result = kes::Execute<SyncQueryClientSettingResult>(&unstamped, nullptr, command);
  EXPECT_EQ(result.data.deviceId.GetLength(), 32);
  EXPECT_NE(result.data.deviceId.ToUtf8(), id);
  EXPECT_TRUE(result.data.version.IsEmpty());
  EXPECT_TRUE(result.data.shortVersion.IsEmpty());
  EXPECT_EQ(result.data.versionNumber, 0);
}

// A connection of this process that has asked the service something, and so keeps its
// instance until it is closed (on the thread that made it).
std::shared_ptr<kes::KesAsyncNamedPipe> askedConnection() {
  return kes::test::startTask<std::shared_ptr<kes::KesAsyncNamedPipe>>(
             kListenerThreadKey,
             [](kes::KesTask& task) -> std::shared_ptr<kes::KesAsyncNamedPipe> {
               auto pipe = std::make_shared<kes::KesAsyncNamedPipe>();
               kes::KesSharedMessage reply;
               if (pipe->ConnectAsClient(task, kPlatformPipeName, 3000) !=
                       kes::KesAsyncNamedPipe::ClientResultConnected ||
                   !pipe->SendSharedMessage(
                       kes::KesSharedMessage(1, kes::SharedMessageTypePlain)) ||
                   !pipe->ReceiveSharedMessage(task, reply)) {
                 return nullptr;
               }
               return pipe;
             })
      .get();
}

// Waits until the service answers on its pipe: it reports running just before it creates
// its pipe instances. The probe's connection is closed again.
bool serviceAnswers() {
  return kes::test::waitUntil(
      [] {
        std::shared_ptr<kes::KesAsyncNamedPipe> probe = askedConnection();
        if (probe == nullptr) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          return false;
        }
        kes::test::runOn(kListenerThreadKey, [probe] { probe->CloseConnection(); });
        return true;
      },
      10000);
}

int startLink(std::atomic<int>* broken) {
  return kes::test::startTask(kListenerThreadKey,
                              [broken](kes::KesTask& task) {
                                return startPlatformListenerLink(task, [broken] { ++*broken; });
                              })
      .get();
}

TEST_F(ConfigurationCoreTest, ListenerLinkKeepsTheServiceAndEndsWhenItStops) {
  ServiceProcess service;
  ASSERT_EQ(service.FirstLine(), "QuilPlatform Running Desktop Mode");
  ASSERT_TRUE(serviceAnswers());
  std::atomic<int> broken{0};
  ASSERT_EQ(startLink(&broken), 1);
  // Well past the idle limit: the link (with the heartbeats read and dropped) keeps the
  // service in desktop mode running.
  EXPECT_FALSE(service.Exited(2500));
  EXPECT_EQ(broken, 0);

  service.Signal(SIGTERM);
  ASSERT_TRUE(service.Exited(10000));
  ASSERT_TRUE(kes::test::waitUntil([&] { return broken == 1; }, 5000));
  EXPECT_TRUE(WaitForLog("EntryConfiguration::LoopRunPushListenerAsync @ "));
  EXPECT_NE(Log().find("Should Exit Because Platform Listener Closed."), std::string::npos);
}

TEST_F(ConfigurationCoreTest, ListenerLinkWithoutServiceIsNotOpened) {
  std::atomic<int> broken{0};
  EXPECT_EQ(startLink(&broken), 0);
  EXPECT_TRUE(WaitForLog("KSDP_LISTEN_START Connect Server Not Found"));
  EXPECT_NE(Log().find("EntryConfiguration::StartRunPushListener @ "), std::string::npos);
  EXPECT_EQ(broken, 0);
}

TEST_F(ConfigurationCoreTest, ListenerLinkIsNotOpenedWhileEveryInstanceIsTaken) {
  ServiceProcess service;
  ASSERT_EQ(service.FirstLine(), "QuilPlatform Running Desktop Mode");
  ASSERT_TRUE(serviceAnswers());
  std::atomic<int> broken{0};
  ASSERT_EQ(startLink(&broken), 1);
  // The link and four further connections hold the service's five instances for longer
  // than the connection wait.
  std::vector<std::shared_ptr<kes::KesAsyncNamedPipe>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(askedConnection());
    ASSERT_NE(held.back(), nullptr) << i;
  }
  std::atomic<int> secondBroken{0};
  EXPECT_EQ(startLink(&secondBroken), 0);
  EXPECT_TRUE(WaitForLog("KSDP_LISTEN_START Connect Server Busy"));
  EXPECT_EQ(broken, 0);
  kes::test::runOn(kListenerThreadKey, [&held] {
    for (auto& pipe : held) {
      pipe->CloseConnection();
    }
  });

  // The client goes on; the open link still ends with the service, the refused one never
  // reads.
  service.Signal(SIGTERM);
  ASSERT_TRUE(service.Exited(10000));
  EXPECT_TRUE(kes::test::waitUntil([&] { return broken == 1; }, 5000));
  EXPECT_EQ(secondBroken, 0);
}

}  // namespace
}  // namespace kesm::test
