// The platform start with the system replaced: the service manager's verdict, the desktop
// start and the connection attempts. The real desktop start is covered end to end in
// UpdateCheckTest.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ConfigurationTestSupport.h"
#include "KesTaskManager.h"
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

}  // namespace
}  // namespace kesm::test
