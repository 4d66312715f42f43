// Starting the platform unit: the service manager's answers as a scripted bus gives them,
// and the real sd-bus client against a stand-in for systemd's manager on a private bus
// (this machine has no system bus with systemd; the stand-in answers LoadUnit, the unit's
// LoadState and ActiveState, and StartUnit as systemd does).

#include <atomic>
#include <cerrno>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include "ConfigurationTestSupport.h"
#include "KesTestSupport.h"
#include "PlatformUnitControl.h"

namespace kesm::test {
namespace {

// A ServiceManagerBus that gives back whatever answers its public fields hold, so each case can
// script the open, the load, the unit's state and the start on their own. It checks every unit
// name it is asked for and counts StartUnit calls.
class ScriptedBus : public ServiceManagerBus {
 public:
  BusAnswer open;
  BusAnswer load;
  UnitState state;
  BusAnswer start;
  // Counts StartUnit calls. Cases expect 1 only when the unit loaded and was neither active nor
  // activating, and 0 when the outcome was decided earlier.
  int starts = 0;

  BusAnswer Open() override { return open; }
  // Copies the scripted state even when the load answer is a failure. The failing-load cases leave
  // the state empty, so their outcome has to come from the answer alone.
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

// Each case is one path through startPlatformUnit, and a failing answer's negated code becomes the
// positive error. {-113, ServiceUnknown} on the load gives NoServiceManager with error 113. {-2,
// NoSuchUnit} gives UnitAbsent with error 0, so the error name, not the code, picks the outcome.
// "masked" loads, but its start answers {-108, ...}: StartFailed, error 108, one start.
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
  // A default-constructed BusAnswer; the cases use it as a successful answer.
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
  // A fresh bus per case, so starts counts only that case's calls.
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

// systemd's manager as far as the client asks it, on the bus at |address|.
class FakeManager {
 public:
  // The defaults describe a loaded, stopped unit; each case overwrites all three fields before
  // Serve.
  std::string loadState = "loaded";
  std::string activeState = "inactive";
  std::string startErrorName;       // empty: the start job is accepted
  // Each entry is the unit and the mode joined by one space, as the test compares it.
  std::vector<std::string> starts;  // "<unit> <mode>" per StartUnit

  // Serves until the object goes; |ownName| false leaves the manager's name unowned.
  bool Serve(const std::string& address, bool ownName) {
    // Joins the bus at address as a client that says Hello, which it needs before it can own a
    // name. If any step fails it returns false, and the destructor still releases the partly set
    // up connection.
    if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address.c_str()) < 0 ||
        sd_bus_set_bus_client(bus_, 1) < 0 || sd_bus_start(bus_) < 0) {
      return false;
    }
    // The objects and the well-known name are registered only with ownName. Without it the
    // connection sits on the bus while nobody owns org.freedesktop.systemd1.
    if (ownName &&
        (sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/systemd1",
                                  "org.freedesktop.systemd1.Manager", kManager, this) < 0 ||
         sd_bus_add_object_vtable(bus_, nullptr, kUnitPath, "org.freedesktop.systemd1.Unit", kUnit,
                                  this) < 0 ||
         sd_bus_request_name(bus_, "org.freedesktop.systemd1", 0) < 0)) {
      return false;
    }
    // sd_bus_process returns more than 0 while it handled something, so the loop goes straight
    // back for more. Otherwise it waits up to 50000 microseconds, which bounds how long a set
    // stop_ goes unseen.
    thread_ = std::thread([this] {
      while (!stop_) {
        if (sd_bus_process(bus_, nullptr) > 0) {
          continue;
        }
        sd_bus_wait(bus_, 50000);
      }
    });
    return true;
  }
  // Stop and join before the unref: the serving thread uses bus_ until it leaves its loop.
  ~FakeManager() {
    stop_ = true;
    if (thread_.joinable()) {
      thread_.join();
    }
    sd_bus_flush_close_unref(bus_);
  }

 private:
  // The unit's object path, with '-' and '.' in the unit name escaped as _2d and _2e, as sd-bus
  // escapes path labels.
  static constexpr const char* kUnitPath =
      "/org/freedesktop/systemd1/unit/quillon_2dplatform_2eservice";

  // Whatever unit is asked for, the answer is this one path; the name read is not used.
  static int LoadUnit(sd_bus_message* message, void*, sd_bus_error*) {
    const char* unit = nullptr;
    sd_bus_message_read(message, "s", &unit);
    return sd_bus_reply_method_return(message, "o", kUnitPath);
  }
  // Records the unit and mode before deciding, so a refused start still shows in starts, as the
  // "refused" case expects. With startErrorName set, sd_bus_error_set makes sd-bus reply with that
  // D-Bus error name.
  static int StartUnit(sd_bus_message* message, void* self, sd_bus_error* error) {
    auto* manager = static_cast<FakeManager*>(self);
    const char* unit = nullptr;
    const char* mode = nullptr;
    sd_bus_message_read(message, "ss", &unit, &mode);
    manager->starts.push_back(std::string(unit) + " " + mode);
    if (!manager->startErrorName.empty()) {
      return sd_bus_error_set(error, manager->startErrorName.c_str(), "refused");
    }
    return sd_bus_reply_method_return(message, "o", "/org/freedesktop/systemd1/job/1");
  }
  // One getter serves both registered properties: LoadState gets loadState, and the other name,
  // ActiveState, gets activeState.
  static int Property(sd_bus*,
                      const char*,
                      const char*,
                      const char* property,
                      sd_bus_message* reply,
                      void* self,
                      sd_bus_error*) {
    auto* manager = static_cast<FakeManager*>(self);
    return sd_bus_message_append(reply, "s",
                                 std::string(property) == "LoadState"
                                     ? manager->loadState.c_str()
                                     : manager->activeState.c_str());
  }

