// The platform service as a real process in desktop mode, against the development service
// simulator. Times run ten times faster (QUILLON_PLATFORM_TIME_DIVISOR=10): the timer ticks
// every 500 ms, the idle limit is 1000 ms and heartbeats come every 300 ms.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include "DaemonManager.h"
#include "KesAsyncNamedPipe.h"
#include "KesChildProcess.h"
#include "KesFileUtil.h"
#include "KesRegUtil.h"
#include "KesSharedMessage.h"
#include "KesTask.h"
#include "KesTaskManager.h"
#include "KesTaskRunnable.h"
#include "KesTaskTestSupport.h"
#include "PlatformService.h"
#include "UpdateConfig.h"

namespace quil {
namespace {

namespace fs = std::filesystem;
using kes::KesAsyncNamedPipe;
using kes::KesSharedMessage;
using kes::KesString;
using kes::KesTask;
using kes::test::ChildProcess;

// Task thread key for the test's own pipe clients. SetUpTestSuite starts it once for the whole
// suite, and every helper below runs its pipe calls as tasks on it, so each KesAsyncNamedPipe is
// only ever used from this one thread.
constexpr int kClientThread = 61;

// When the file is missing or unreadable, the copy puts nothing into the stream, so the result is
// an empty string rather than an error; the notification test relies on this while it polls for
// its output file.
std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs |body| as a task on the client thread and waits for it.
void runTask(std::function<void(KesTask&)> body) {
  // The future's wait blocks the test's main thread until the task has finished, suspensions
  // included, so locals that |body| captures by reference stay alive for as long as it uses them.
  kes::test::startTask<void>(kClientThread, std::move(body)).wait();
}

// Each attempt may wait up to |timeoutMs| inside ConnectAsClient. Attempts after the first sleep
// 20 ms before they start, so up to 50 attempts cover about one second of the service starting up
// before the helper gives up.
bool connect(KesAsyncNamedPipe& pipe, uint32_t timeoutMs = 5000) {
  // The service creates its pipe instances just after it reports running.
  bool ok = false;
  for (int attempt = 0; attempt < 50 && !ok; ++attempt) {
    if (attempt > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // ConnectAsClient needs a KesTask, so the call runs on the client thread and its result comes
    // back through |ok|.
    runTask([&](KesTask& task) {
      ok = pipe.ConnectAsClient(task, kPlatformPipeName, timeoutMs) ==
           KesAsyncNamedPipe::ClientResultConnected;
    });
  }
  return ok;
}

// True only when ReceiveSharedMessage returns 1. Every other result, such as the service closing
// the connection, gives false, and several tests use that false to detect that the service ended
// the link.
bool receive(KesAsyncNamedPipe& pipe, KesSharedMessage& reply) {
  bool ok = false;
  runTask([&](KesTask& task) { ok = pipe.ReceiveSharedMessage(task, reply) == 1; });
  return ok;
}

// The close runs on the client thread too, the thread where the pipe's tasks ran.
void closePipe(KesAsyncNamedPipe& pipe) {
  runTask([&](KesTask&) { pipe.CloseConnection(); });
}

// A hostile client's end: a raw socket to the service's pipe, greeted; -1 on failure.
// Room for a message of the pipe's largest size is asked for.
int rawConnect(const std::string& path) {
  // The address is value-initialised and strncpy copies at most one byte less than the field, so
  // the last byte stays zero and the path stays terminated. A longer path would be cut short,
  // which is why SetUp keeps the root short.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  // The service creates its instances just after it reports running.
  for (int attempt = 0; attempt < 100; ++attempt) {
    // A sequenced-packet socket keeps message boundaries, so each send below reaches the service
    // as one whole message.
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      return -1;
    }
    // The buffer asked for is the largest message plus 4096 bytes. SO_SNDBUFFORCE works only with
    // the privilege to exceed the system's limit; otherwise plain SO_SNDBUF is tried, which the
    // kernel caps at its maximum.
    const int room = static_cast<int>(KesAsyncNamedPipe::kMaxMessageBytes + 4096);
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof room) != 0) {
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    }
    // Success needs both the connect and the service's one-byte greeting within 5000 ms. Otherwise
    // the socket is closed and the attempt repeated after 20 ms, up to 100 times, about two
    // seconds in all.
    pollfd p{fd, POLLIN, 0};
    unsigned char greeting = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        poll(&p, 1, 5000) == 1 && recv(fd, &greeting, 1, 0) == 1) {
      return fd;
    }
    close(fd);
    usleep(20000);
  }
  return -1;
}

// Whether the service has ended the connection |fd| within |timeoutMs| (whatever it sent
// before is read and dropped).
bool endedByService(int fd, int timeoutMs) {
  // Polls in steps of 50 ms until the deadline. Data the service sends meanwhile is read and
  // discarded, and the loop goes on until the connection ends or the time is up.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) == 1) {
      unsigned char buffer[4096];
      // A zero-byte read is the peer's orderly close. Any error other than EAGAIN, such as a
      // reset, also counts as ended, while EAGAIN means nothing was waiting.
      const ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got == 0 || (got < 0 && errno != EAGAIN)) {
        return true;
      }
    }
  }
  return false;
}

// One request on a connection of its own.
KesSharedMessage ask(const KesSharedMessage& request) {
  // Each request gets a connection of its own, which the helper closes afterwards. The reply
  // starts as method 255, so a failed connect, send or receive returns 255, which tests can tell
  // apart from the service's KSDP_NONE (0).
  KesAsyncNamedPipe pipe;
  KesSharedMessage reply(255, kes::SharedMessageTypePlain);
  if (connect(pipe) && pipe.SendSharedMessage(request)) {
    receive(pipe, reply);
  }
  closePipe(pipe);
  return reply;
}

// The single text is the current update's XML, or empty when the service has no current update. An
// empty result is how tests see that no package became current.
KesString queryUpdate() {
  const KesSharedMessage reply =
      ask(KesSharedMessage(KSDP_QUERY_UPDATE, kes::SharedMessageTypePlain));
  EXPECT_EQ(reply.GetMethod(), KSDP_QUERY_UPDATE_RESULT);
  EXPECT_EQ(reply.CountOfTexts(), 1);
  return reply.CountOfTexts() > 0 ? reply.GetText(0) : KesString();
}

