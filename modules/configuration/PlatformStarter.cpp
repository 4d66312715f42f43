#include "PlatformStarter.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "KesAsyncNamedPipe.h"
#include "KesFileUtil.h"
#include "KesLogger.h"
#include "KesUnicode.h"
#include "PlatformListenerLink.h"

extern char** environ;

namespace kesm {
namespace {

constexpr const char* kFunction = "PublisherConfiguration::DoStartService";
constexpr const char* kFile = "PublisherConfiguration";

// How often a pause looks for the pipe's socket, and how long it waits after seeing it
// appear: the service binds the socket, sets its mode and then listens, a few system calls
// apart.
constexpr auto kPipeLookInterval = std::chrono::milliseconds(5);
constexpr auto kPipeListenGrace = std::chrono::milliseconds(2);

// The socket file at |path| as its device, inode and change time (a new socket may reuse
// the inode of one just removed, never its change time); all zero when there is none.
struct SocketIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  timespec changed{};

  bool present() const { return inode != 0; }
  bool operator==(const SocketIdentity& other) const {
    return device == other.device && inode == other.inode &&
           changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
  }
};

SocketIdentity socketIdentity(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) {
    return {};
  }
  return {info.st_dev, info.st_ino, info.st_ctim};
}

bool connectOnce(kes::KesTask& task) {
  kes::KesAsyncNamedPipe pipe;
  const bool connected = pipe.ConnectAsClient(task, kPlatformPipeName, 0) ==
                         kes::KesAsyncNamedPipe::ClientResultConnected;
  pipe.CloseConnection();
  return connected;
}

// Asks for the unit; 0 when the start may go on to the connection attempts.
int startThroughServiceManager(const PlatformStartSystem& system, bool& absent) {
  const UnitStartResult unit = system.startUnit();
  switch (unit.outcome) {
    case UnitStartOutcome::NoServiceManager:
      // Without a service manager there is no unit to start: the desktop mode stands in.
      KES_LOG_AS(kes::KesLogLevelWarn, kFunction, kFile)
          .message.Format(u"OpenSCManager failed ( %d )", unit.error);
      absent = true;
      return 0;
    case UnitStartOutcome::UnitAbsent:
      absent = true;
      return 0;
    case UnitStartOutcome::Started:
      KES_LOG_AS(kes::KesLogLevelInfo, kFunction, kFile).message =
          u"QuilPlatform Started Service Mode";
      return 0;
    case UnitStartOutcome::AlreadyRunning:
      KES_LOG_AS(kes::KesLogLevelWarn, kFunction, kFile).message =
          u"Start Service But Already Running, Why?";
      return 0;
    case UnitStartOutcome::StartFailed:
      break;
  }
  KES_LOG_AS(kes::KesLogLevelError, kFunction, kFile)
      .message.Format(u"Start Service Error: %d", unit.error);
  return -1;
}

}  // namespace

PlatformStartSystem PlatformStartSystem::Real() {
  PlatformStartSystem system;
  system.startUnit = [] {
    SdBusServiceManager bus;
    return startPlatformUnit(bus);
  };
  system.startDesktop = startDetachedDesktopService;
  system.tryConnect = connectOnce;
  system.pause = [](uint32_t ms) {
    std::vector<std::string> paths;
    for (const kes::KesString& path : kes::KesAsyncNamedPipe::ClientPaths(kPlatformPipeName)) {
      paths.push_back(kes::unicode::utf16ToUtf8(std::u16string_view(path.GetString())));
    }
    pauseUntilPipeAppears(paths, ms);
  };
  system.programFolder = kes::fileUtil::executableFolder();
  return system;
}

int startDetachedDesktopService(const kes::KesString& program) {
  const std::string path = kes::fileUtil::nativePath(program.GetString());
  std::string name = kes::KesString(kPlatformProgram).ToUtf8();
  std::string mode = "desktop";
  char* argv[] = {name.data(), mode.data(), nullptr};

  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_init(&actions);
  // A session of its own, so that closing the client's terminal does not end the service,
  // and no signal blocked that the client's threads happen to block.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t child = 0;
  const int error = posix_spawn(&child, path.c_str(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) {
    return error;
  }
  // The service ends by itself once idle; reaping it keeps no zombie behind for the
  // client's lifetime.
  std::thread([child] { waitpid(child, nullptr, 0); }).detach();
  return 0;
}

bool pauseUntilPipeAppears(const std::vector<std::string>& paths, uint32_t ms) {
  std::vector<SocketIdentity> before;
  for (const std::string& path : paths) {
    before.push_back(socketIdentity(path));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(kPipeLookInterval, deadline - now));
    for (size_t i = 0; i < paths.size(); ++i) {
      const SocketIdentity found = socketIdentity(paths[i]);
      if (found.present() && !(found == before[i])) {
        std::this_thread::sleep_for(kPipeListenGrace);
        return true;
      }
    }
  }
}

PlatformStarter::PlatformStarter() : PlatformStarter(PlatformStartSystem::Real()) {}

PlatformStarter::PlatformStarter(PlatformStartSystem system) : system_(std::move(system)) {}

int PlatformStarter::DoStartService(kes::KesTask& task) {
  bool absent = false;
  if (startThroughServiceManager(system_, absent) != 0) {
    return 0;
  }
  if (absent) {
    kes::KesString program = system_.programFolder;
    if (!program.IsEmpty() && program.GetAt(program.GetLength() - 1) != u'/') {
      program += u"/";
    }
    program += kPlatformProgram;
    if (system_.startDesktop(program) != 0) {
      KES_LOG_AS(kes::KesLogLevelError, kFunction, kFile).message =
          u"QuilPlatform Desktop Create Process Error.";
      return 0;
    }
    KES_LOG_AS(kes::KesLogLevelInfo, kFunction, kFile).message =
        u"QuilPlatform Started Desktop Mode";
  }

  for (int attempt = 0; attempt < kPlatformConnectAttempts; ++attempt) {
    if (system_.tryConnect(task)) {
      KES_LOG_AS(kes::KesLogLevelInfo, kFunction, kFile).message =
          u"QuilPlatform Running and Pipe Can Connect";
      return 1;
    }
    KES_LOG_AS(kes::KesLogLevelInfo, kFunction, kFile).message =
        u"QuilPlatform Running But Cannot Connect, Wait for Retry";
    system_.pause(kPlatformConnectPauseMs);
  }
  KES_LOG_AS(kes::KesLogLevelError, kFunction, kFile).message =
      u"QuilPlatform Started but Pipe Connect Fail.";
  return 0;
}

}  // namespace kesm
