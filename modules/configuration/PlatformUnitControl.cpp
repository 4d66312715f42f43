/*
 * Starts the platform's systemd unit over sd-bus. The system bus is opened first, then the unit is
 * loaded with Manager.LoadUnit and its LoadState and ActiveState are read from the unit's object
 * path; StartUnit is called only when neither says the unit is missing or already running. Each
 * bus call returns a BusAnswer, and startPlatformUnit turns the first failing or deciding answer
 * into an outcome.
 */
#include "PlatformUnitControl.h"

#include <cstdlib>

#include <systemd/sd-bus.h>

namespace kesm {
namespace {

constexpr const char* kManagerService = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManagerInterface = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnitInterface = "org.freedesktop.systemd1.Unit";
constexpr const char* kNoSuchUnit = "org.freedesktop.systemd1.NoSuchUnit";

// The error is kept only for a negative result, and the name only when sd-bus filled one in, so a
// local failure carries an errno with an empty name.
BusAnswer answerOf(int result, const sd_bus_error& error) {
  BusAnswer answer;
  if (result < 0) {
    answer.error = result;
    if (error.name != nullptr) {
      answer.errorName = error.name;
    }
  }
  return answer;
}

// A property read; false with |answer| set when the manager refused it.
bool readStringProperty(sd_bus* bus,
                        const char* path,
                        const char* name,
                        std::string& value,
                        BusAnswer& answer) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  char* text = nullptr;
  const int result =
      sd_bus_get_property_string(bus, kManagerService, path, kUnitInterface, name, &error, &text);
  answer = answerOf(result, error);
  sd_bus_error_free(&error);
  if (result < 0) {
    return false;
  }
  // sd-bus allocates the string for the caller, so it is freed here; a null result reads as empty.
  value = text != nullptr ? text : "";
  free(text);
  return true;
}

}  // namespace

// The bus pointer stays null until Open succeeds.
struct SdBusServiceManager::Bus {
  sd_bus* bus = nullptr;
};

SdBusServiceManager::SdBusServiceManager() : bus_(new Bus) {}

SdBusServiceManager::~SdBusServiceManager() {
  // Also runs when Open failed; sd-bus unref calls accept null.
  sd_bus_flush_close_unref(bus_->bus);
  delete bus_;
}

BusAnswer SdBusServiceManager::Open() {
  BusAnswer answer;
  const int result = sd_bus_open_system(&bus_->bus);
  if (result < 0) {
    answer.error = result;
    return answer;
  }
  // sd-bus takes microseconds: 5000 ms becomes 5,000,000 µs.
  sd_bus_set_method_call_timeout(bus_->bus, kBusCallTimeoutMs * 1000);
  return answer;
}

BusAnswer SdBusServiceManager::LoadUnit(const char* unit, UnitState& state) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int result = sd_bus_call_method(bus_->bus, kManagerService, kManagerPath, kManagerInterface,
                                  "LoadUnit", &error, &reply, "s", unit);
  BusAnswer answer = answerOf(result, error);
  sd_bus_error_free(&error);
  const char* path = nullptr;
  if (result >= 0) {
    // The path points into |reply|, so the reply is released only after both property reads.
    result = sd_bus_message_read(reply, "o", &path);
    if (result < 0) {
      answer.error = result;
    }
  }
  // ActiveState is read only after LoadState succeeds; either failure overwrites |answer| with its
  // own error.
  if (result >= 0 && readStringProperty(bus_->bus, path, "LoadState", state.loadState, answer)) {
    readStringProperty(bus_->bus, path, "ActiveState", state.activeState, answer);
  }
  sd_bus_message_unref(reply);
  return answer;
}

BusAnswer SdBusServiceManager::StartUnit(const char* unit) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const int result = sd_bus_call_method(bus_->bus, kManagerService, kManagerPath, kManagerInterface,
                                        "StartUnit", &error, &reply, "ss", unit, "replace");
  BusAnswer answer = answerOf(result, error);
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  return answer;
}

UnitStartResult startPlatformUnit(ServiceManagerBus& bus, const char* unit) {
  const BusAnswer opened = bus.Open();
  if (opened.error < 0) {
    return {UnitStartOutcome::NoServiceManager, -opened.error};
  }
  UnitState state;
  const BusAnswer loaded = bus.LoadUnit(unit, state);
  if (loaded.error < 0) {
    // Anything but the manager's own "no such unit" means nobody manages units here (the
    // bus has no systemd on it, or it refuses to tell).
    if (loaded.errorName == kNoSuchUnit) {
      return {UnitStartOutcome::UnitAbsent, 0};
    }
    return {UnitStartOutcome::NoServiceManager, -loaded.error};
  }
  // LoadUnit can succeed for a unit that has no file, and then reports "not-found".
  if (state.loadState == "not-found") {
    return {UnitStartOutcome::UnitAbsent, 0};
  }
  if (state.activeState == "active" || state.activeState == "activating" ||
      state.activeState == "reloading") {
    return {UnitStartOutcome::AlreadyRunning, 0};
  }
  const BusAnswer started = bus.StartUnit(unit);
  if (started.error < 0) {
    if (started.errorName == kNoSuchUnit) {
      return {UnitStartOutcome::UnitAbsent, 0};
    }
    // sd-bus errors are negative, so -13 becomes 13 for the log.
    return {UnitStartOutcome::StartFailed, -started.error};
  }
  return {UnitStartOutcome::Started, 0};
}

}  // namespace kesm
