// An update going the whole way on this machine: the development simulator publishes a
// Debian package, the platform service (desktop mode) finds it, downloads it and checks its
// digest, starts QuillonNotification, which asks for the detail and shows the update; a
// click on one of its buttons then installs the package (pkexec replaced by a script that
// notes its arguments), declines the version for good, or leaves everything as it was.
// Times run twice as fast (QUILLON_PLATFORM_TIME_DIVISOR=2): a service left without a
// listener ends after 5 s, room enough for a loaded machine to connect one.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "DaemonManager.h"
#include "KesAsyncNamedPipe.h"
#include "KesBuffer.h"
#include "KesRegUtil.h"
#include "KesSharedMessage.h"
#include "KesTask.h"
#include "KesTaskManager.h"
#include "KesTaskTestSupport.h"
#include "UpdateConfig.h"

extern char** environ;

namespace quil {
namespace {

namespace fs = std::filesystem;
using kes::KesAsyncNamedPipe;
using kes::KesSharedMessage;
using kes::KesString;
using kes::KesTask;

constexpr int kClientThread = 62;

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs |command| to its end with standard output read; the exit status, or -1.
int run(std::vector<std::string> command, std::string* out = nullptr) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    return -1;
  }
  std::vector<char*> argv;
  for (std::string& a : command) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipeFds[1], 1);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(pipeFds[1]);
  char buffer[4096];
  ssize_t got = 0;
  while ((got = read(pipeFds[0], buffer, sizeof buffer)) > 0) {
    if (out != nullptr) {
      out->append(buffer, static_cast<size_t>(got));
    }
  }
  close(pipeFds[0]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
    return -1;
  }
  return WEXITSTATUS(status);
}

// A child process whose first output line can be read; killed at the end.
class Child {
 public:
  explicit Child(std::vector<std::string> arguments) {
    std::vector<char*> argv;
    for (std::string& a : arguments) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      execve(argv[0], argv.data(), environ);
      _exit(127);
    }
    close(out[1]);
    out_ = out[0];
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  std::string FirstLine() {
    std::string line;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) {
        continue;
      }
      char c = 0;
      if (read(out_, &c, 1) != 1 || c == '\n') {
        break;
      }
      line += c;
    }
    return line;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

void runTask(std::function<void(KesTask&)> body) {
  kes::test::startTask<void>(kClientThread, std::move(body)).wait();
}

// One request on a connection of its own; method 255 when there was no answer.
KesSharedMessage ask(const KesSharedMessage& request) {
  KesAsyncNamedPipe pipe;
  KesSharedMessage reply(255, kes::SharedMessageTypePlain);
  runTask([&](KesTask& task) {
    if (pipe.ConnectAsClient(task, kPlatformPipeName, 5000) ==
            KesAsyncNamedPipe::ClientResultConnected &&
        pipe.SendSharedMessage(request)) {
      pipe.ReceiveSharedMessage(task, reply);
    }
    pipe.CloseConnection();
  });
  return reply;
}

