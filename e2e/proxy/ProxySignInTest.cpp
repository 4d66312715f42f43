// The sign-in and the push session through a real HTTP proxy (tinyproxy with Basic
// authentication on a loopback port), the proxy taken from the system setting as the
// framework reads it (http_proxy). The service simulator runs in the test.
//
// The HTTP layer never sends requests for the machine itself (127.0.0.0/8, localhost)
// through a proxy, so the simulator's web server is addressed by a name of its own,
// "quillon-sim.test", that only the proxy resolves: the program runs itself again in a
// private user and mount namespace whose /etc/hosts maps that name to 127.0.0.1. Where
// namespaces are not allowed the tests are skipped and say why. Nothing leaves loopback.

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ConfigurationApi.h"
#include "DevServerTestSupport.h"
#include "FrameworkUtility.h"
#include "KesCredUtil.h"
#include "KesLogger.h"
#include "KesTaskManager.h"
#include "KesTaskTestSupport.h"
#include "KesTickSource.h"
#include "PublisherSignIn.h"
#include "SignInManager.h"
#include "ZimProtocol.h"
#include "ZimUserManager.h"

extern char** environ;

namespace kesm::test {
namespace {

using devserver::testing::DevServerFixture;
using kes::KesString;
using kes::test::runOn;
using kes::test::settle;
using kes::test::waitUntil;

constexpr const char* kSimulatorName = "quillon-sim.test";
constexpr const char* kNamespaceVariable = "QUILLON_PROXY_TEST_NAMESPACE";

std::filesystem::path scratchFolder() {
  return std::filesystem::temp_directory_path() /
         ("quillon-proxy-test-" + std::to_string(::getpid()));
}

// Runs |argv| and returns its exit status (-1 when it could not start); |quiet| sends its
// standard error to /dev/null.
int runProgram(const std::vector<std::string>& argv, bool quiet) {
  std::vector<char*> args;
  for (const std::string& arg : argv) {
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (spawned != 0 || ::waitpid(pid, &status, 0) != pid) {
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Threads 1 (the dialogs' thread) and 2 (the push session's), the manual clock, the log,
// and the user's and machine's settings in a scratch folder.
class ProxyProcess : public ::testing::Environment {
 public:
  void SetUp() override {
    const std::filesystem::path folder = scratchFolder();
    std::filesystem::create_directories(folder / "logs");
    ::setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
    ::setenv("QUILLON_MACHINE_HIVE", (folder / "machine.db").c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (folder / "no-bus").string()).c_str(), 1);
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "no_proxy", "NO_PROXY"}) {
      ::unsetenv(name);
    }
    kes::KesTaskManager::GlobalInitManager();
    kes::startLogging(KesString::FromUtf8((folder / "logs").string()), u"QN");
    kes::tickSource::useManualTicks(1000000);
    ui_ = std::make_unique<kes::test::PumpThread>(kZimUiThreadKey);
    kes::KesTaskManager::StartTaskThread(kZimSessionThreadKey, "KesIO");
  }
  void TearDown() override {
    kes::KesTaskManager::StopTaskThread(kZimSessionThreadKey, kes::kKesInfinite);
    ui_.reset();
    kes::stopLogging();
    std::error_code ignored;
    std::filesystem::remove_all(scratchFolder(), ignored);
  }

 private:
  std::unique_ptr<kes::test::PumpThread> ui_;
};

const auto* const kProcess = ::testing::AddGlobalTestEnvironment(new ProxyProcess);

// The end of what the client's log files hold so far.
std::string logTail() {
  kes::Logger flush(kes::KesLogLevelInfo);
  flush.message = u"flush";
  flush >> kes::KesFlushLogNow;
  std::string all;
  for (const auto& file : std::filesystem::directory_iterator(scratchFolder() / "logs")) {
    std::ifstream in(file.path(), std::ios::binary);
    all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return all.substr(all.size() > 6000 ? all.size() - 6000 : 0);
}

// A free loopback port (closed again; tinyproxy takes it a moment later).
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return ok;
}

// tinyproxy in the foreground on a free loopback port, asking for "user:secret" (Basic),
// logging every connection and request to its own file.
class TinyProxy {
 public:
  TinyProxy() {
    folder_ = scratchFolder() / ("tinyproxy-" + std::to_string(++instances_));
    std::filesystem::create_directories(folder_);
    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
      port_ = freePort();
      WriteConfig();
      const std::string config = (folder_ / "tinyproxy.conf").string();
      const char* argv[] = {"tinyproxy", "-d", "-c", config.c_str(), nullptr};
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
      if (posix_spawnp(&pid_, "tinyproxy", &actions, nullptr, const_cast<char**>(argv), environ) !=
          0) {
        pid_ = -1;
      }
      posix_spawn_file_actions_destroy(&actions);
      if (pid_ > 0 && !waitUntil([this] { return accepts(port_) || Exited(); }, 10000)) {
        Stop();
      }
      if (pid_ > 0 && Exited()) {
        pid_ = -1;  // the port was taken in between: try another
      }
    }
  }
  ~TinyProxy() { Stop(); }

