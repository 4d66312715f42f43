// The platform start with the system replaced: the service manager's verdict, the desktop
// start and the connection attempts. The real desktop start is covered end to end in
// UpdateCheckTest.

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "ConfigurationTestSupport.h"
#include "KesTaskManager.h"
#include "KesTestSupport.h"
#include "PlatformStarter.h"

namespace kesm::test {
namespace {

constexpr int kStartThread = 1;

class PlatformStarterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    kes::KesTaskManager::GlobalInitManager();
    kes::KesTaskManager::StartTaskThread(kStartThread, "KesUI");
    log_.Start("qps-start");
  }
  static void TearDownTestSuite() { log_.Stop(); }

  inline static ClientLog log_;
};

TEST_F(PlatformStarterTest, LogsEachWayTheStartGoes) {
  struct Case {
    const char* name;
    UnitStartResult unit;
    int desktopError;  // what starting the desktop mode gives
    int connectsAt;    // the attempt (from 1) that connects; 0: none does
    int result;
    bool desktopStarted;
    int attempts;
    std::vector<std::pair<const char*, const char*>> lines;  // level, message
  };
  const Case cases[] = {
      {"service started",
       {UnitStartOutcome::Started, 0},
       0,
       3,
       1,
       false,
       3,
       {{"Info", "QuilPlatform Started Service Mode"},
        {"Info", "QuilPlatform Running But Cannot Connect, Wait for Retry"},
        {"Info", "QuilPlatform Running and Pipe Can Connect"}}},
      {"already running",
       {UnitStartOutcome::AlreadyRunning, 0},
       0,
       1,
       1,
       false,
       1,
       {{"Warn", "Start Service But Already Running, Why?"},
        {"Info", "QuilPlatform Running and Pipe Can Connect"}}},
      {"start refused",
       {UnitStartOutcome::StartFailed, 13},
       0,
       1,
       0,
       false,
       0,
       {{"Error", "Start Service Error: 13"}}},
      {"no unit",
       {UnitStartOutcome::UnitAbsent, 0},
       0,
       1,
       1,
       true,
       1,
       {{"Info", "QuilPlatform Started Desktop Mode"}}},
      {"no service manager",
       {UnitStartOutcome::NoServiceManager, 2},
       0,
       2,
       1,
       true,
       2,
       {{"Warn", "OpenSCManager failed ( 2 )"}, {"Info", "QuilPlatform Started Desktop Mode"}}},
      {"desktop program missing",
       {UnitStartOutcome::UnitAbsent, 0},
       2,
       1,
       0,
       true,
       0,
       {{"Error", "QuilPlatform Desktop Create Process Error."}}},
      {"never answers",
       {UnitStartOutcome::UnitAbsent, 0},
       0,
       0,
       0,
       true,
       20,
       {{"Info", "QuilPlatform Running But Cannot Connect, Wait for Retry"},
        {"Error", "QuilPlatform Started but Pipe Connect Fail."}}},
  };
  for (const Case& c : cases) {
    const size_t mark = log_.Mark();
    int attempts = 0;
    std::vector<uint32_t> pauses;
    std::vector<std::string> desktops;
    PlatformStartSystem system;
    system.startUnit = [&] { return c.unit; };
    system.startDesktop = [&](const kes::KesString& program) {
      desktops.push_back(program.ToUtf8());
      return c.desktopError;
    };
    system.tryConnect = [&](kes::KesTask&) { return ++attempts == c.connectsAt; };
    system.pause = [&](uint32_t ms) { pauses.push_back(ms); };
    system.programFolder = u"/opt/quillon";
    PlatformStarter starter(system);
    EXPECT_EQ(kes::test::startTask(kStartThread,
                                   [&](kes::KesTask& task) { return starter.DoStartService(task); })
                  .get(),
              c.result)
        << c.name;
    EXPECT_EQ(attempts, c.attempts) << c.name;
    // A pause after every failed attempt, none after the one that connects.
    EXPECT_EQ(pauses, std::vector<uint32_t>(c.attempts - c.result, 250u)) << c.name;
    EXPECT_EQ(desktops, c.desktopStarted
                            ? std::vector<std::string>{"/opt/quillon/QuilPlatformService"}
                            : std::vector<std::string>{})
        << c.name;
    for (const auto& [level, message] : c.lines) {
      ASSERT_TRUE(log_.WaitFor(message, mark)) << c.name << ": " << message;
      const std::string header = entryHeader(log_.Since(mark), message);
      EXPECT_NE(header.find(std::string(" ") + level + " "), std::string::npos) << header;
      EXPECT_NE(header.find("[ PublisherConfiguration::DoStartService @ "), std::string::npos)
          << header;
    }
  }
}

// A bound socket at |path| for the test's scope, as the service's pipe leaves one.
class BoundSocket {
 public:
  explicit BoundSocket(const std::string& path) : fd_(socket(AF_UNIX, SOCK_SEQPACKET, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof(address.sun_path) - 1);
    bound_ = bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~BoundSocket() { close(fd_); }
  bool bound() const { return bound_; }

 private:
  int fd_;
  bool bound_ = false;
};

std::chrono::milliseconds since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start);
}

TEST(PlatformPipePauseTest, EndsWhenThePipeAppearsAndOnlyThen) {
  kes::test::TempFolder folder;
  const std::string pipe = folder / "pipe";
  const std::vector<std::string> paths = {folder / "absent/pipe", pipe};

  // Nothing appears: the whole pause passes.
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(pauseUntilPipeAppears(paths, 60));
  EXPECT_GE(since(start).count(), 60);

  // The service opens its pipe during the pause: the pause ends long before its time.
  start = std::chrono::steady_clock::now();
  std::unique_ptr<BoundSocket> opened;
  std::thread service([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    opened = std::make_unique<BoundSocket>(pipe);
  });
  EXPECT_TRUE(pauseUntilPipeAppears(paths, 20000));
  service.join();
  ASSERT_TRUE(opened->bound());
  EXPECT_LT(since(start).count(), 10000);

  // The same socket still there at the next pause (bound, not yet accepting): no early end.
  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(pauseUntilPipeAppears(paths, 80));
  EXPECT_GE(since(start).count(), 80);

  // A service that starts anew replaces the socket: that counts as appearing.
  start = std::chrono::steady_clock::now();
  std::thread restart([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    opened.reset();
    unlink(pipe.c_str());
    opened = std::make_unique<BoundSocket>(pipe);
  });
  EXPECT_TRUE(pauseUntilPipeAppears(paths, 20000));
  restart.join();
  EXPECT_LT(since(start).count(), 10000);
}

}  // namespace
}  // namespace kesm::test
