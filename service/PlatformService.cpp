#include "PlatformService.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>

#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include "DaemonManager.h"
#include "KesCrashReport.h"
#include "KesFileUtil.h"
#include "KesKnownFolders.h"
#include "KesLogger.h"
#include "KesRunnable.h"
#include "KesSingleInstanceLock.h"
#include "KesTaskManager.h"

namespace quil {

using kes::KesLogLevelError;
using kes::KesLogLevelInfo;
using kes::KesLogLevelWarn;
using kes::KesString;
using kes::KesTaskManager;

namespace {

constexpr const char* kUnitName = "quillon-platform.service";
constexpr const char* kPolkitRuleName = "50-quillon-platform.rules";
// How long each step of the stop may take: the daemon's tasks ending, then its thread.
constexpr uint32_t kStopLimitMs = 10000;

// Log readers know the program's entries by these names.
constexpr char kMainFile[] = "Main";
constexpr char kMain[] = "wmain";
constexpr char kRunOnDesktop[] = "runOnDesktop";
constexpr char kServiceMain[] = "serviceMain";
constexpr char kCtrlHandler[] = "serviceCtrlHandlerEx";
constexpr const char* kDescription =
    "Quillon桌面版基础服务，为客户端更新和消息推送提供支持，保证软件的稳定运行。";

// The main thread waits for one of these; every other thread keeps them blocked.
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGUSR1);
  return set;
}

int waitForStop() {
  const sigset_t set = stopSignals();
  int signal = 0;
  while (sigwait(&set, &signal) != 0) {
  }
  return signal;
}

// Runs the daemon on thread 2 until a stop signal (or, in desktop mode, idleness). False
// when thread 2 did not end within kStopLimitMs once its tasks had ended (or had that long
// to): the process must then leave at once with a failure code.
bool runDaemon(kes::KesRunMode mode, const KesString& commonData, bool notifySystemd) {
  const char* const function = mode == kes::KesRunModeDesktop ? kRunOnDesktop : kServiceMain;
  KesTaskManager::StartTaskThread(kDaemonThreadKey, "KesIO");
  auto daemon = std::make_shared<DaemonManager>(mode, commonData, [] { kill(getpid(), SIGUSR1); });
  KesTaskManager::QueueRunnable(kDaemonThreadKey,
                                new kes::KesFunctionalRunnable([daemon] { daemon->Start(); }));
  if (mode == kes::KesRunModeDesktop) {
    KES_LOG_AS(KesLogLevelInfo, kRunOnDesktop, kMainFile).message = u"Desktop Mode: Running";
    printf("QuilPlatform Running Desktop Mode\n");
    fflush(stdout);
  }
  const int signal = waitForStop();
  if (mode == kes::KesRunModeDesktop) {
    KES_LOG_AS(KesLogLevelInfo, kRunOnDesktop, kMainFile).message = u"Desktop Mode: Stopping";
  } else {
    // SIGTERM is systemd's stop (control 1); SIGINT stands for the shutdown control (5).
    KES_LOG_AS(KesLogLevelInfo, kCtrlHandler, kMainFile)
        .message.Format(u"Service Control Received: %d, dwEventType: %d", signal == SIGINT ? 5 : 1,
                        0);
    KES_LOG_AS(KesLogLevelInfo, kCtrlHandler, kMainFile)
        .message.Format(u"Service Control Signal: %d", signal);
    KES_LOG_AS(KesLogLevelInfo, kServiceMain, kMainFile).message = u"Service Stop Pending";
    if (notifySystemd) {
      sd_notify(0, "STOPPING=1\nSTATUS=Stopping");
    }
  }
  // The daemon's tasks end first: a task still suspended when its thread ends never would.
  auto tasksEnded = std::make_shared<std::promise<void>>();
  std::future<void> ended = tasksEnded->get_future();
  KesTaskManager::QueueRunnable(kDaemonThreadKey,
                                new kes::KesFunctionalRunnable([daemon, tasksEnded] {
                                  daemon->Stop([tasksEnded] { tasksEnded->set_value(); });
                                }));
  if (ended.wait_for(std::chrono::milliseconds(kStopLimitMs)) != std::future_status::ready) {
    KES_LOG_AS(KesLogLevelWarn, function, kMainFile)
        .message.Format(u"Daemon Tasks Did Not End Within %u ms Of The Stop", kStopLimitMs);
  }
  if (!KesTaskManager::StopTaskThread(kDaemonThreadKey, kStopLimitMs)) {
    KES_LOG_AS(KesLogLevelError, function, kMainFile)
        .message.Format(u"Thread KesIO Did Not End Within %u ms Of The Stop, Exit Code 1",
                        kStopLimitMs);
    return false;
  }
  return true;
}