template <typename Predicate>
bool waitFor(Predicate done, int timeoutMs = 20000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class NotificationProgramTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    kes::KesTaskManager::GlobalInitManager();
    kes::KesTaskManager::StartTaskThread(kClientThread, "TestClient");
  }

  void SetUp() override {
    // Short: the pipe's socket path must fit a Unix socket address.
    static int counter = 0;
    root_ =
        fs::path("/tmp") / ("qnt-" + std::to_string(getpid()) + "-" + std::to_string(++counter));
    fs::remove_all(root_);
    for (const char* folder : {"run", "inst", "bin", "deb/DEBIAN"}) {
      fs::create_directories(root_ / folder);
    }
    fs::permissions(root_ / "run", fs::perms::owner_all);
    saved_ = {{"PATH", getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"}};
    setenv("PATH", ((root_ / "bin").string() + ":" + saved_[0].second).c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    setenv("TMPDIR", root_.c_str(), 1);
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    setenv("XDG_STATE_HOME", (root_ / "state").c_str(), 1);
    setenv("QUILLON_USER_HIVE", (root_ / "user.db").c_str(), 1);
    setenv("QUILLON_MACHINE_HIVE", (root_ / "machine.db").c_str(), 1);
    setenv("QUILLON_PLATFORM_TIME_DIVISOR", "2", 1);
    setenv("QUILLON_NOTIFICATION_OUTPUT", (root_ / "notification.txt").c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    unsetenv("NOTIFY_SOCKET");
    unsetenv("http_proxy");
    unsetenv("HTTP_PROXY");

    // pkexec that notes its arguments, one a line, and succeeds.
    std::ofstream(root_ / "bin" / "pkexec")
        << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << (root_ / "pkexec.txt").string() << "'\n";
    fs::permissions(root_ / "bin" / "pkexec", fs::perms::owner_all);

    devserver_ = std::make_unique<Child>(std::vector<std::string>{
        DEVSERVER_PATH, "--http", "127.0.0.1:0", "--push", "127.0.0.1:0", "--quiet"});
    const std::string line = devserver_->FirstLine();
    const size_t at = line.find("http=");
    ASSERT_NE(at, std::string::npos) << line;
    const std::string http = line.substr(at + 5, line.find(' ', at) - at - 5);
    port_ = std::stoi(http.substr(http.find(':') + 1));
    ASSERT_TRUE(kes::regUtil::writeRegValue(
        kes::KesRegHiveLocalMachine, kQuillonKey, u"UpgradeUrl",
        KesString(("http://" + http + "/p/Authorize/CheckUpgrade").c_str(),
                  kes::KesStringEncodingUTF8)));
    // An installed client of inner version 1: a stamped program named "Quillon".
    fs::copy_file(fs::path(NOTIFICATION_PATH), root_ / "inst" / "Quillon");
    ASSERT_TRUE(kes::regUtil::writeRegValue(
        kes::KesRegHiveLocalMachine, kUninstallKey, u"InstallLocation",
        KesString((root_ / "inst").c_str(), kes::KesStringEncodingUTF8)));
  }

  void TearDown() override {
    service_.reset();
    devserver_.reset();
    setenv("PATH", saved_[0].second.c_str(), 1);
    unsetenv("QUILLON_NOTIFICATION_PRESS");
    fs::remove_all(root_);
  }

  // A small real Debian package of version 1.0.0.2; its bytes.
  std::string BuildPackage() {
    std::ofstream(root_ / "deb" / "DEBIAN" / "control")
        << "Package: quillon-update-probe\nVersion: 1.0.0.2\nArchitecture: all\n"
           "Maintainer: Quillon developers <packages@quillon.invalid>\n"
           "Description: update probe\n a package that only tests the update path\n";
    fs::create_directories(root_ / "deb" / "usr" / "share" / "quillon-update-probe");
    std::ofstream(root_ / "deb" / "usr" / "share" / "quillon-update-probe" / "probe") << "1\n";
    const fs::path deb = root_ / "probe.deb";
    EXPECT_EQ(run({"dpkg-deb", "--root-owner-group", "-Zgzip", "--build", (root_ / "deb").string(),
                   deb.string()}),
              0);
    return readAll(deb);
  }

  void Publish(const std::string& method, const std::string& package) {
    const KesString base64 =
        kes::KesBuffer(package.data(), static_cast<unsigned>(package.size())).GetBase64();
    const std::string json =
        R"({"versionNumber":2,"version":"1.0.0.2","trigger":"Immediately","method":")" + method +
        R"(","packageType":"Deb","description":"更稳定的提醒","package":")" + base64.ToUtf8() +
        R"("})";
    httplib::Client client("127.0.0.1", port_);
    auto answer = client.Post("/_control/update", json, "application/json");
    ASSERT_TRUE(answer && answer->status == 200) << (answer ? answer->body : "no answer");
  }

  void StartService() {
    service_ = std::make_unique<Child>(std::vector<std::string>{SERVICE_PATH, "desktop"});
    ASSERT_EQ(service_->FirstLine(), "QuilPlatform Running Desktop Mode");
  }

  // Keeps desktop mode alive while a test works; the id is the process id, as the service
  // accepts no other.
  void Listen() {
    runTask([&](KesTask& task) {
      // The service creates its pipe instances just after it reports running.
      bool connected = false;
      for (int attempt = 0; attempt < 250 && !connected; ++attempt) {
        if (attempt > 0) {
          task.AwaitTimeOut(20);
        }
        connected = listener_.ConnectAsClient(task, kPlatformPipeName, 5000) ==
                    KesAsyncNamedPipe::ClientResultConnected;
      }
      ASSERT_TRUE(connected);
      KesSharedMessage start(KSDP_LISTEN_START, kes::SharedMessageTypePlain);
      start.SetWParam(static_cast<uint32_t>(getpid()));
      ASSERT_TRUE(listener_.SendSharedMessage(start));
      KesSharedMessage reply;
      ASSERT_EQ(listener_.ReceiveSharedMessage(task, reply), 1);
      ASSERT_EQ(reply.GetMethod(), KSDP_LISTEN_STARTED);
    });
  }
  void StopListening() {
    runTask([&](KesTask&) { listener_.CloseConnection(); });
  }

  std::string Logs(const char* folder) {
    std::string all;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(root_ / "state" / "Quillon" / folder, error)) {
      all += readAll(entry.path());
    }
    return all;
  }

  fs::path root_;
  std::vector<std::pair<std::string, std::string>> saved_;
  int port_ = 0;
  std::unique_ptr<Child> devserver_;
  std::unique_ptr<Child> service_;
  KesAsyncNamedPipe listener_;
};

