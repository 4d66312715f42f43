// The listener link against the real platform service in desktop mode, its times
// divided by ten: heartbeats every 300 ms and an idle limit of 1000 ms without a listener.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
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

#include "ConfigurationTestSupport.h"
#include "KesAsyncNamedPipe.h"
#include "KesLogger.h"
#include "KesSharedMessage.h"
#include "KesTaskManager.h"
#include "KesTaskTestSupport.h"
#include "PlatformListenerLink.h"

extern char** environ;

namespace kesm::test {
namespace {

namespace fs = std::filesystem;
using kes::KesString;

// The platform service in desktop mode, its standard output read through a pipe.
class ServiceProcess : public ChildProcess {
 public:
  ServiceProcess() : ChildProcess({SERVICE_PATH, "desktop"}) {}
};

class PlatformListenerLinkTest : public ::testing::Test {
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

  // A scratch environment whose variables are restored afterwards: later tests of the
  // program must not find TMPDIR naming a folder that is gone.
  void SetUp() override { scratch_ = std::make_unique<PlatformScratch>("qcc"); }
  void TearDown() override { scratch_.reset(); }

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
  std::unique_ptr<PlatformScratch> scratch_;
};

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

TEST_F(PlatformListenerLinkTest, ListenerLinkKeepsTheServiceAndEndsWhenItStops) {
  ServiceProcess service;
  ASSERT_EQ(service.ReadLine(), "QuilPlatform Running Desktop Mode");
  ASSERT_TRUE(serviceAnswers());
  std::atomic<int> broken{0};
  ASSERT_EQ(startLink(&broken), 1);
  // Well past the idle limit: the link (with the heartbeats read and dropped) keeps the
  // service in desktop mode running.
  EXPECT_FALSE(service.WaitExit(2500));
  EXPECT_EQ(broken, 0);

  service.Signal(SIGTERM);
  ASSERT_TRUE(service.WaitExit(10000));
  ASSERT_TRUE(kes::test::waitUntil([&] { return broken == 1; }, 5000));
  EXPECT_TRUE(WaitForLog("EntryConfiguration::LoopRunPushListenerAsync @ "));
  EXPECT_NE(Log().find("Should Exit Because Platform Listener Closed."), std::string::npos);
}

TEST_F(PlatformListenerLinkTest, ListenerLinkEndsAtOnceWhenTheServiceCrashes) {
  ServiceProcess service;
  ASSERT_EQ(service.ReadLine(), "QuilPlatform Running Desktop Mode");
  ASSERT_TRUE(serviceAnswers());
  std::atomic<int> broken{0};
  ASSERT_EQ(startLink(&broken), 1);
  // A few heartbeats arrive and wait in the queue meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(broken, 0);

  // No goodbye: the link learns of it from the hang-up alone, long before a drop of the
  // queued heartbeats is due.
  service.Signal(SIGKILL);
  ASSERT_TRUE(service.WaitExit(10000));
  ASSERT_TRUE(kes::test::waitUntil([&] { return broken == 1; }, 5000));
  EXPECT_TRUE(WaitForLog("Should Exit Because Platform Listener Closed."));
}

TEST_F(PlatformListenerLinkTest, ListenerLinkWithoutServiceIsNotOpened) {
  std::atomic<int> broken{0};
  EXPECT_EQ(startLink(&broken), 0);
  EXPECT_TRUE(WaitForLog("KSDP_LISTEN_START Connect Server Not Found"));
  EXPECT_NE(Log().find("EntryConfiguration::StartRunPushListener @ "), std::string::npos);
  EXPECT_EQ(broken, 0);
}

TEST_F(PlatformListenerLinkTest, ListenerLinkIsNotOpenedWhileEveryInstanceIsTaken) {
  ServiceProcess service;
  ASSERT_EQ(service.ReadLine(), "QuilPlatform Running Desktop Mode");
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
  ASSERT_TRUE(service.WaitExit(10000));
  EXPECT_TRUE(kes::test::waitUntil([&] { return broken == 1; }, 5000));
  EXPECT_EQ(secondBroken, 0);
}

}  // namespace
}  // namespace kesm::test