bool runOnDesktop(const KesString& commonData) {
  kes::KesSingleInstanceLock lock;
  if (lock.Acquire(u"QuilPlatformDesktopMutex") == kes::KesSingleInstanceLock::AlreadyExists) {
    KES_LOG_AS(KesLogLevelWarn, kMain, kMainFile).message =
        u"Desktop Mode: QuilPlatformDesktopMutex Already Exists, Abort.";
    return true;
  }
  KES_LOG_AS(KesLogLevelInfo, kMain, kMainFile).message = u"Desktop Mode: Starting";
  const bool stopped = runDaemon(kes::KesRunModeDesktop, commonData, false);
  if (stopped) {
    KES_LOG_AS(KesLogLevelInfo, kRunOnDesktop, kMainFile).message = u"Desktop Mode: Stopped";
  }
  return stopped;
}

bool runAsService(const std::vector<std::string>& arguments, const KesString& commonData) {
  KesString line = KesString::FormatString(u"Start Run Service, ArgCount: %d",
                                           static_cast<int>(arguments.size()));
  for (size_t i = 0; i < arguments.size(); ++i) {
    line.AppendFormat(u"\r\n%d ) %S", static_cast<int>(i), arguments[i].c_str());
  }
  KES_LOG_AS(KesLogLevelInfo, kMain, kMainFile).message = line;
  if (getenv("NOTIFY_SOCKET") == nullptr) {
    // Not started by systemd: the service manager's 1063.
    KES_LOG_AS(KesLogLevelError, kMain, kMainFile)
        .message.Format(u"StartServiceCtrlDispatcher Fail, Error: %d", 1063);
    KES_LOG_AS(KesLogLevelError, kMain, kMainFile).message =
        u"该程序为Windows服务，不能在命令行下直接运行";
    return true;
  }
  KES_LOG_AS(KesLogLevelInfo, kServiceMain, kMainFile).message = u"Start With ServiceMain";
  sd_notify(0, "STATUS=Start Pending");
  KES_LOG_AS(KesLogLevelInfo, kServiceMain, kMainFile).message = u"Start Pending";
  KES_LOG_AS(KesLogLevelInfo, kServiceMain, kMainFile).message = u"Service Running";
  sd_notify(0, "READY=1\nSTATUS=Running");
  char* session = nullptr;
  uid_t user = 0;
  if (sd_seat_get_active("seat0", &session, &user) >= 0 && session != nullptr) {
    KES_LOG_AS(KesLogLevelInfo, kServiceMain, kMainFile)
        .message.Format(u"Current Active Console Session: %S", session);
  } else {
    KES_LOG_AS(KesLogLevelInfo, kServiceMain, kMainFile).message =
        u"Current Active Console Session: none";
  }
  free(session);
  const bool stopped = runDaemon(kes::KesRunModeService, commonData, true);
  if (stopped) {
    KES_LOG_AS(KesLogLevelInfo, kServiceMain, kMainFile).message = u"Service Stopped";
  }
  return stopped;
}

bool writeFile(const std::filesystem::path& path, const std::string& text, mode_t mode) {
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    return false;
  }
  return chmod(path.c_str(), mode) == 0;
}

}  // namespace

