// An update going the whole way on this machine: the development simulator publishes a
// Debian package, the platform service (desktop mode) finds it, downloads it and checks its
// digest, starts QuillonNotification, which asks for the detail and shows the update; a
// click on one of its buttons then installs the package (pkexec replaced by a script that
// notes its arguments), declines the version for good, or leaves everything as it was.
// Times run twice as fast (QUILLON_PLATFORM_TIME_DIVISOR=2): a service left without a
// listener ends after 5 s, room enough for a loaded machine to connect one.

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include "ConfigurationTestSupport.h"
#include "DaemonManager.h"
#include "KesAsyncNamedPipe.h"
#include "KesBuffer.h"
#include "KesRegUtil.h"
#include "KesSharedMessage.h"
#include "KesTask.h"
#include "KesTaskManager.h"
#include "KesTaskTestSupport.h"
#include "KesTestSupport.h"
#include "UpdateConfig.h"

namespace quil {
namespace {

namespace fs = std::filesystem;
using kes::KesAsyncNamedPipe;
using kes::KesSharedMessage;
using kes::KesString;
using kes::KesTask;
using kesm::test::readAll;

constexpr int kClientThread = 62;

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

class NotificationProgramTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    kes::KesTaskManager::GlobalInitManager();
    kes::KesTaskManager::StartTaskThread(kClientThread, "TestClient");
  }

