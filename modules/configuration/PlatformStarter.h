// Making sure the platform service runs, for the start-up update check.
//
// When systemd manages the unit "quillon-platform.service", the unit is started over the
// system bus (PlatformUnitControl.h). When the unit is not installed, or no service manager
// answers, "QuilPlatformService desktop" is started from the program's folder as a child
// of its own session that outlives the client. Either way the service's pipe
// ("QuilPlatform") is then tried up to 20 times, 250 ms apart, without waiting for a busy
// instance; each attempt is logged.
//
//   PlatformStarter starter;                  // the real bus, spawn and pipe
//   if (starter.DoStartService(task)) { ... ask the service again }
//
// Every step that touches the system is a member of PlatformStartSystem, so that tests can
// script the service manager's answers and count the attempts; the defaults are the real
// ones.
//
// Thread: DoStartService inside a task on a managed thread (the UI thread in the program).
// The 250 ms pauses block that thread, as the bus calls do: the start is over in about five
// seconds at most, before the program shows anything. A real pause ends early when the
// pipe's socket appears during it (pauseUntilPipeAppears): a service that starts quickly
// is reached at once instead of after the rest of the 250 ms.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "KesString.h"
#include "PlatformUnitControl.h"

namespace kes {
class KesTask;
}

namespace kesm {

inline constexpr int kPlatformConnectAttempts = 20;
inline constexpr uint32_t kPlatformConnectPauseMs = 250;
inline constexpr const char16_t* kPlatformProgram = u"QuilPlatformService";

struct PlatformStartSystem {
  // The service manager's verdict on the unit (by default over the system bus).
  std::function<UnitStartResult()> startUnit;
  // Starts |program| with the argument "desktop" as a detached child; 0 or an errno.
  std::function<int(const kes::KesString& program)> startDesktop;
  // One connection attempt to the pipe without waiting; the connection is closed again.
  std::function<bool(kes::KesTask& task)> tryConnect;
  std::function<void(uint32_t ms)> pause;
  // The folder of the program (by default the running executable's).
  kes::KesString programFolder;

  static PlatformStartSystem Real();
};

// Starts |program| ("<folder>/QuilPlatformService") with argv {"QuilPlatformService",
// "desktop"} in a session of its own, standard input from /dev/null; a thread of this
// process reaps it when it ends. 0, or the errno of the failed start.
int startDetachedDesktopService(const kes::KesString& program);

// Blocks for |ms|, checking every few milliseconds whether a socket file appears at one of
// |paths| (the pipe's client paths); returns early, shortly after one appears, with true. A
// socket that is already there when the pause begins does not count (a service that has
// bound its pipe but does not accept yet is waited for as before), unless it is replaced
// by a new one or its mode is set (the service's last step before it accepts). False when
// the whole pause passed.
bool pauseUntilPipeAppears(const std::vector<std::string>& paths, uint32_t ms);

class PlatformStarter {
 public:
  PlatformStarter();
  explicit PlatformStarter(PlatformStartSystem system);

  // 1 when the service answers on its pipe, else 0 (logged).
  int DoStartService(kes::KesTask& task);

 private:
  PlatformStartSystem system_;
};

}  // namespace kesm