// Each test runs the real service program as a child process inside a scratch root of its own,
// with a development simulator standing behind its HTTP update check.
class PlatformServiceProgramTest : public ::testing::Test {
 protected:
  // Runs once for the suite. The client thread is started here and is never stopped between tests.
  static void SetUpTestSuite() {
    kes::KesTaskManager::GlobalInitManager();
    kes::KesTaskManager::StartTaskThread(kClientThread, "TestClient");
  }

  void SetUp() override {
    // Short: the pipe's socket path must fit a Unix socket address.
    static int counter = 0;
    // The process id and a counter make each test's root unique, so runs in parallel and repeated
    // tests never share folders, hives or pipe sockets.
    root_ =
        fs::path("/tmp") / ("qps-" + std::to_string(getpid()) + "-" + std::to_string(++counter));
    fs::remove_all(root_);
    fs::create_directories(root_ / "run");
    fs::create_directories(root_ / "inst");
    chmod((root_ / "run").c_str(), 0700);
    // The service children inherit these variables when they are spawned. The state folder set
    // here is the one Log() reads, root_/state/Quillon/PlatformLog, and the two hive files keep
    // registry writes inside the root.
    setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    setenv("QUILLON_SYSTEM_PIPE_FOLDER", (root_ / "system-run").c_str(), 1);
    setenv("TMPDIR", root_.c_str(), 1);
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    setenv("XDG_STATE_HOME", (root_ / "state").c_str(), 1);
    setenv("QUILLON_USER_HIVE", (root_ / "user.db").c_str(), 1);
    setenv("QUILLON_MACHINE_HIVE", (root_ / "machine.db").c_str(), 1);
    // Every DaemonTimings value is divided by 10 with integer division: the 5000 ms tick becomes
    // 500 ms, the 10001 ms idle limit becomes 1000 ms, the 3000 ms heartbeat becomes 300 ms and
    // the 10000 ms first-request limit becomes 1000 ms.
    setenv("QUILLON_PLATFORM_TIME_DIVISOR", "10", 1);
    setenv("QUILLON_NOTIFICATION_OUTPUT", (root_ / "notification.txt").c_str(), 1);
    // The notification program shows its window off screen and postpones at once.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("QUILLON_NOTIFICATION_PRESS", "button1", 1);
    // Service mode reports to whatever NOTIFY_SOCKET names. It is cleared here so that desktop
    // children never see one, and the systemd test sets it only around its own spawn.
    unsetenv("NOTIFY_SOCKET");
    unsetenv("http_proxy");
    unsetenv("HTTP_PROXY");

    // The simulator listens on ports chosen by the system, so the first line it prints is the only
    // way to learn its HTTP address.
    devserver_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        DEVSERVER_PATH, "--http", "127.0.0.1:0", "--push", "127.0.0.1:0", "--quiet"});
    const std::string line = devserver_->ReadLine();
    const size_t at = line.find("http=");
    ASSERT_NE(at, std::string::npos) << line;
    http_ = line.substr(at + 5, line.find(' ', at) - at - 5);
    const size_t colon = http_.find(':');
    port_ = std::stoi(http_.substr(colon + 1));
    // The check address goes into the machine hive under the Quillon key and names the simulator's
    // CheckUpgrade path on its chosen port.
    ASSERT_TRUE(kes::regUtil::writeRegValue(
        kes::KesRegHiveLocalMachine, kQuillonKey, u"UpgradeUrl",
        KesString(("http://" + http_ + "/p/Authorize/CheckUpgrade").c_str(),
                  kes::KesStringEncodingUTF8)));
  }

  // The service is ended before the simulator it talks to, and the folders are removed only after
  // both children are gone.
  void TearDown() override {
    service_.reset();
    devserver_.reset();
    fs::remove_all(root_);
  }

  // Makes an installed client of inner version 1: a stamped program named "Quillon".
  void InstallClient() {
    const fs::path service = SERVICE_PATH;
    fs::copy_file(service.parent_path() / "QuillonNotification", root_ / "inst" / "Quillon");
    ASSERT_TRUE(kes::regUtil::writeRegValue(
        kes::KesRegHiveLocalMachine, kUninstallKey, u"InstallLocation",
        KesString((root_ / "inst").c_str(), kes::KesStringEncodingUTF8)));
  }

  // Sets the update the simulator will serve next. The response body is returned because
  // BadPackagesNeverBecomeCurrent reads the digest the simulator computed from it.
  std::string Publish(const std::string& json) {
    httplib::Client client("127.0.0.1", port_);
    auto answer = client.Post("/_control/update", json, "application/json");
    EXPECT_TRUE(answer && answer->status == 200) << json;
    return answer ? answer->body : std::string();
  }

  void StartService() {
    // The word "desktop" as the first argument selects desktop mode. runDaemon prints this line
    // only after it has started thread 2 and queued the daemon's start, so the pipe may still be
    // missing when the line arrives.
    service_ = std::make_unique<ChildProcess>(std::vector<std::string>{SERVICE_PATH, "desktop"});
    ASSERT_EQ(service_->ReadLine(), "QuilPlatform Running Desktop Mode");
  }

  // Joins every file in the log folder. A missing folder yields an empty string, because the
  // error_code form of the iterator does not throw.
  std::string Log() {
    std::string all;
    const fs::path folder = root_ / "state" / "Quillon" / "PlatformLog";
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
      all += readAll(entry.path());
    }
    return all;
  }

  // Waits (up to 10 s) for |text| in the service's log.
  bool WaitForLog(const std::string& text) {
    // Up to 500 checks 20 ms apart, about ten seconds, and the whole folder is read again on each
    // check.
    for (int i = 0; i < 500; ++i) {
      if (Log().find(text) != std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // A listener keeps desktop mode alive while a test works. Its id is the process id, as
  // the service accepts no other.
  void Listen(KesAsyncNamedPipe& pipe) {
    ASSERT_TRUE(connect(pipe));
    KesSharedMessage start(KSDP_LISTEN_START, kes::SharedMessageTypePlain);
    start.SetWParam(static_cast<uint32_t>(getpid()));
    ASSERT_TRUE(pipe.SendSharedMessage(start));
    KesSharedMessage reply;
    ASSERT_TRUE(receive(pipe, reply));
    ASSERT_EQ(reply.GetMethod(), KSDP_LISTEN_STARTED);
  }

  // Each test's scratch folder; SetUp creates it and TearDown removes it.
  fs::path root_;
  // The simulator's address as "host:port"; port_ holds the port on its own for httplib.
  std::string http_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> devserver_;
  std::unique_ptr<ChildProcess> service_;
};

// The uninstall key names a folder with no client program, so the service cannot read a version
// and drops its check.
TEST_F(PlatformServiceProgramTest, AnswersEmptyBeforeAnyUpdateAndIdlesOut) {
  // Registered, but no client program where the registration points.
  ASSERT_TRUE(
      kes::regUtil::writeRegValue(kes::KesRegHiveLocalMachine, kUninstallKey, u"InstallLocation",
                                  KesString((root_ / "inst").c_str(), kes::KesStringEncodingUTF8)));
  StartService();
  EXPECT_EQ(queryUpdate().ToUtf8(), "");
  // Method 7 has no handler, so the service answers it with method NONE, a zero WParam and no
  // texts, ignoring the 5 that was sent.
  KesSharedMessage unknown(7, kes::SharedMessageTypePlain);
  unknown.SetWParam(5);
  const KesSharedMessage reply = ask(unknown);
  EXPECT_EQ(reply.GetMethod(), KSDP_NONE);
  EXPECT_EQ(reply.GetWParam(), 0u);
  EXPECT_EQ(reply.CountOfTexts(), 0);
  // No client any more: the idle rule ends the process by itself.
  int status = -1;
  // With no listener, the 500 ms tick finds no pipe activity within the 1000 ms idle limit, so
  // desktop mode stops by itself within about 1.5 s of the last request. 5000 ms leaves room for a
  // slow machine.
  ASSERT_TRUE(service_->WaitExit(5000, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string log = Log();
  EXPECT_NE(log.find("Desktop Mode: Stopped"), std::string::npos);
  EXPECT_NE(log.find("无法获取当前软件的版本号，停止检查更新"), std::string::npos);
  // Entries carry the names log readers know, with our own lines.
  for (const char* source :
       {"-> [ wmain @ ", "-> [ runOnDesktop @ ", "-> [ DaemonManager::RunOnePipe @ ",
        "-> [ DaemonManager::DoCheckUpdateConfig @ "}) {
    EXPECT_NE(log.find(source), std::string::npos) << source;
  }
  // Entries name their source as "DaemonManager::…" or one of the fixed entry names, never with
  // the namespace prefix.
  EXPECT_EQ(log.find("quil::"), std::string::npos);
}

TEST_F(PlatformServiceProgramTest, SecondDesktopInstanceAborts) {
  StartService();
  KesAsyncNamedPipe listener;
  Listen(listener);
  // strcasecmp makes "DESKTOP" select desktop mode too. The first instance holds the desktop
  // mutex, so the second logs the abort and returns true, which is exit code 0.
  ChildProcess second(std::vector<std::string>{SERVICE_PATH, "DESKTOP"});
  int status = -1;
  ASSERT_TRUE(second.WaitExit(5000, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(WaitForLog("Desktop Mode: QuilPlatformDesktopMutex Already Exists, Abort."));
  closePipe(listener);
}

TEST_F(PlatformServiceProgramTest, ListenerGetsHeartbeatsAndKeepsTheServiceAlive) {
  StartService();
  KesAsyncNamedPipe listener;
  Listen(listener);
  const auto start = std::chrono::steady_clock::now();
  // The first beat may come at any point up to 300 ms after the start reply, so six beats span at
  // least five intervals, which is 1500 ms.
  for (int i = 0; i < 6; ++i) {
    KesSharedMessage beat;
    ASSERT_TRUE(receive(listener, beat));
    EXPECT_EQ(beat.GetMethod(), KSDP_LISTEN_HEARTBEAT);
  }
  // Six heartbeats at 300 ms: well past the 1000 ms idle limit, and still running.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  // A zero wait only checks whether the process has already exited.
  EXPECT_FALSE(service_->WaitExit(0));
  // The listener link answers no further requests.
  ASSERT_TRUE(
      listener.SendSharedMessage(KesSharedMessage(KSDP_QUERY_UPDATE, kes::SharedMessageTypePlain)));
  KesSharedMessage next;
  ASSERT_TRUE(receive(listener, next));
  EXPECT_EQ(next.GetMethod(), KSDP_LISTEN_HEARTBEAT);
  closePipe(listener);
  // Closing the only listener leaves nothing to keep desktop mode alive, so the idle rule ends the
  // process.
  EXPECT_TRUE(service_->WaitExit(5000));
}

TEST_F(PlatformServiceProgramTest, DownloadsVerifiesStoresPolicyAndHonoursIgnore) {
  InstallClient();
  Publish(R"({"versionNumber":2,"version":"1.0.0.2","trigger":"Later","method":"Silent",)"
          R"("packageType":"Exe","packageSize":200000})");
  StartService();
  KesAsyncNamedPipe listener;
  Listen(listener);
  // Desktop mode stores its policy in the current user's hive, and this log line appears only once
  // the download has passed its checks and the policy has been written.
  ASSERT_TRUE(WaitForLog("Write Registry of Policy Success."));
  UpdateConfig config;
  ASSERT_TRUE(UpdateConfig::FromXml(queryUpdate(), config));
  EXPECT_EQ(config.updateVersionNumber, 2);
  EXPECT_EQ(config.localCurrentVersion.ToUtf8(), "1.0.0.1");
  EXPECT_EQ(config.localCurrentVersionNumber, 1);
  EXPECT_EQ(config.method.ToUtf8(), "Silent");
  // The package lives below XDG_DATA_HOME in Quillon/Update and is named
  // QnUpdate.<version>.<type>; "Exe" gives the .exe suffix.
  const fs::path package = root_ / "data" / "Quillon" / "Update" / "QnUpdate.1.0.0.2.exe";
  EXPECT_EQ(config.localPackagePath.ToUtf8(), package.string());
  KesString md5;
  ASSERT_TRUE(kes::fileUtil::md5OfFile(config.localPackagePath.GetString(), md5));
  EXPECT_EQ(md5.Compare(config.packageMd5.GetString()), 0);
  struct stat folder {};
  ASSERT_EQ(stat(package.parent_path().c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);

  struct Case {
    uint32_t current;
    int32_t update;
    const char* hint;
  };
  // The hint becomes "Ignore" only when WParam matches the local version number 1 and LParam
  // matches the published number 2. A different update number (1, 3) or a different current number
  // (2, 2) leaves it empty, both in the reply and in the stored policy.
  for (const Case& c : {Case{1, 3, ""}, Case{2, 2, ""}, Case{1, 2, "Ignore"}}) {
    KesSharedMessage ignore(KSDP_QUERY_IGNORE_UPDATE, kes::SharedMessageTypePlain);
    ignore.SetWParam(c.current);
    ignore.SetLParam(c.update);
    EXPECT_EQ(ask(ignore).GetMethod(), KSDP_QUERY_IGNORE_UPDATE_RESULT);
    UpdateConfig now;
    ASSERT_TRUE(UpdateConfig::FromXml(queryUpdate(), now));
    EXPECT_EQ(now.localPromptHint.ToUtf8(), c.hint) << c.current << " " << c.update;
    KesString stored;
    ASSERT_TRUE(kes::regUtil::readRegValue(kes::KesRegHiveCurrentUser, kPolicyKey, u"UpgradePolicy",
                                           stored));
    UpdateConfig policy;
    ASSERT_TRUE(UpdateConfig::FromXml(stored, policy));
    EXPECT_EQ(policy.localPromptHint.ToUtf8(), c.hint);
  }
  closePipe(listener);
  ASSERT_TRUE(service_->WaitExit(5000));

  // A new run takes the stored policy and does not download again.
  StartService();
  Listen(listener);
  ASSERT_TRUE(WaitForLog("Use Cached Policy, Update Version Number: 2"));
  UpdateConfig again;
  ASSERT_TRUE(UpdateConfig::FromXml(queryUpdate(), again));
  EXPECT_EQ(again.localPromptHint.ToUtf8(), "Ignore");
  closePipe(listener);
}

TEST_F(PlatformServiceProgramTest, BadPackagesNeverBecomeCurrent) {
  InstallClient();
  // The simulator answers with the digest it computed for the package text "abc". That digest is
  // read back here so that an upper-case copy of it can be published below.
  const std::string answer =
      Publish(R"({"versionNumber":3,"version":"1.0.0.3","packageType":"Exe","packageText":"abc"})");
  const size_t at = answer.find("\"packageMd5\":\"");
  ASSERT_NE(at, std::string::npos);
  // The key with its quotes, "packageMd5":", is 14 characters long, so the 32 hex digits of the
  // digest start 14 characters after the match.
  std::string upper = answer.substr(at + 14, 32);
  for (char& c : upper) {
    c = static_cast<char>(toupper(c));
  }
  struct Case {
    std::string json;
    std::string log;
  };
  // Each case publishes a package that must fail one check: a digest other than the package's, the
  // right digest in upper case, a version that tries to leave the update folder, and a package
  // type in the wrong case.
  const std::vector<Case> cases = {
      {R"({"versionNumber":3,"version":"1.0.0.3","packageType":"Exe","packageText":"abc","md5":"00000000000000000000000000000000"})",
       "MD5验证失败，Expect: 00000000000000000000000000000000"},
      {R"({"versionNumber":3,"version":"1.0.0.3","packageType":"Exe","packageText":"abc","md5":")" +
           upper + "\"}",
       "MD5验证失败，Expect: " + upper},
      {R"({"versionNumber":3,"version":"../../../evil","packageType":"Exe","packageText":"abc"})",
       "Refused Update Version Text: ../../../evil"},
      {R"({"versionNumber":3,"version":"1.0.0.3","packageType":"exe","packageText":"abc"})",
       "Unknown Package Type: exe"},
  };
  for (const Case& c : cases) {
    Publish(c.json);
    StartService();
    KesAsyncNamedPipe listener;
    Listen(listener);
    EXPECT_TRUE(WaitForLog(c.log)) << c.log;
    EXPECT_EQ(queryUpdate().ToUtf8(), "") << c.log;
    closePipe(listener);
    ASSERT_TRUE(service_->WaitExit(5000));
    // The files are checked at the expected package path and at the two places a "../../../evil"
    // version could lead a download file.
    EXPECT_FALSE(fs::exists(root_ / "data" / "Quillon" / "Update" / "QnUpdate.1.0.0.3.exe"));
    EXPECT_FALSE(fs::exists(root_ / "evil.qndown"));
    EXPECT_FALSE(fs::exists(root_ / "data" / "evil.qndown"));
    // The log folder is cleared so the next case's WaitForLog cannot match a line left by an
    // earlier run.
    fs::remove_all(root_ / "state" / "Quillon" / "PlatformLog");
  }
}

TEST_F(PlatformServiceProgramTest, DownloadWhoseFileCannotBeMadeLogsItsStatusSigned) {
  InstallClient();
  Publish(R"({"versionNumber":3,"version":"1.0.0.3","packageType":"Exe","packageText":"abc"})");
  // A folder where the download's file should go: the file cannot be created (-100).
  const fs::path update = root_ / "data" / "Quillon" / "Update";
  // A folder in place of the download's .qndown file makes creating the file fail. The update
  // folder is then made 0700, the mode the service gives it, so that it is accepted and the
  // download reaches the create step.
  fs::create_directories(update / "QnUpdate.1.0.0.3.qndown");
  chmod(update.c_str(), 0700);
  StartService();
  KesAsyncNamedPipe listener;
  Listen(listener);
  EXPECT_TRUE(WaitForLog(", Status: -100, Win32Error: "));
  // -100 printed as an unsigned 32-bit number would be 2^32 − 100 = 4294967196, so its absence
  // shows the status is logged signed.
  EXPECT_EQ(Log().find("4294967196"), std::string::npos);
  closePipe(listener);
}

TEST_F(PlatformServiceProgramTest, UpdateFolderThatIsALinkIsNotUsed) {
  InstallClient();
  Publish(R"({"versionNumber":5,"version":"1.0.0.5","packageType":"Exe","packageText":"x"})");
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directories(elsewhere);
  chmod(elsewhere.c_str(), 0755);
  fs::create_directories(root_ / "data" / "Quillon");
  // The Update folder is a link to a 0755 folder outside the data tree. The service must refuse
  // it, leaving the target empty and its mode untouched.
  fs::create_directory_symlink(elsewhere, root_ / "data" / "Quillon" / "Update");
  StartService();
  KesAsyncNamedPipe listener;
  Listen(listener);
  EXPECT_TRUE(WaitForLog("Update Folder Not Private: "));
  EXPECT_EQ(queryUpdate().ToUtf8(), "");
  EXPECT_TRUE(fs::is_empty(elsewhere));
  struct stat info {};
  ASSERT_EQ(stat(elsewhere.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  closePipe(listener);
}

TEST_F(PlatformServiceProgramTest, NotificationProgramGetsTheDetailWhileItRuns) {
  InstallClient();
  Publish(R"({"versionNumber":4,"version":"1.0.0.4","trigger":"Immediately",)"
          R"("packageType":"Zip","packageSize":1000})");
  StartService();
  KesAsyncNamedPipe listener;
  Listen(listener);
  const fs::path output = root_ / "notification.txt";
  // Written whole by the notification program when it ends.
  std::string text;
  // Up to 500 checks 20 ms apart, until the closing tag shows the file is complete.
  for (int i = 0; i < 500 && text.find("</root>") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    text = readAll(output);
  }
  const size_t first = text.find('\n');
  ASSERT_NE(first, std::string::npos) << text;
  const std::string id = text.substr(0, first);
  EXPECT_EQ(id.size(), 36u);
  // The second line is the reply's method number, 98, which is
  // KSDP_QUERY_NOTIFICATION_DETAIL_RESULT.
  EXPECT_EQ(text.substr(first + 1, 3), "98\n");
  UpdateConfig detail;
  ASSERT_TRUE(UpdateConfig::FromXml(
      KesString(text.substr(first + 4).c_str(), kes::KesStringEncodingUTF8), detail));
  EXPECT_EQ(detail.updateVersionNumber, 4);
  EXPECT_NE(detail.localPackagePath.ToUtf8().find("QnUpdate.1.0.0.4.zip"), std::string::npos);

  // Once the program has exited, the id is gone; a request without text is refused too.
  KesSharedMessage query(KSDP_QUERY_NOTIFICATION_DETAIL, kes::SharedMessageTypeTexts);
  query.AppendText(KesString(id.c_str(), kes::KesStringEncodingUTF8).GetString());
  // Starts at 255, as in ask, and polls up to 100 times until the service no longer knows the id
  // once the program has exited.
  uint8_t method = 255;
  for (int i = 0; i < 100 && method != KSDP_NONE; ++i) {
    method = ask(query).GetMethod();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(method, KSDP_NONE);
  EXPECT_EQ(ask(KesSharedMessage(KSDP_QUERY_NOTIFICATION_DETAIL, kes::SharedMessageTypePlain))
                .GetMethod(),
            KSDP_NONE);
  EXPECT_TRUE(WaitForLog("KSDP_QUERY_NOTIFICATION_DETAIL Missing NotificationId"));
  EXPECT_TRUE(WaitForLog("KSDP_QUERY_NOTIFICATION_DETAIL NotificationId Not Found"));
  closePipe(listener);
  ASSERT_TRUE(service_->WaitExit(5000));

  // The next start shows the stored "Immediately" update again after DelayNotifyOnStart.
  fs::remove(output);
  // DelayNotifyOnStart counts seconds of secondMs. Under the divisor, one second is 1000 / 10 =
  // 100 ms, so a value of 2 delays the notification by about 200 ms.
  ASSERT_TRUE(kes::regUtil::writeRegValue(kes::KesRegHiveLocalMachine, kQuillonKey,
                                          u"DelayNotifyOnStart", 2u));
  StartService();
  Listen(listener);
  for (int i = 0; i < 500 && !fs::exists(output); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(fs::exists(output));
  EXPECT_TRUE(WaitForLog("Use Cached Policy, Update Version Number: 4"));
  closePipe(listener);
}

TEST_F(PlatformServiceProgramTest, SixClientsAtOnce) {
  StartService();
  // Five connections are all accepted at once, which takes up every pipe instance the service has
  // free.
  std::vector<KesAsyncNamedPipe> pipes(5);
  for (KesAsyncNamedPipe& pipe : pipes) {
    ASSERT_TRUE(connect(pipe));
  }
  KesAsyncNamedPipe sixth;
  bool connected = false;
  std::future<void> finished = kes::test::startTask<void>(kClientThread, [&](KesTask& task) {
    connected = sixth.ConnectAsClient(task, kPlatformPipeName, 10000) ==
                KesAsyncNamedPipe::ClientResultConnected;
  });
  // The sixth client is still waiting after 300 ms, so it has no instance until one of the five
  // closes.
  EXPECT_EQ(finished.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  for (KesAsyncNamedPipe& pipe : pipes) {
    ASSERT_TRUE(
        pipe.SendSharedMessage(KesSharedMessage(KSDP_QUERY_UPDATE, kes::SharedMessageTypePlain)));
  }
  // Answering keeps the connections open; closing the first frees an instance.
  closePipe(pipes[0]);
  // The sixth connect has up to 10 s, and it completes once the first pipe's close frees an
  // instance.
  finished.wait();
  EXPECT_TRUE(connected);
  ASSERT_TRUE(
      sixth.SendSharedMessage(KesSharedMessage(KSDP_QUERY_UPDATE, kes::SharedMessageTypePlain)));
  KesSharedMessage reply;
  ASSERT_TRUE(receive(sixth, reply));
  EXPECT_EQ(reply.GetMethod(), KSDP_QUERY_UPDATE_RESULT);
  // The four remaining connections still receive the answers to the requests they sent before the
  // sixth was served.
  for (size_t i = 1; i < pipes.size(); ++i) {
    ASSERT_TRUE(receive(pipes[i], reply));
    EXPECT_EQ(reply.GetMethod(), KSDP_QUERY_UPDATE_RESULT);
    closePipe(pipes[i]);
  }
  closePipe(sixth);
}

TEST_F(PlatformServiceProgramTest, ServiceModeOutsideSystemdLogsAndEnds) {
  // Without NOTIFY_SOCKET, runAsService logs the two error lines and returns true, so the process
  // ends with exit code 0.
  ChildProcess service(std::vector<std::string>{SERVICE_PATH});
  int status = -1;
  ASSERT_TRUE(service.WaitExit(5000, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string log = Log();
  EXPECT_NE(log.find("Start Run Service, ArgCount: 1"), std::string::npos);
  EXPECT_NE(log.find("StartServiceCtrlDispatcher Fail, Error: 1063"), std::string::npos);
  EXPECT_NE(log.find("该程序为Windows服务，不能在命令行下直接运行"), std::string::npos);
}

TEST_F(PlatformServiceProgramTest, ServiceModeReportsToSystemdAndStopsOnSigterm) {
  // A notify socket in the role of systemd's.
  const fs::path socketPath = root_ / "notify";
  const int notify = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(notify, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(bind(notify, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // Returns one datagram the service sent to the socket, or an empty string when nothing arrives
  // within 5000 ms.
  const auto nextReport = [notify]() {
    pollfd p{notify, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) {
      return std::string();
    }
    char buffer[512];
    const ssize_t n = recv(notify, buffer, sizeof(buffer), 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  };
  // A verified "Immediately" package: the notification goes to the user at seat0.
  InstallClient();
  Publish(R"({"versionNumber":6,"version":"1.0.0.6","trigger":"Immediately",)"
          R"("packageType":"Exe","packageText":"setup"})");
  // The child takes its environment when it is spawned, so the variables are set only around the
  // spawn. The data folder must start with '/' to replace the common one.
  setenv("NOTIFY_SOCKET", socketPath.c_str(), 1);
  setenv("QUILLON_PLATFORM_DATA", (root_ / "data").c_str(), 1);
  ChildProcess service(std::vector<std::string>{SERVICE_PATH, "run"});
  unsetenv("NOTIFY_SOCKET");
  unsetenv("QUILLON_PLATFORM_DATA");
  std::string reports;
  // Reports are gathered until READY=1. An empty report means the service stayed silent for five
  // seconds.
  while (reports.find("READY=1") == std::string::npos) {
    const std::string report = nextReport();
    ASSERT_FALSE(report.empty()) << reports;
    reports += report + "\n";
  }
  // Service mode does not idle out: still answering after several idle limits.
  std::this_thread::sleep_for(std::chrono::milliseconds(1600));
  UpdateConfig config;
  ASSERT_TRUE(UpdateConfig::FromXml(queryUpdate(), config));
  EXPECT_EQ(config.updateVersionNumber, 6);
  EXPECT_NE(config.localPackagePath.ToUtf8().find((root_ / "data" / "Update").string()),
            std::string::npos);
  // The policy of the system service is the machine's.
  KesString stored;
  EXPECT_TRUE(kes::regUtil::readRegValue(kes::KesRegHiveLocalMachine, kPolicyKey, u"UpgradePolicy",
                                         stored));
  char* session = nullptr;
  // sd_seat_get_active fails when no session is active on seat0. Only then is the missing-session
  // log line certain.
  if (sd_seat_get_active("seat0", &session, nullptr) < 0) {
    // Nobody at the machine: the launch ends at once and the notification is over.
    EXPECT_TRUE(WaitForLog("No Active Session For Notification"));
  }
  free(session);
  EXPECT_FALSE(service.WaitExit(0));
  // SIGTERM is systemd's stop signal. The service reports STOPPING=1 and logs control code 1.
  service.Signal(SIGTERM);
  EXPECT_NE(nextReport().find("STOPPING=1"), std::string::npos);
  int status = -1;
  ASSERT_TRUE(service.WaitExit(5000, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(notify);
  const std::string log = Log();
  for (const char* line :
       {"Start Run Service, ArgCount: 2\r\n0 ) ", "\r\n1 ) run", "Start Pending", "Service Running",
        "Service Stop Pending", "Service Stopped", "[ serviceCtrlHandlerEx @ ",
        "Service Control Received: 1, dwEventType: 0\r\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  EXPECT_TRUE(fs::is_directory(root_ / "data" / "Update"));
}

TEST_F(PlatformServiceProgramTest, InstallsTheUnitIntoAScratchRoot) {
  const fs::path target = root_ / "sysroot";
  // "INSTALL" matches through strcasecmp. A --root that is neither empty nor "/" skips both the
  // systemd check and the daemon reload.
  ChildProcess install(
      std::vector<std::string>{SERVICE_PATH, "INSTALL", "--root=" + target.string()});
  std::string out;
  // Lines are read until ReadLine returns an empty string.
  for (std::string line = install.ReadLine(); !line.empty(); line = install.ReadLine()) {
    out += line + "\n";
  }
  ASSERT_TRUE(install.WaitExit(5000));
  EXPECT_EQ(out, "Service installed successfully\nSetting Service Security Successfully\n");
  const fs::path unit = target / "etc/systemd/system/quillon-platform.service";
  const std::string text = readAll(unit);
  for (const char* line :
       {"Type=notify\n", "ProtectSystem=strict\n", "PrivateTmp=yes\n", "ProtectHome=read-only\n",
        "StateDirectory=quillon\n", "WantedBy=multi-user.target\n",
        "SystemCallFilter=@system-service\n", "UMask=0077\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  // The path comes from /proc/self/exe, which names the resolved program file, so it is compared
  // with the canonical form of SERVICE_PATH.
  EXPECT_NE(text.find(std::string("ExecStart=\"") + fs::canonical(SERVICE_PATH).string() + "\"\n"),
            std::string::npos);
  // The space passes inside the quotes unchanged and the '%' is doubled, so systemd does not read
  // it as a specifier.
  const std::string odd = serviceUnitText("/opt/My Apps/100%/QuilPlatformService");
  EXPECT_NE(odd.find("ExecStart=\"/opt/My Apps/100%%/QuilPlatformService\"\n"), std::string::npos)
      << odd;
  EXPECT_TRUE(fs::is_symlink(
      target / "etc/systemd/system/multi-user.target.wants/quillon-platform.service"));
  EXPECT_NE(readAll(target / "etc/polkit-1/rules.d/50-quillon-platform.rules")
                .find("quillon-platform.service"),
            std::string::npos);
  if (access("/usr/bin/systemd-analyze", X_OK) == 0) {
    const std::string command = "/usr/bin/systemd-analyze verify --man=no '" + unit.string() +
                                "' > '" + (root_ / "verify.txt").string() + "' 2>&1";
    // The unit must pass systemd's own verification when the tool is present.
    EXPECT_EQ(std::system(command.c_str()), 0) << readAll(root_ / "verify.txt");
    // The unit's exposure as systemd scores it: 2.5 or lower (the threshold is in tenths).
    const std::string score =
        "/usr/bin/systemd-analyze security --offline=true --no-pager "
        "--threshold=25 --root='" +
        target.string() + "' quillon-platform.service > '" + (root_ / "security.txt").string() +
        "' 2>&1";
    EXPECT_EQ(std::system(score.c_str()), 0) << readAll(root_ / "security.txt");
    EXPECT_NE(readAll(root_ / "security.txt").find("Overall exposure level"), std::string::npos);
  }
}

TEST_F(PlatformServiceProgramTest, InstallWithoutAServiceManagerSaysSoAndInstallsNothing) {
  if (sd_booted() > 0) {
    GTEST_SKIP() << "this machine runs systemd: the test would install the service";
  }
  // With no --root and no environment root, the install targets the system itself, so on a machine
  // without systemd it must stop at sd_booted and print ENOENT, which is 2.
  unsetenv("QUILLON_INSTALL_ROOT");
  ChildProcess install(std::vector<std::string>{SERVICE_PATH, "install"});
  std::string out;
  for (std::string line = install.ReadLine(); !line.empty(); line = install.ReadLine()) {
    out += line + "\n";
  }
  ASSERT_TRUE(install.WaitExit(5000));
  EXPECT_EQ(out, "OpenSCManager failed (2)\n");
  EXPECT_FALSE(fs::exists("/etc/systemd/system/quillon-platform.service"));
}

// ---- hostile local clients ----

TEST_F(PlatformServiceProgramTest, ListenerIdIsTheClientsOwnAndAReconnectTakesItOver) {
  StartService();
  // Someone else's id is refused: the connection ends without a start reply.
  KesAsyncNamedPipe foreign;
  ASSERT_TRUE(connect(foreign));
  KesSharedMessage start(KSDP_LISTEN_START, kes::SharedMessageTypePlain);
  // The id must be the sender's own process id, so getpid() + 1 is refused and the connection ends
  // without a start reply.
  start.SetWParam(static_cast<uint32_t>(getpid()) + 1);
  ASSERT_TRUE(foreign.SendSharedMessage(start));
  KesSharedMessage reply;
  EXPECT_FALSE(receive(foreign, reply));
  closePipe(foreign);
  EXPECT_TRUE(WaitForLog("KSDP_LISTEN_START Refused"));

  // The same process registers its id twice, as a reconnecting client does: the newer
  // link takes it over, the older one is closed, and the service keeps answering.
  KesAsyncNamedPipe older;
  Listen(older);
  KesAsyncNamedPipe newer;
  Listen(newer);
  bool olderEnded = false;
  // Heartbeats may still arrive on the older link first, so up to 20 receives are allowed before
  // it must end.
  for (int i = 0; i < 20 && !olderEnded; ++i) {
    olderEnded = !receive(older, reply);
  }
  EXPECT_TRUE(olderEnded);
  ASSERT_TRUE(receive(newer, reply));
  EXPECT_EQ(reply.GetMethod(), KSDP_LISTEN_HEARTBEAT);
  EXPECT_EQ(queryUpdate().ToUtf8(), "");
  EXPECT_TRUE(WaitForLog("Taken Over"));
  // And it still stops when told to.
  service_->Signal(SIGTERM);
  int status = -1;
  ASSERT_TRUE(service_->WaitExit(5000, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  closePipe(older);
  closePipe(newer);
}

TEST_F(PlatformServiceProgramTest, ClientThatNeverReadsIsClosedAndOthersAreStillAnswered) {
  StartService();
  KesAsyncNamedPipe listener;
  Listen(listener);
  KesAsyncNamedPipe hostile;
  ASSERT_TRUE(connect(hostile));
  const KesSharedMessage request(KSDP_QUERY_UPDATE, kes::SharedMessageTypePlain);
  int sent = 0;
  // The client sends without ever reading replies until a send fails. The cap of 100000 only
  // bounds the loop, and staying below it shows the service ended the connection.
  while (sent < 100000 && hostile.SendSharedMessage(request)) {
    ++sent;
  }
  EXPECT_LT(sent, 100000);
  EXPECT_TRUE(WaitForLog("QuilPlatform Pipe Send Queue Full, Connection Closed"));
  // Other clients are still answered after the flooding connection has been closed.
  EXPECT_EQ(queryUpdate().ToUtf8(), "");
  KesSharedMessage beat;
  ASSERT_TRUE(receive(listener, beat));
  EXPECT_EQ(beat.GetMethod(), KSDP_LISTEN_HEARTBEAT);
  closePipe(hostile);
  closePipe(listener);
}

TEST_F(PlatformServiceProgramTest, SilentConnectionsAreClosedAndOneUserHoldsAtMostThree) {
  StartService();
  // The listener keeps desktop mode from idling out meanwhile and holds one instance.
  KesAsyncNamedPipe listener;
  Listen(listener);
  const std::string path = KesAsyncNamedPipe::ServerPath(kPlatformPipeName).ToUtf8();
  // Connections that never ask take every other instance, but only for the first-request
  // limit (1000 ms here).
  std::vector<int> silent;
  // Together with the listener, these raw connections hold instances without asking anything.
  // After the 1000 ms first-request limit they are closed, which is also what lets queryUpdate
  // through.
  for (int i = 0; i < 4; ++i) {
    const int fd = rawConnect(path);
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
  }
  EXPECT_EQ(queryUpdate().ToUtf8(), "");
  for (const int fd : silent) {
    EXPECT_TRUE(endedByService(fd, 3000));
    close(fd);
  }
  EXPECT_TRUE(WaitForLog("QuilPlatform Pipe Closed Without Request"));

  // Connecting as uid 65534 needs root, because setuid is not allowed otherwise.
  if (geteuid() != 0) {
    closePipe(listener);
    GTEST_SKIP() << "another user's connections need root to make";
  }
  // Another user: three connections are served, the fourth is refused.
  chmod(root_.c_str(), 0755);
  chmod((root_ / "run").c_str(), 0755);
  const pid_t child = fork();
  if (child == 0) {
    // The group is changed while still root, since after setuid the process may no longer change
    // it. Exit codes 100 to 105 tell the parent which step failed.
    if (syscall(SYS_setgid, 65534) != 0 || syscall(SYS_setuid, 65534) != 0) {
      _exit(100);
    }
    int fds[4];
    for (int& fd : fds) {
      fd = rawConnect(path);
      if (fd < 0) {
        _exit(101);
      }
    }
    // The refused one ends at once; the others stay until their first-request limit (1000 ms
    // after they were accepted), so waiting for the refusal leaves a margin for a busy machine.
    const unsigned char ask[10] = {0, KSDP_QUERY_UPDATE};
    // 900 ms is less than the 1000 ms first-request limit, so an end seen this early is the
    // refusal and not the silence timeout.
    int code = endedByService(fds[3], 900) ? 0 : 102;
    for (int i = 0; i < 3 && code == 0; ++i) {
      if (send(fds[i], ask, sizeof ask, MSG_NOSIGNAL) != sizeof ask || endedByService(fds[i], 0)) {
        code = 103 + i;
      }
    }
    _exit(code);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << WEXITSTATUS(status);
  EXPECT_TRUE(WaitForLog("QuilPlatform Pipe Refused, Id: "));
  // The refusal is logged with the user id and the three connections that user already holds.
  EXPECT_TRUE(WaitForLog("User: 65534, Connections Held: 3"));
  closePipe(listener);
}

TEST_F(PlatformServiceProgramTest, FloodsAreRefusedOrLoggedInShort) {
  StartService();
  KesAsyncNamedPipe listener;
  Listen(listener);
  const std::string path = KesAsyncNamedPipe::ServerPath(kPlatformPipeName).ToUtf8();
  // 65 texts, and a megabyte of zero bytes (a million empty texts): refused unread.
  for (const size_t zeros : {size_t{65}, size_t{1000000}}) {
    // A ten-byte header whose first two bytes are set, followed by the given number of zero bytes.
    std::string message(10, '\0');
    message[0] = 1;
    message[1] = 7;
    message.append(zeros, '\0');
    const int fd = rawConnect(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, message.data(), message.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(message.size()));
    // Both messages must end the connection without any answer.
    EXPECT_TRUE(endedByService(fd, 3000)) << zeros;
    close(fd);
  }
  EXPECT_TRUE(WaitForLog("Pipe Message With More Than 64 Texts Refused"));
  // Twenty long texts: answered, and logged as sixteen texts of 256 characters.
  KesSharedMessage many(7, kes::SharedMessageTypeTexts);
  const std::u16string longText(1000, u'x');
  for (int i = 0; i < 20; ++i) {
    many.AppendText(longText.c_str());
  }
  EXPECT_EQ(ask(many).GetMethod(), KSDP_NONE);
  ASSERT_TRUE(WaitForLog("( 4 more texts )"));
  const std::string log = Log();
  EXPECT_NE(log.find(std::string(256, 'x') + " ( 744 more characters )"), std::string::npos);
  EXPECT_EQ(log.find(std::string(257, 'x')), std::string::npos);
  // About 16 × 256 = 4096 characters of text are logged, so the whole log stays well below 64 KiB.
  EXPECT_LT(log.size(), 64u * 1024u);
  closePipe(listener);
}

TEST_F(PlatformServiceProgramTest, LogsAndCrashReportsStayInPrivateFoldersOfTheUser) {
  // A folder left open is tightened; a link planted in place of the log folder is not
  // followed (the service then runs without a log file).
  fs::create_directories(root_ / "state" / "Quillon");
  // The folder is left open to everyone before the start. The service must tighten it to 0700.
  chmod((root_ / "state" / "Quillon").c_str(), 0777);
  StartService();
  KesAsyncNamedPipe listener;
  Listen(listener);
  EXPECT_TRUE(WaitForLog("Desktop Mode: Running"));
  for (const char* folder : {"Quillon", "Quillon/PlatformLog", "Quillon/Dump"}) {
    struct stat info {};
    // lstat reports a link itself rather than its target, so a link here would fail the directory
    // check.
    ASSERT_EQ(lstat((root_ / "state" / folder).c_str(), &info), 0) << folder;
    EXPECT_TRUE(S_ISDIR(info.st_mode)) << folder;
    EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
  }
  closePipe(listener);
  ASSERT_TRUE(service_->WaitExit(5000));

  fs::remove_all(root_ / "state" / "Quillon" / "PlatformLog");
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directories(elsewhere);
  // The log folder becomes a link to an empty folder. The service must neither follow it nor write
  // through it, and it then runs without a log, so this part checks the answer and the exit rather
  // than log lines.
  fs::create_directory_symlink(elsewhere, root_ / "state" / "Quillon" / "PlatformLog");
  StartService();
  EXPECT_EQ(queryUpdate().ToUtf8(), "");
  EXPECT_TRUE(service_->WaitExit(5000));
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

}  // namespace
}  // namespace quil