  void SetUp() override {
    scratch_ = std::make_unique<kesm::test::PlatformScratch>("qnt");
    const fs::path& root = scratch_->Root();
    for (const char* folder : {"inst", "bin", "deb/DEBIAN"}) {
      fs::create_directories(root / folder);
    }
    const char* path = getenv("PATH");
    const std::pair<const char*, std::string> variables[] = {
        // The recording pkexec comes first.
        {"PATH", (root / "bin").string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")},
        // A service left without a listener ends after 5 s: room enough for a loaded
        // machine to connect one.
        {"QUILLON_PLATFORM_TIME_DIVISOR", "2"},
        {"QT_QPA_PLATFORM", "offscreen"},
    };
    for (const auto& [name, value] : variables) {
      environment_.push_back(std::make_unique<kes::test::ScopedEnv>(name, value));
    }
    // pkexec that notes its arguments, one a line, and succeeds.
    std::ofstream(root / "bin" / "pkexec")
        << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << (root / "pkexec.txt").string() << "'\n";
    fs::permissions(root / "bin" / "pkexec", fs::perms::owner_all);

    devserver_ = std::make_unique<kesm::test::ChildProcess>(std::vector<std::string>{
        DEVSERVER_PATH, "--http", "127.0.0.1:0", "--push", "127.0.0.1:0", "--quiet"});
    const std::string line = devserver_->ReadLine();
    const size_t at = line.find("http=");
    ASSERT_NE(at, std::string::npos) << line;
    const std::string http = line.substr(at + 5, line.find(' ', at) - at - 5);
    port_ = std::stoi(http.substr(http.find(':') + 1));
    ASSERT_TRUE(kes::regUtil::writeRegValue(
        kes::KesRegHiveLocalMachine, kQuillonKey, u"UpgradeUrl",
        KesString(("http://" + http + "/p/Authorize/CheckUpgrade").c_str(),
                  kes::KesStringEncodingUTF8)));
    // An installed client of inner version 1: a stamped program named "Quillon".
    fs::copy_file(fs::path(NOTIFICATION_PATH), root / "inst" / "Quillon");
    ASSERT_TRUE(kes::regUtil::writeRegValue(
        kes::KesRegHiveLocalMachine, kUninstallKey, u"InstallLocation",
        KesString((root / "inst").c_str(), kes::KesStringEncodingUTF8)));
  }

  void TearDown() override {
    service_.reset();
    devserver_.reset();
    environment_.clear();
    scratch_.reset();
  }

  const fs::path& Root() const { return scratch_->Root(); }

  // A small real Debian package of version 1.0.0.2; its bytes.
  std::string BuildPackage() {
    std::ofstream(Root() / "deb" / "DEBIAN" / "control")
        << "Package: quillon-update-probe\nVersion: 1.0.0.2\nArchitecture: all\n"
           "Maintainer: Quillon developers <packages@quillon.invalid>\n"
           "Description: update probe\n a package that only tests the update path\n";
    fs::create_directories(Root() / "deb" / "usr" / "share" / "quillon-update-probe");
    std::ofstream(Root() / "deb" / "usr" / "share" / "quillon-update-probe" / "probe") << "1\n";
    const fs::path deb = Root() / "probe.deb";
    const kes::test::ProgramOutcome built =
        kes::test::runProgram({"/usr/bin/dpkg-deb", "--root-owner-group", "-Zgzip", "--build",
                               (Root() / "deb").string(), deb.string()});
    EXPECT_EQ(built.code, 0) << built.err;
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
    service_ = std::make_unique<kesm::test::ChildProcess>(
        std::vector<std::string>{SERVICE_PATH, "desktop"});
    ASSERT_EQ(service_->ReadLine(), "QuilPlatform Running Desktop Mode");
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

  std::string NotificationLog() const {
    std::string all;
    std::error_code error;
    for (const auto& entry :
         fs::directory_iterator(Root() / "state" / "Quillon" / "NotificationLog", error)) {
      all += readAll(entry.path());
    }
    return all;
  }

  std::unique_ptr<kesm::test::PlatformScratch> scratch_;
  std::vector<std::unique_ptr<kes::test::ScopedEnv>> environment_;
  int port_ = 0;
  std::unique_ptr<kesm::test::ChildProcess> devserver_;
  std::unique_ptr<kesm::test::ChildProcess> service_;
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
    kes::test::ScopedEnv press("QUILLON_NOTIFICATION_PRESS", c.press);
    StartService();
    Listen();
    const fs::path record = Root() / "notification.txt";
    ASSERT_TRUE(kes::test::waitUntil([&] { return fs::exists(record); }, 20000))
        << scratch_->ServiceLog();
    // The record is written before the program's last log line, and its log is written
    // behind it: wait for the end of the log before reading it.
    ASSERT_TRUE(kes::test::waitUntil(
        [&] { return NotificationLog().find("Notification Ended") != std::string::npos; }, 20000))
        << NotificationLog();

    // The program got the detail of the verified package, named as a Debian package.
    const fs::path deb = Root() / "data" / "Quillon" / "Update" / "QnUpdate.1.0.0.2.deb";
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
    EXPECT_NE(scratch_->ServiceLog().find("Saved Package: " + deb.string()), std::string::npos);

    // The choice: the install as one elevated dpkg call, or the version declined for good.
    EXPECT_EQ(readAll(Root() / "pkexec.txt"),
              c.installed ? "/usr/bin/dpkg\n-i\n" + deb.string() + "\n" : "");
    const std::string log = NotificationLog();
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
  EXPECT_EQ(kes::test::runProgram({NOTIFICATION_PATH, "00000000-0000-0000-0000-000000000000"}).code,
            1);
  EXPECT_EQ(readAll(Root() / "notification.txt"), "00000000-0000-0000-0000-000000000000\n0\n");
  EXPECT_NE(NotificationLog().find("Notification Detail Not Found"), std::string::npos);
  StopListening();
}

TEST_F(NotificationProgramTest, WithoutAnIdOrAServiceItEndsWithACode) {
  EXPECT_EQ(kes::test::runProgram({NOTIFICATION_PATH}).code, 2);
  // No service: the pipe cannot be reached.
  EXPECT_EQ(kes::test::runProgram({NOTIFICATION_PATH, "some-id"}).code, 1);
  EXPECT_EQ(readAll(Root() / "notification.txt"), "connect failed\n");
}

}  // namespace
}  // namespace quil