std::string serviceUnitText(const std::string& programPath) {
  std::string text;
  text += "[Unit]\n";
  text += "Description=Quillon Platform Service - ";
  text += kDescription;
  text += "\nAfter=network-online.target systemd-logind.service\n";
  text += "Wants=network-online.target\n\n";
  text += "[Service]\n";
  text += "Type=notify\n";
  // Quoted, with systemd's specifiers and escapes neutralised, for any install folder.
  std::string quoted = "\"";
  for (char c : programPath) {
    if (c == '%') {
      quoted += "%%";
    } else if (c == '\\' || c == '"') {
      quoted += '\\';
      quoted += c;
    } else {
      quoted += c;
    }
  }
  quoted += '"';
  text += "ExecStart=" + quoted + "\n";
  text += "Restart=on-failure\n";
  // The pipe's sockets, the update folder and the machine's registry hive; systemd
  // creates them and keeps them writable under ProtectSystem=strict.
  text += "RuntimeDirectory=quillon\n";
  text += "RuntimeDirectoryMode=0755\n";
  text += "RuntimeDirectoryPreserve=no\n";
  text += "StateDirectory=quillon\n";
  text += "StateDirectoryMode=0755\n";
  text += "ConfigurationDirectory=quillon\n";
  text += "ConfigurationDirectoryMode=0755\n";
  text += "LogsDirectory=quillon\n";
  text += "LogsDirectoryMode=0750\n";
  // Dropping to the logged-on user for the notification program needs setuid and setgid
  // (no new privileges are gained through exec); nothing else is kept.
  text += "NoNewPrivileges=yes\n";
  text += "CapabilityBoundingSet=CAP_SETUID CAP_SETGID\n";
  text += "ProtectSystem=strict\n";
  text += "ProtectHome=read-only\n";
  text += "PrivateTmp=yes\n";
  text += "PrivateDevices=yes\n";
  text += "ProtectKernelTunables=yes\n";
  text += "ProtectKernelModules=yes\n";
  text += "ProtectKernelLogs=yes\n";
  text += "ProtectControlGroups=yes\n";
  text += "ProtectClock=yes\n";
  text += "ProtectHostname=yes\n";
  text += "RestrictSUIDSGID=yes\n";
  text += "RestrictRealtime=yes\n";
  text += "RestrictNamespaces=yes\n";
  text += "LockPersonality=yes\n";
  text += "MemoryDenyWriteExecute=yes\n";
  text += "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n";
  text += "SystemCallArchitectures=native\n";
  // What a service needs (identity changes for the launch included), refused with an
  // error rather than a kill so that a library's probe does not end the service.
  text += "SystemCallFilter=@system-service\n";
  text += "SystemCallErrorNumber=EPERM\n";
  // Other users' processes and the kernel's /proc files stay out of sight; logind is asked
  // over its own files, not through /proc.
  text += "ProtectProc=invisible\n";
  text += "ProcSubset=pid\n";
  text += "PrivateMounts=yes\n";
  text += "KeyringMode=private\n";
  // Files the service makes are its own; the folders others must read get their modes
  // from the lines above.
  text += "UMask=0077\n\n";
  text += "[Install]\n";
  text += "WantedBy=multi-user.target\n";
  return text;
}

std::string polkitRuleText() {
  // Local users may start (not stop or change) the service, as the desktop client does
  // when it finds the service not running.
  return "// Lets users at the machine start the Quillon platform service.\n"
         "polkit.addRule(function(action, subject) {\n"
         "  if (action.id == \"org.freedesktop.systemd1.manage-units\" &&\n"
         "      action.lookup(\"unit\") == \"quillon-platform.service\" &&\n"
         "      action.lookup(\"verb\") == \"start\" && subject.local && subject.active) {\n"
         "    return polkit.Result.YES;\n"
         "  }\n"
         "});\n";
}

