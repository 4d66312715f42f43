// Starting the platform service's systemd unit from the client.
//
// The conversation with the service manager goes through ServiceManagerBus: open the
// system bus, load the unit to learn whether it exists and whether it runs, and start it.
// startPlatformUnit turns the answers into what the platform start does next:
//
//   no system bus, or no service manager on it  -> NoServiceManager: start desktop mode
//   the unit is not installed                   -> UnitAbsent: start desktop mode
//   the unit runs already (or is starting)      -> AlreadyRunning: connect to it
//   the start job was accepted                  -> Started: connect to it
//   the start was refused                       -> StartFailed, with the errno
//
// SdBusServiceManager is the real bus (sd-bus); tests give scripted answers.
//
// Thread: any; the calls block the calling thread for at most kBusCallTimeoutMs each.
#pragma once

#include <cstdint>
#include <string>

namespace kesm {

inline constexpr const char* kPlatformUnitName = "quillon-platform.service";
inline constexpr uint64_t kBusCallTimeoutMs = 5000;

// One answer of the bus: 0, or a negative errno with the D-Bus error name when there is one.
struct BusAnswer {
  int error = 0;
  std::string errorName;
};

struct UnitState {
  // systemd's LoadState ("loaded", "not-found", "masked", ...) and ActiveState ("active",
  // "inactive", "activating", "failed", ...).
  std::string loadState;
  std::string activeState;
};

class ServiceManagerBus {
 public:
  virtual ~ServiceManagerBus() = default;
  virtual BusAnswer Open() = 0;
  virtual BusAnswer LoadUnit(const char* unit, UnitState& state) = 0;
  virtual BusAnswer StartUnit(const char* unit) = 0;
};

// The system bus through sd-bus ($DBUS_SYSTEM_BUS_ADDRESS names another).
class SdBusServiceManager : public ServiceManagerBus {
 public:
  SdBusServiceManager();
  ~SdBusServiceManager() override;
  SdBusServiceManager(const SdBusServiceManager&) = delete;
  SdBusServiceManager& operator=(const SdBusServiceManager&) = delete;

  BusAnswer Open() override;
  BusAnswer LoadUnit(const char* unit, UnitState& state) override;
  BusAnswer StartUnit(const char* unit) override;

 private:
  struct Bus;
  Bus* bus_;
};

enum class UnitStartOutcome {
  NoServiceManager,
  UnitAbsent,
  AlreadyRunning,
  Started,
  StartFailed,
};

struct UnitStartResult {
  UnitStartOutcome outcome = UnitStartOutcome::NoServiceManager;
  // A positive errno for NoServiceManager and StartFailed, else 0.
  int error = 0;
};

UnitStartResult startPlatformUnit(ServiceManagerBus& bus, const char* unit = kPlatformUnitName);

}  // namespace kesm