  bool Running() const { return pid_ > 0; }
  int Port() const { return port_; }
  std::string Log() const {
    std::ifstream in(folder_ / "tinyproxy.log", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  void WriteConfig() {
    std::ofstream config(folder_ / "tinyproxy.conf");
    config << "Port " << port_ << "\n"
           << "Listen 127.0.0.1\n"
           << "Timeout 60\n"
           << "LogFile \"" << (folder_ / "tinyproxy.log").string() << "\"\n"
           << "LogLevel Info\n"
           << "MaxClients 20\n"
           << "Allow 127.0.0.1\n"
           << "BasicAuth user secret\n"
           << "DisableViaHeader Yes\n";
  }
  bool Exited() {
    int status;
    return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_;
  }
  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

  static inline int instances_ = 0;
  std::filesystem::path folder_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// The sign-in dialog's stand-in: records the errors it shows.
class RecordingView : public SignInView {
 public:
  RecordingView(std::vector<std::string>* shown, std::mutex* lock, SignInManager** manager)
      : shown_(shown), lock_(lock), manager_(manager) {}
  void ShowErrorText(const KesString& text) override { Add("error:" + text.ToUtf8()); }
  void ShowCaptchaPanel() override { Add("captcha"); }
  bool ShowCaptchaImage(const kes::KesBuffer&) override { return false; }
  void ShowSignOutProgress() override {}
  void ShowSignOutComplete() override {}
  SignInRect ScreenRect() const override { return {0, 0, 400, 300}; }
  void MoveTo(const SignInRect&) override {}
  void Show() override {}
  void Destroy() override {
    Add("destroy");
    (*manager_)->OnViewGone(this);
  }

 private:
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> guard(*lock_);
    shown_->push_back(line);
  }
  std::vector<std::string>* shown_;
  std::mutex* lock_;
  SignInManager** manager_;
};

class RecordingViewFactory : public SignInViewFactory {
 public:
  explicit RecordingViewFactory(SignInManager** manager) : manager_(manager) {}
  SignInView* CreateSignInView(bool) override {
    views_.push_back(std::make_unique<RecordingView>(&shown, &lock, manager_));
    return views_.back().get();
  }
  std::vector<std::string> Shown() {
    std::lock_guard<std::mutex> guard(lock);
    return shown;
  }

  std::mutex lock;
  std::vector<std::string> shown;

 private:
  SignInManager** manager_;
  std::vector<std::unique_ptr<RecordingView>> views_;
};

// The sign-in module's host without peers: the settings come from the manager's fallback.
class LoneEnvironment : public SignInEnvironment {
 public:
  kes::KesPublisherV3* FindPublisher(const char16_t*) override { return nullptr; }
  int WriteRegValue(const KesString&, const char16_t*, const KesString&) override { return 1; }
  int WriteRegValue(const KesString&, const char16_t*, const kes::KesBuffer&) override { return 1; }
  uint16_t ExeVersionNumber() override { return 3; }
  void QueueAppExit() override {}
};

// The push session's host: the connected flag, no peers.
class SessionHost : public ZimSessionHost {
 public:
  void SetConnected(int value) override { connected = value; }
  kes::KesPublisherV3* FindPublisher(const char16_t*) override { return nullptr; }
  std::atomic<int> connected{0};
};

class ProxySignInTest : public DevServerFixture {
 protected:
  void SetUp() override {
    const char* inNamespace = std::getenv(kNamespaceVariable);
    if (inNamespace == nullptr || std::string(inNamespace) != "1") {
      GTEST_SKIP() << "no private namespace for the simulator's name: "
                   << (inNamespace != nullptr ? inNamespace : "not started through main()");
    }
    addrinfo* found = nullptr;
    ASSERT_EQ(::getaddrinfo(kSimulatorName, nullptr, nullptr, &found), 0)
        << kSimulatorName << " does not resolve inside the namespace";
    ::freeaddrinfo(found);
    DevServerFixture::SetUp();
    ASSERT_TRUE(proxy_.Running()) << "tinyproxy did not start";
    kes::credUtil::deleteCred(kSignInCredentialTarget);
  }

  void TearDown() override {
    if (session_) {
      session_->QueueSignOffZim();
      const auto loops = [this] {
        return runOn(kZimSessionThreadKey, [this] { return session_->RunningLoopsForTesting(); });
      };
      for (int i = 0; i < 40 && loops() > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        kes::tickSource::advanceTicks(kZimRefusedWaitMs + 1);
      }
      EXPECT_EQ(loops(), 0);
      settle(kZimUiThreadKey);
    }
    if (manager_) {
      runOn(kZimUiThreadKey, [this] {
        manager_->Close();
        publisher_->SetManager(nullptr);
      });
      settle(kZimUiThreadKey);
      // Tasks that still wait hold the manager; the publisher outlives them here.
      leaked_.push_back(std::move(publisher_));
    }
    ::unsetenv("http_proxy");
  }

  void UseProxy(const std::string& credentials) {
    const std::string url = "http://" + credentials + "127.0.0.1:" + std::to_string(proxy_.Port());
    ::setenv("http_proxy", url.c_str(), 1);
  }

  // Opens the sign-in as the program's start does and signs in as alice@demo.
  void SignIn() {
    publisher_ = std::make_unique<PublisherSignIn>();
    factory_ = std::make_unique<RecordingViewFactory>(&rawManager_);
    manager_ = std::make_shared<SignInManager>(publisher_.get(), &environment_, factory_.get());
    rawManager_ = manager_.get();
    publisher_->SetManager(manager_);
    SignInSettings settings;
    settings.serverBaseUrl = KesString::FromUtf8(std::string("http://") + kSimulatorName + ":" +
                                                 std::to_string(server_->HttpPort()));
    settings.versionNumber = 7;
    settings.deviceId = u"{5C1F0D2E-7A41-4B9B-9E7C-3D2A61F0B001}";
    manager_->SetFallbackSettings(settings);
    runOn(kZimUiThreadKey, [this] {
      kes::KesCommandResultV3<kes::KesEmptyCommandResultV3> none;
      kes::KesCommandV3<UICommandLaunchSignIn> launch;
      publisher_->ObjExecute(nullptr, &launch, &none);
      manager_->StartSignIn(u"demo", u"alice", u"demo123", 0, 0, nullptr);
    });
  }

  int Status() {
    return runOn(kZimUiThreadKey, [this] { return manager_->Status(); });
  }

  UICommandQueryStatusResult QueryStatus() {
    return runOn(kZimUiThreadKey, [this] {
      return kes::Execute<UICommandQueryStatusResult>(publisher_.get(), nullptr,
                                                      kes::KesCommandV3<UICommandQueryStatus>())
          .data;
    });
  }

  int SignOns() {
    int count = 0;
    const Json::Value journal = Received();
    for (const Json::Value& entry : journal["push"]) {
      count += entry["direction"].asString() == "out" &&
               entry["type"].asInt() == kes::kZimTypeAccepted &&
               entry["note"].asString() == "signed on alice@demo";
    }
    return count;
  }

  TinyProxy proxy_;
  LoneEnvironment environment_;
  std::unique_ptr<PublisherSignIn> publisher_;
  std::unique_ptr<RecordingViewFactory> factory_;
  std::shared_ptr<SignInManager> manager_;
  SignInManager* rawManager_ = nullptr;
  std::shared_ptr<SessionHost> host_ = std::make_shared<SessionHost>();
  std::shared_ptr<ZimUserManager> session_;
  static inline std::vector<std::unique_ptr<PublisherSignIn>> leaked_;
};

TEST_F(ProxySignInTest, SignInAndPushTunnelGoThroughTheSystemProxy) {
  UseProxy("user:secret@");
  // The proxy as the framework reads the system setting.
  kes::KesHttpProxy system;
  ASSERT_EQ(kes::FrameworkUtility::QuerySystemHttpProxy(system), 1);
  EXPECT_EQ(system.proxy.ToUtf8(), "127.0.0.1:" + std::to_string(proxy_.Port()));
  EXPECT_EQ(system.userName.ToUtf8(), "user");
  EXPECT_EQ(system.password.ToUtf8(), "secret");

  SignIn();
  ASSERT_TRUE(waitUntil([&] { return Status() == SignInStatusSignedIn; }, 15000))
      << "shown: " << ::testing::PrintToString(factory_->Shown()) << "\n"
      << proxy_.Log();
  const UICommandQueryStatusResult status = QueryStatus();
  ASSERT_FALSE(status.nypIPs.IsEmpty());

  session_ = ZimUserManager::Create(host_);
  SyncQueryClientSettingResult client;
  client.deviceId = u"{5C1F0D2E-7A41-4B9B-9E7C-3D2A61F0B001}";
  session_->QueueRunZimLoop(status, client);
  ASSERT_TRUE(waitUntil([&] { return SignOns() >= 1 && host_->connected == 1; }, 15000))
      << "sign-ons " << SignOns() << ", connected " << host_->connected << "\n"
      << logTail() << "\n"
      << proxy_.Log();

  // The proxy's log names the sign-in request, its connection to the simulator's name, and
  // the tunnel to the push access point the sign-in answer named.
  const std::string log = proxy_.Log();
  const std::string web = std::string(kSimulatorName) + ":" + std::to_string(server_->HttpPort());
  EXPECT_NE(log.find("Request (file descriptor"), std::string::npos) << log;
  EXPECT_NE(log.find("POST http://" + web + "/P/Authorize/Login?_vn=7 HTTP/1.1"), std::string::npos)
      << log;
  EXPECT_NE(log.find("Established connection to host \"" + std::string(kSimulatorName) + "\""),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("CONNECT 127.0.0.1:" + std::to_string(server_->PushPort()) + " HTTP/1.1"),
            std::string::npos)
      << log;
}

TEST_F(ProxySignInTest, ProxyWithoutCredentialsShowsTheProxyMessage) {
  UseProxy("");
  SignIn();
  std::vector<std::string> shown;
  ASSERT_TRUE(waitUntil(
      [&] {
        shown = factory_->Shown();
        return !shown.empty();
      },
      15000));
  EXPECT_EQ(shown.front().rfind("error:您计算机中设置的代理服务器需要用户名和密码", 0), 0u)
      << shown.front();
  // The proxy refused it: the simulator never saw the sign-in.
  const Json::Value journal = Received();
  for (const Json::Value& request : journal["requests"]) {
    EXPECT_NE(request["path"].asString(), "/P/Authorize/Login");
  }
  EXPECT_NE(proxy_.Log().find("POST http://" + std::string(kSimulatorName)), std::string::npos);
}

}  // namespace
}  // namespace kesm::test

// Runs the tests again inside a private user and mount namespace whose /etc/hosts maps the
// simulator's name to 127.0.0.1; where that is not possible, runs them here (they skip).
int main(int argc, char** argv) {
  if (std::getenv(kesm::test::kNamespaceVariable) == nullptr) {
    const std::filesystem::path hosts = std::filesystem::temp_directory_path() /
                                        ("quillon-proxy-test-hosts-" + std::to_string(::getpid()));
    {
      std::ofstream out(hosts);
      out << "127.0.0.1 localhost\n127.0.0.1 " << kesm::test::kSimulatorName << "\n";
    }
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error && kesm::test::runProgram(
                      {"unshare", "--user", "--map-root-user", "--mount", "true"}, true) == 0) {
      ::setenv(kesm::test::kNamespaceVariable, "1", 1);
      std::vector<std::string> args = {"unshare",
                                       "--user",
                                       "--map-root-user",
                                       "--mount",
                                       "/bin/sh",
                                       "-c",
                                       "mount --bind \"$0\" /etc/hosts && exec \"$@\"",
                                       hosts.string(),
                                       self.string()};
      for (int i = 1; i < argc; ++i) {
        args.emplace_back(argv[i]);
      }
      const int status = kesm::test::runProgram(args, false);
      std::error_code ignored;
      std::filesystem::remove(hosts, ignored);
      return status < 0 ? 1 : status;
    }
    std::filesystem::remove(hosts);
    ::setenv(kesm::test::kNamespaceVariable, "unshare --user --mount is not allowed here", 1);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