bool installService(const std::string& programPath, const std::string& root) {
  const bool system = root.empty() || root == "/";
  const std::filesystem::path base =
      system ? std::filesystem::path("/") : std::filesystem::path(root);
  // The service manager first: without systemd nothing is installed.
  if (system && sd_booted() <= 0) {
    printf("OpenSCManager failed (%d)\n", ENOENT);
    return false;
  }
  const auto unit = base / "etc/systemd/system" / kUnitName;
  if (!writeFile(unit, serviceUnitText(programPath), 0644)) {
    printf("CreateService failed (%d)\n", errno);
    return false;
  }
  std::error_code error;
  const auto wants = base / "etc/systemd/system/multi-user.target.wants";
  std::filesystem::create_directories(wants, error);
  std::filesystem::remove(wants / kUnitName, error);
  std::filesystem::create_symlink(std::filesystem::path("/etc/systemd/system") / kUnitName,
                                  wants / kUnitName, error);
  if (error) {
    printf("CreateService failed (%d)\n", error.value());
    return false;
  }
  // The manager learns of the unit now; until it has, the service is not created.
  if (system) {
    const int status = std::system("systemctl daemon-reload >/dev/null 2>&1");
    if (status != 0) {
      printf("CreateService failed (%d)\n", WIFEXITED(status) ? WEXITSTATUS(status) : status);
      return false;
    }
  }
  printf("Service installed successfully\n");
  if (!writeFile(base / "etc/polkit-1/rules.d" / kPolkitRuleName, polkitRuleText(), 0644)) {
    printf("Error %u setting service security\n", static_cast<unsigned>(errno));
    return false;
  }
  printf("Setting Service Security Successfully\n");
  return true;
}

int runPlatformService(const std::vector<std::string>& arguments) {
  // Stop signals are taken by the main thread only.
  const sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const std::string first = arguments.size() > 1 ? arguments[1] : std::string();
  const kes::KesRunMode mode =
      strcasecmp(first.c_str(), "desktop") == 0 ? kes::KesRunModeDesktop : kes::KesRunModeService;
  // Logs and crash reports are the user's alone: below the user's state folder, which no
  // one else can plant links in; under systemd in the unit's log folder, since its
  // temporary folder is private and removed with the service.
  KesString base = kes::folderUtil::stateRootFolder();
  KesString below = u"Quillon/";
  const char* logsDirectory = getenv("LOGS_DIRECTORY");
  if (mode == kes::KesRunModeService && logsDirectory != nullptr && logsDirectory[0] == '/' &&
      strchr(logsDirectory, ':') == nullptr) {
    base = KesString(logsDirectory, kes::KesStringEncodingUTF8);
    below = u"";
  }
  const KesString logFolder = kes::folderUtil::createPrivateFolder(base, below + u"PlatformLog");
  const KesString dumpFolder = kes::folderUtil::createPrivateFolder(base, below + u"Dump");
  if (!dumpFolder.IsEmpty()) {
    kes::debug::monitorUnhandledExceptionCreateDump(dumpFolder.GetString(), u"PM", nullptr);
  }
  if (!logFolder.IsEmpty()) {
    kes::startLogging(logFolder.GetString(), u"PM");
  } else {
    fprintf(stderr, "QuilPlatformService: no private log folder below %s\n",
            KesString(base).UTF8String());
  }
  KesTaskManager::GlobalInitManager();

  // QUILLON_PLATFORM_DATA names another common data folder (tests, trial runs).
  KesString commonData = kes::folderUtil::commonDataFolder(mode);
  const char* dataOverride = getenv("QUILLON_PLATFORM_DATA");
  if (dataOverride != nullptr && dataOverride[0] == '/') {
    commonData = KesString(dataOverride, kes::KesStringEncodingUTF8);
  }
  bool stopped = true;
  if (strcasecmp(first.c_str(), "install") == 0) {
    KES_LOG_AS(KesLogLevelInfo, kMain, kMainFile).message = u"Start With installService";
    char path[4096] = {};
    const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (length <= 0) {
      printf("Cannot install service (%d)\n", errno);
    } else {
      std::string root;
      for (size_t i = 2; i < arguments.size(); ++i) {
        if (arguments[i].rfind("--root=", 0) == 0) {
          root = arguments[i].substr(7);
        }
      }
      if (root.empty() && getenv("QUILLON_INSTALL_ROOT") != nullptr) {
        root = getenv("QUILLON_INSTALL_ROOT");
      }
      installService(std::string(path, static_cast<size_t>(length)), root);
    }
  } else {
    kes::folderUtil::createFolderPath(commonData, 0700);
    if (mode == kes::KesRunModeDesktop) {
      stopped = runOnDesktop(commonData);
    } else {
      stopped = runAsService(arguments, commonData);
    }
  }
  kes::stopLogging();
  if (!stopped) {
    // A thread that would not end still runs: leave without the exit handlers, which
    // would tear down what it uses.
    fflush(stdout);
    _exit(1);
  }
  return 0;
}

}  // namespace quil