TEST_F(NotificationProgramTest, PublishedDebianPackageIsShownAndTheChoiceCarriedOut) {
  const std::string package = BuildPackage();
  ASSERT_GT(package.size(), 100u);
  ASSERT_EQ(package.compare(0, 8, "!<arch>\n"), 0);
  const struct {
    const char* method;
    const char* press;
    bool installed;
    const char* hint;  // the service's "localPromptHint" afterwards
  } cases[] = {
      {"PromptAlways", "button2", true, ""},
      {"PromptOnce", "button1", false, "Ignore"},
      {"PromptAlways", "button1", false, ""},
      {"PromptOnce", "XButton", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.press);
    TearDown();
    SetUp();
    Publish(c.method, package);
    setenv("QUILLON_NOTIFICATION_PRESS", c.press, 1);
    StartService();
    Listen();
    const fs::path record = root_ / "notification.txt";
    ASSERT_TRUE(waitFor([&] { return fs::exists(record); })) << Logs("PlatformLog");

    // The program got the detail of the verified package, named as a Debian package.
    const fs::path deb = root_ / "data" / "Quillon" / "Update" / "QnUpdate.1.0.0.2.deb";
    const std::string text = readAll(record);
    const size_t first = text.find('\n');
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.substr(first + 1, 3), "98\n");
    UpdateConfig detail;
    ASSERT_TRUE(UpdateConfig::FromXml(
        KesString(text.substr(first + 4).c_str(), kes::KesStringEncodingUTF8), detail));
    EXPECT_EQ(detail.packageType.ToUtf8(), "Deb");
    EXPECT_EQ(detail.localPackagePath.ToUtf8(), deb.string());
    EXPECT_EQ(readAll(deb), package);
    EXPECT_NE(Logs("PlatformLog").find("Saved Package: " + deb.string()), std::string::npos);

    // The choice: the install as one elevated dpkg call, or the version declined for good.
    EXPECT_EQ(readAll(root_ / "pkexec.txt"),
              c.installed ? "/usr/bin/dpkg\n-i\n" + deb.string() + "\n" : "");
    const std::string log = Logs("NotificationLog");
    EXPECT_NE(log.find(c.installed ? "Package Started: " : "Choice: "), std::string::npos) << log;
    const KesSharedMessage reply =
        ask(KesSharedMessage(KSDP_QUERY_UPDATE, kes::SharedMessageTypePlain));
    ASSERT_EQ(reply.CountOfTexts(), 1);
    UpdateConfig current;
    ASSERT_TRUE(UpdateConfig::FromXml(reply.GetText(0), current));
    EXPECT_EQ(current.localPromptHint.ToUtf8(), c.hint);
    StopListening();
  }
}

TEST_F(NotificationProgramTest, UnknownIdShowsNothingAndFails) {
  StartService();
  Listen();
  const fs::path record = root_ / "notification.txt";
  std::string out;
  EXPECT_EQ(run({NOTIFICATION_PATH, "00000000-0000-0000-0000-000000000000"}, &out), 1);
  const std::string text = readAll(record);
  EXPECT_EQ(text, "00000000-0000-0000-0000-000000000000\n0\n");
  EXPECT_NE(Logs("NotificationLog").find("Notification Detail Not Found"), std::string::npos);
  StopListening();
}

TEST_F(NotificationProgramTest, WithoutAnIdOrAServiceItEndsWithACode) {
  EXPECT_EQ(run({NOTIFICATION_PATH}), 2);
  // No service: the pipe cannot be reached.
  EXPECT_EQ(run({NOTIFICATION_PATH, "some-id"}), 1);
  EXPECT_EQ(readAll(root_ / "notification.txt"), "connect failed\n");
}

}  // namespace
}  // namespace quil
