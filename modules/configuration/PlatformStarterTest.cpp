// The platform start with the system replaced: the service manager's answers as the bus
// gives them, the desktop start and the connection attempts. The real desktop start is
// covered end to end in UpdateCheckTest.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ConfigurationTestSupport.h"
#include "KesTaskManager.h"
#include "KesTestSupport.h"
#include "PlatformStarter.h"
#include "PlatformUnitControl.h"

namespace kesm::test {
namespace {

constexpr int kStartThread = 1;

class ScriptedBus : public ServiceManagerBus {
 public:
  BusAnswer open;
  BusAnswer load;
  UnitState state;
  BusAnswer start;
  int starts = 0;

  BusAnswer Open() override { return open; }
  BusAnswer LoadUnit(const char* unit, UnitState& out) override {
    EXPECT_STREQ(unit, "quillon-platform.service");
    out = state;
    return load;
  }
  BusAnswer StartUnit(const char* unit) override {
    EXPECT_STREQ(unit, "quillon-platform.service");
    ++starts;
    return start;
  }
};

TEST(PlatformUnitControlTest, MapsTheServiceManagersAnswers) {
  struct Case {
    const char* name;
    BusAnswer open;
    BusAnswer load;
    UnitState state;
    BusAnswer start;
    UnitStartOutcome outcome;
    int error;
    int starts;
  };
  const BusAnswer ok;
  const Case cases[] = {
      {"no bus socket", {-2, ""}, ok, {}, ok, UnitStartOutcome::NoServiceManager, 2, 0},
      {"no systemd on the bus",
       ok,
       {-113, "org.freedesktop.DBus.Error.ServiceUnknown"},
       {},
       ok,
       UnitStartOutcome::NoServiceManager,
       113,
       0},
      {"unit refused by name",
       ok,
       {-2, "org.freedesktop.systemd1.NoSuchUnit"},
       {},
       ok,
       UnitStartOutcome::UnitAbsent,
       0,
       0},
      {"unit not installed",
       ok,
       ok,
       {"not-found", "inactive"},
       ok,
       UnitStartOutcome::UnitAbsent,
       0,
       0},
      {"running", ok, ok, {"loaded", "active"}, ok, UnitStartOutcome::AlreadyRunning, 0, 0},
      {"starting", ok, ok, {"loaded", "activating"}, ok, UnitStartOutcome::AlreadyRunning, 0, 0},
      {"stopped", ok, ok, {"loaded", "inactive"}, ok, UnitStartOutcome::Started, 0, 1},
      {"failed before", ok, ok, {"loaded", "failed"}, ok, UnitStartOutcome::Started, 0, 1},
      {"start refused by polkit",
       ok,
       ok,
       {"loaded", "inactive"},
       {-13, "org.freedesktop.DBus.Error.AccessDenied"},
       UnitStartOutcome::StartFailed,
       13,
       1},
      {"masked",
       ok,
       ok,
       {"masked", "inactive"},
       {-108, "org.freedesktop.systemd1.UnitMasked"},
       UnitStartOutcome::StartFailed,
       108,
       1},
  };
  for (const Case& c : cases) {
    ScriptedBus bus;
    bus.open = c.open;
    bus.load = c.load;
    bus.state = c.state;
    bus.start = c.start;
    const UnitStartResult result = startPlatformUnit(bus);
    EXPECT_EQ(result.outcome, c.outcome) << c.name;
    EXPECT_EQ(result.error, c.error) << c.name;
    EXPECT_EQ(bus.starts, c.starts) << c.name;
  }
}

TEST(PlatformUnitControlTest, RealBusWithoutSystemBusFindsNoServiceManager) {
  // The system bus this machine may have is not asked: its address names nothing.
  kes::test::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket");
  SdBusServiceManager manager;
  const UnitStartResult result = startPlatformUnit(manager);
  EXPECT_EQ(result.outcome, UnitStartOutcome::NoServiceManager);
  EXPECT_GT(result.error, 0);
}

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