  // The methods are UNPRIVILEGED so that sd-bus does not turn away callers without privileges.
  static constexpr sd_bus_vtable kManager[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("LoadUnit", "s", "o", LoadUnit, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("StartUnit", "ss", "o", StartUnit, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END};
  static constexpr sd_bus_vtable kUnit[] = {
      SD_BUS_VTABLE_START(0), SD_BUS_PROPERTY("LoadState", "s", Property, 0, 0),
      SD_BUS_PROPERTY("ActiveState", "s", Property, 0, 0), SD_BUS_VTABLE_END};

  sd_bus* bus_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// First with no bus at all, then against a dbus-daemon of the test's own where FakeManager plays
// systemd.
TEST(PlatformUnitControlTest, TalksToTheServiceManagerOverTheBus) {
  {
    // No bus at all.
    kes::test::ScopedEnv nowhere("DBUS_SYSTEM_BUS_ADDRESS",
                                 "unix:path=/nonexistent/system_bus_socket");
    // The system bus address points at a socket that does not exist, so opening fails with ENOENT
    // and no unit is asked about.
    SdBusServiceManager manager;
    const UnitStartResult result = startPlatformUnit(manager);
    EXPECT_EQ(result.outcome, UnitStartOutcome::NoServiceManager);
    EXPECT_EQ(result.error, ENOENT);
  }
  // The daemon's config listens on one socket in the folder, authenticates by EXTERNAL and allows
  // everyone to own, send and receive, so the fake can take systemd's name.
  kes::test::TempFolder folder;
  // A bus of its own that starts no services by name, as the system bus would not.
  std::ofstream(folder / "bus.conf")
      << "<busconfig><type>system</type><listen>unix:path=" << (folder / "bus")
      << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
         "<allow own=\"*\"/><allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
         "</policy></busconfig>";
  // --nofork keeps the daemon as this child, and --print-address=1 writes its address to stdout
  // for ReadLine.
  ChildProcess daemon(std::vector<std::string>{"/usr/bin/dbus-daemon",
                                               "--config-file=" + (folder / "bus.conf"), "--nofork",
                                               "--nopidfile", "--print-address=1"});
  const std::string address = daemon.ReadLine();
  // rfind with position 0 checks that the line starts with "unix:path=".
  ASSERT_EQ(address.rfind("unix:path=", 0), 0u) << address;
  kes::test::ScopedEnv systemBus("DBUS_SYSTEM_BUS_ADDRESS", address);

  struct Case {
    const char* name;
    bool ownName;
    const char* loadState;
    const char* activeState;
    const char* startErrorName;
    UnitStartOutcome outcome;
    int error;
    bool startAsked;
  };
  // In "nobody manages units" the name is left unowned; the error there is only required to be
  // positive.
  const Case cases[] = {
      {"nobody manages units", false, "", "", "", UnitStartOutcome::NoServiceManager, 0, false},
      {"not installed", true, "not-found", "inactive", "", UnitStartOutcome::UnitAbsent, 0, false},
      {"running", true, "loaded", "active", "", UnitStartOutcome::AlreadyRunning, 0, false},
      {"stopped", true, "loaded", "inactive", "", UnitStartOutcome::Started, 0, true},
      {"refused", true, "loaded", "failed", "org.freedesktop.DBus.Error.AccessDenied",
       UnitStartOutcome::StartFailed, EACCES, true},
  };
  for (const Case& c : cases) {
    // A new fake per case; its destructor closes the connection and so frees the name for the next
    // case.
    FakeManager fake;
    fake.loadState = c.loadState;
    fake.activeState = c.activeState;
    fake.startErrorName = c.startErrorName;
    ASSERT_TRUE(fake.Serve(address, c.ownName)) << c.name;
    SdBusServiceManager manager;
    const UnitStartResult result = startPlatformUnit(manager);
    EXPECT_EQ(result.outcome, c.outcome) << c.name;
    if (c.outcome != UnitStartOutcome::NoServiceManager) {
      EXPECT_EQ(result.error, c.error) << c.name;
    } else {
      EXPECT_GT(result.error, 0) << c.name;
    }
    // A start must be asked exactly once, with mode "replace".
    EXPECT_EQ(fake.starts, c.startAsked
                               ? std::vector<std::string>{"quillon-platform.service replace"}
                               : std::vector<std::string>{})
        << c.name;
  }
}

}  // namespace
}  // namespace kesm::test
