// The push session against the development service simulator on free loopback ports. The
// simulator checks the identity, n1 and the ticket proof, so a sign-on it accepts proves
// them. The session runs on thread 2 as in the program, the UI thread 1 is a message-pump
// thread, and every wait of the session is measured on the manual clock.

#ifdef ZIM_SESSION_WITH_SIMULATOR

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "DevServerTestSupport.h"
#include "KesLogger.h"
#include "KesLoopbackListener.h"
#include "KesRegUtil.h"
#include "KesTaskManager.h"
#include "KesTaskTestSupport.h"
#include "KesTickSource.h"
#include "ZimProtocol.h"
#include "ZimUserManager.h"

namespace kesm::test {
namespace {

using devserver::testing::DevServerFixture;
using kes::KesString;
using kes::KesTask;
using kes::KesTaskManager;
using kes::test::runOn;
using kes::test::settle;
using kes::test::waitUntil;

constexpr const char16_t* kRegPath = u"SOFTWARE\\Quillon";

// Threads 1 and 2, the manual clock, the log and a machine hive of the test's own.
class SessionProcess : public ::testing::Environment {
 public:
  void SetUp() override {
    folder_ =
        std::filesystem::temp_directory_path() / ("zim-session-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_ / "logs");
    ::setenv("QUILLON_MACHINE_HIVE", (folder_ / "machine.db").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (folder_ / "config").c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (folder_ / "no-bus").string()).c_str(), 1);
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "no_proxy"}) {
      ::unsetenv(name);
    }
    kes::KesTaskManager::GlobalInitManager();
    kes::startLogging(KesString::FromUtf8((folder_ / "logs").string()), u"QN");
    kes::tickSource::useManualTicks(1000000);
    ui_ = std::make_unique<kes::test::PumpThread>(kZimUiThreadKey);
    KesTaskManager::StartTaskThread(kZimSessionThreadKey, "KesIO");
  }
  void TearDown() override {
    KesTaskManager::StopTaskThread(kZimSessionThreadKey, kes::kKesInfinite);
    ui_.reset();
    kes::stopLogging();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  static std::filesystem::path LogFolder() {
    return std::filesystem::temp_directory_path() /
           ("zim-session-test-" + std::to_string(::getpid())) / "logs";
  }

 private:
  std::filesystem::path folder_;
  std::unique_ptr<kes::test::PumpThread> ui_;
};

const auto* const kProcess = ::testing::AddGlobalTestEnvironment(new SessionProcess);

std::string logText() {
  kes::Logger flush(kes::KesLogLevelInfo);
  flush.message = u"flush";
  flush >> kes::KesFlushLogNow;
  std::string all;
  for (const auto& file : std::filesystem::directory_iterator(SessionProcess::LogFolder())) {
    std::ifstream in(file.path(), std::ios::binary);
    all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return all;
}

// Stands in for "KesmSignIn": counts the offline requests (on thread 1).
class SignInStandIn : public kes::KesPublisherV3 {
 public:
  void OnDispatchEvent(kes::KesEventListenerObjectV3*, kes::KesObject*) override {}
  void OnExecute(kes::KesTask*,
                 const kes::KesCommandObjectV3* command,
                 kes::KesRunnable*) override {
    if (command->CommandId() == UICommandOffline::kId) {
      ++offline;
    }
  }
  std::atomic<int> offline{0};
};

class RecordingHost : public ZimSessionHost {
 public:
  void SetConnected(int value) override {
    EXPECT_EQ(KesTaskManager::CurrentThreadKey(), kZimUiThreadKey);
    std::lock_guard<std::mutex> guard(lock);
    flags.push_back(value);
  }
  kes::KesPublisherV3* FindPublisher(const char16_t* name) override {
    return KesString(name).Compare(u"KesmSignIn") == 0 ? &signIn : nullptr;
  }
  int Connected() {
    std::lock_guard<std::mutex> guard(lock);
    return flags.empty() ? 0 : flags.back();
  }
  std::vector<int> Flags() {
    std::lock_guard<std::mutex> guard(lock);
    return flags;
  }

  SignInStandIn signIn;
  std::mutex lock;
  std::vector<int> flags;
};

// Stands in for the reminder poll: a task on thread 1 that counts its wake-ups.
class PollProbe {
 public:
  PollProbe() {
    auto wakes = wakes_;
    auto stop = stop_;
    KesTaskManager::QueueTaskRunnable(
        kZimUiThreadKey, new kes::KesTaskFunctionalRunnable([wakes, stop](KesTask& task) {
          while (!stop->load()) {
            task.AwaitYield(u"KesmCommunication", u"NextGetRemindGlobalInfo", kes::kKesInfinite);
            if (!stop->load()) {
              ++*wakes;
            }
          }
        }));
    settle(kZimUiThreadKey);
  }
  ~PollProbe() {
    stop_->store(true);
    runOn(kZimUiThreadKey,
          [] { KesTaskManager::YieldTask(u"KesmCommunication", u"NextGetRemindGlobalInfo"); });
  }
  int Wakes() const { return wakes_->load(); }

 private:
  std::shared_ptr<std::atomic<int>> wakes_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
};

class ZimUserManagerTest : public DevServerFixture {
 protected:
  void SetUp() override {
    DevServerFixture::SetUp();
    for (const char16_t* name : {u"NoZim", u"NypHostAndPort"}) {
      kes::regUtil::deleteRegValue(kes::KesRegHiveLocalMachine, kRegPath, name);
    }
    manager_ = ZimUserManager::Create(host_);
    refusalsBefore_ = RefusalsInLog();
    probe_ = std::make_unique<PollProbe>();
    const Json::Value answer = Client().SignIn("demo", "alice", "demo123");
    ASSERT_TRUE(answer["success"].asBool());
    const Json::Value& value = answer["value"];
    status_.status = SignInStatusSignedIn;
    status_.enterprise = u"demo";
    status_.account = u"alice";
    status_.employeeID = value["employeeID"].asInt();
    status_.ticketID = KesString::FromUtf8(value["ticketID"].asString());
    status_.ticket = KesString::FromUtf8(value["ticket"].asString());
    status_.aesKey = KesString::FromUtf8(value["aesKey"].asString());
    status_.nypIPs = KesString::FromUtf8(value["nypIPs"].asString());
    settings_.deviceId = u"{5C1F0D2E-7A41-4B9B-9E7C-3D2A61F0B001}";
  }

  void TearDown() override {
    manager_->QueueSignOffZim();
    // Every loop ends at once or after a retry wait; none may outlive its test.
    const auto loops = [this] {
      return runOn(kZimSessionThreadKey, [this] { return manager_->RunningLoopsForTesting(); });
    };
    for (int i = 0; i < 40 && loops() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      kes::tickSource::advanceTicks(kZimRefusedWaitMs + 1);
    }
    EXPECT_EQ(loops(), 0);
    settle(kZimUiThreadKey);
    EXPECT_TRUE(runOn(kZimSessionThreadKey, [this] {
      return !manager_->HasCurrentSessionForTesting() && !manager_->HasCurrentClientForTesting();
    }));
    probe_.reset();
    ::unsetenv("http_proxy");
  }

  void Run() { manager_->QueueRunZimLoop(status_, settings_); }

  // Push journal entries the client sent ("in") or received ("out") of |type|.
  int Count(const char* direction, int type, const std::string& note = {}) {
    int count = 0;
    const Json::Value journal = Received();
    for (const Json::Value& entry : journal["push"]) {
      if (entry["direction"].asString() == direction && entry["type"].asInt() == type &&
          (note.empty() || entry["note"].asString() == note)) {
        ++count;
      }
    }
    return count;
  }

  int SignOns() { return Count("out", kes::kZimTypeAccepted, "signed on alice@demo"); }

  bool WaitForSignOns(int count) {
    const bool ok = waitUntil([&] { return SignOns() >= count && host_->Connected() == 1; }, 10000);
    if (!ok) {
      const std::string log = logText();
      ADD_FAILURE() << "sign-ons " << SignOns() << ", connected " << host_->Connected() << "\n"
                    << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
    }
    return ok;
  }

  // How often |line| occurs in the whole process's log.
  static int LogCount(const std::string& line) {
    const std::string log = logText();
    int found = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
      ++found;
    }
    return found;
  }
  static int RefusalsInLog() { return LogCount(kRefusalLine); }

  // Waits until the session has received its |count|-th refusal in this test: the session
  // logs the response before it starts its wait, in the same run of its task.
  bool WaitForRefusals(int count) {
    return waitUntil([&] { return RefusalsInLog() >= refusalsBefore_ + count; }, 10000);
  }
  static constexpr const char* kRefusalLine = "[ Receive ] ZimResponse 0x81";

  // Advances the manual clock by |ms| once the session thread has nothing else to do. A wait
  // of n ms ends once more than n ms have passed.
  void Advance(uint32_t ms) {
    settle(kZimSessionThreadKey);
    kes::tickSource::advanceTicks(ms);
    settle(kZimSessionThreadKey);
  }

  void SetMachineValue(const char16_t* name, const KesString& value) {
    ASSERT_TRUE(kes::regUtil::writeRegValue(kes::KesRegHiveLocalMachine, kRegPath, name, value));
  }

  std::shared_ptr<RecordingHost> host_ = std::make_shared<RecordingHost>();
  int refusalsBefore_ = 0;
  std::shared_ptr<ZimUserManager> manager_;
  std::unique_ptr<PollProbe> probe_;
  UICommandQueryStatusResult status_;
  SyncQueryClientSettingResult settings_;
};

TEST_F(ZimUserManagerTest, SignsOnWithTheProofAndAnswersTheServer) {
  Run();
  ASSERT_TRUE(WaitForSignOns(1));
  EXPECT_EQ(host_->Flags(), std::vector<int>{1});

  // A count change reaches the reminder poll through a "ChangeRemind" notification.
  ASSERT_EQ(Control("counts", R"({"enterprise":"demo","account":"alice",)"
                              R"("counts":{"replyCountToMe":5}})"),
            200);
  EXPECT_TRUE(waitUntil([&] { return probe_->Wakes() == 1; }));
  EXPECT_TRUE(waitUntil([&] { return Count("in", kes::kZimTypeAccepted) == 1; }));
  // Another event name is answered but wakes nothing; another request type gets 0x85.
  ASSERT_EQ(Control("push", R"({"enterprise":"demo","account":"alice","event":"Other","type":3})"),
            200);
  ASSERT_EQ(Control("push", R"({"enterprise":"demo","account":"alice","event":"","type":7})"), 200);
  EXPECT_TRUE(waitUntil([&] { return Count("in", kes::kZimTypeUnsupported) == 1; }));
  EXPECT_EQ(Count("in", kes::kZimTypeAccepted), 2);
  EXPECT_EQ(probe_->Wakes(), 1);

  // Keep-alive every 40 s.
  Advance(kZimKeepAliveIntervalMs - 100);
  EXPECT_EQ(Count("in", kes::kZimTypeKeepAlive), 0);
  Advance(101);
  EXPECT_TRUE(waitUntil([&] { return Count("in", kes::kZimTypeKeepAlive) == 1; }));

  EXPECT_TRUE(waitUntil([] { return LogCount("[ ZimUserManager::HashTicket @ ") > 0; }));
  const std::string log = logText();
  EXPECT_NE(log.find(" TicketValue: ***\r\n"), std::string::npos);
  EXPECT_EQ(log.find(status_.ticket.ToUtf8()), std::string::npos);
  EXPECT_EQ(host_->signIn.offline.load(), 0);
}

TEST_F(ZimUserManagerTest, ServerDropReconnectsAtOnce) {
  const std::string closed = "Passive Loop Receive Conn Closed";
  const int closedBefore = LogCount(closed);
  Run();
  ASSERT_TRUE(WaitForSignOns(1));
  ASSERT_EQ(Control("push/drop", "{}"), 200);
  // No clock advance: the reconnect does not wait.
  ASSERT_TRUE(WaitForSignOns(2));
  EXPECT_TRUE(waitUntil([&] { return host_->Flags() == std::vector<int>{1, 0, 1}; }));
  EXPECT_TRUE(waitUntil([&] { return LogCount(closed) == closedBefore + 1; }));
  EXPECT_EQ(host_->signIn.offline.load(), 0);
}

TEST_F(ZimUserManagerTest, SimulatedResumeReconnectsAtOnceAndPollsOnce) {
  Run();
  ASSERT_TRUE(WaitForSignOns(1));
  const int wakesBefore = probe_->Wakes();
  manager_->QueueSystemWake(ZimWakeReason::kResume);
  ASSERT_TRUE(WaitForSignOns(2));
  settle(kZimSessionThreadKey);
  settle(kZimUiThreadKey);
  EXPECT_EQ(probe_->Wakes(), wakesBefore + 1);
  EXPECT_EQ(SignOns(), 2);
  EXPECT_EQ(host_->signIn.offline.load(), 0);
}

TEST_F(ZimUserManagerTest, WakeEndsTheWaitBeforeTheNextAttempt) {
  ASSERT_EQ(Control("push/refuse-signon", R"({"count":1,"step":2})"), 200);
  Run();
  ASSERT_TRUE(WaitForRefusals(1));
  settle(kZimSessionThreadKey);
  manager_->QueueSystemWake(ZimWakeReason::kNetworkReturn);
  EXPECT_TRUE(WaitForSignOns(1));
}

TEST_F(ZimUserManagerTest, WakeWhileConnectingRetriesWithoutWaiting) {
  // A proxy that takes the connection and never answers the tunnel request holds the
  // connect on the client's send thread.
  kes::test::LoopbackListener mute;
  ASSERT_TRUE(mute.IsListening());
  ::setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(mute.Port())).c_str(), 1);
  const std::string connected = "Connect Proxy Success";
  const int before = LogCount(connected);
  Run();
  ASSERT_TRUE(waitUntil([&] { return LogCount(connected) == before + 1; }));
  settle(kZimSessionThreadKey);
  manager_->QueueSystemWake(ZimWakeReason::kNetworkReturn);
  // The cut attempt does not cost the next one its wait: no clock advance is needed.
  EXPECT_TRUE(waitUntil([&] { return LogCount(connected) == before + 2; }));
}

TEST_F(ZimUserManagerTest, RefusedStepTwoCostsThreeSecondsPerAttempt) {
  // Two entries: both attempts at the first are refused, the second entry signs on.
  const std::string point = status_.nypIPs.ToUtf8();
  SetMachineValue(u"NypHostAndPort", KesString::FromUtf8(point + "|" + point));
  ASSERT_EQ(Control("push/refuse-signon", R"({"count":2,"step":2})"), 200);
  Run();
  for (int refused = 1; refused <= 2; ++refused) {
    ASSERT_TRUE(WaitForRefusals(refused));
    EXPECT_EQ(Count("out", 0x81, "refused by control"), refused);
    Advance(kZimRefusedWaitMs - 100);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(Count("in", kes::kZimTypeSignOnFirst), refused);
    Advance(101);
    EXPECT_TRUE(waitUntil([&] { return Count("in", kes::kZimTypeSignOnFirst) == refused + 1; }));
  }
  EXPECT_TRUE(WaitForSignOns(1));
  EXPECT_EQ(host_->signIn.offline.load(), 0);
}

TEST_F(ZimUserManagerTest, RenewedTicketIsUsedFromTheNextAttempt) {
  const KesString renewed = status_.ticket;
  status_.ticket = u"stale";
  Run();
  ASSERT_TRUE(WaitForRefusals(1));
  EXPECT_EQ(Count("out", 0x81), 1);
  manager_->QueuePendingTicket({status_.ticketID, renewed, status_.aesKey});
  Advance(kZimRefusedWaitMs + 1);
  EXPECT_TRUE(WaitForSignOns(1));
}

TEST_F(ZimUserManagerTest, NoZimLeavesTheUserSignedInWithoutAConnection) {
  ASSERT_TRUE(kes::regUtil::writeRegValue(kes::KesRegHiveLocalMachine, kRegPath, u"NoZim", 1u));
  Run();
  settle(kZimSessionThreadKey);
  settle(kZimUiThreadKey);
  EXPECT_FALSE(
      runOn(kZimSessionThreadKey, [this] { return manager_->HasCurrentSessionForTesting(); }));
  EXPECT_EQ(Received()["push"].size(), 0u);
  EXPECT_EQ(host_->signIn.offline.load(), 0);
  EXPECT_TRUE(host_->Flags().empty());
}

TEST_F(ZimUserManagerTest, ExhaustedListGoesOffline) {
  struct Case {
    const char* list;
    // Whether the walk waits before attempts (on the manual clock).
    bool waits;
  };
  const Case cases[] = {
      {"127.0.0.1:port", false},  // not a decimal port: the only entry is skipped at once
      {"bad", false},
      {"127.0.0.1:1", true},  // nothing listens: two attempts, 1 s after each
      {"127.0.0.1:1|127.0.0.1:99999", true},
  };
  int expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    SetMachineValue(u"NypHostAndPort", KesString::FromUtf8(c.list));
    Run();
    if (c.waits) {
      settle(kZimSessionThreadKey);
      EXPECT_EQ(host_->signIn.offline.load(), expected);
      for (int i = 0; i < 50 && host_->signIn.offline.load() == expected; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        Advance(kZimRetryWaitMs + 1);
      }
    }
    ++expected;
    EXPECT_TRUE(waitUntil([&] { return host_->signIn.offline.load() == expected; }));
    EXPECT_FALSE(
        runOn(kZimSessionThreadKey, [this] { return manager_->HasCurrentSessionForTesting(); }));
  }
  EXPECT_EQ(Received()["push"].size(), 0u);
}

TEST_F(ZimUserManagerTest, SignOffSendsTheSignOffAndCloses) {
  Run();
  ASSERT_TRUE(WaitForSignOns(1));
  manager_->QueueSignOffZim();
  EXPECT_TRUE(waitUntil([&] { return Count("in", kes::kZimTypeSignOff) == 1; }));
  EXPECT_TRUE(waitUntil([&] { return host_->Connected() == 0; }));
  // The loop passes over its remaining entries and asks to go offline, which the sign-in
  // module ignores once the user has left the signed-in state.
  EXPECT_TRUE(waitUntil([&] { return host_->signIn.offline.load() == 1; }));
  EXPECT_EQ(SignOns(), 1);
}

TEST_F(ZimUserManagerTest, ReplacedLoopDoesNotTakeTheNewSessionOffline) {
  Json::Value answer;
  ASSERT_EQ(Control("push/listeners", R"({"modes":["silent"]})", &answer), 200);
  const std::string silent = answer["addresses"][0].asString();
  ASSERT_FALSE(silent.empty());
  SetMachineValue(u"NypHostAndPort", KesString::FromUtf8(silent));
  Run();
  // The first loop waits for the silent access point's answer to step 1.
  settle(kZimSessionThreadKey);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(
      kes::regUtil::deleteRegValue(kes::KesRegHiveLocalMachine, kRegPath, u"NypHostAndPort"));
  Run();
  ASSERT_TRUE(WaitForSignOns(1));
  // The first loop's request times out; it finds itself replaced and ends quietly.
  Advance(kes::kZimRequestTimeoutMs + 1);
  Advance(kZimRetryWaitMs + 1);
  Advance(kZimRetryWaitMs + 1);
  settle(kZimUiThreadKey);
  EXPECT_EQ(host_->signIn.offline.load(), 0);
  EXPECT_TRUE(
      runOn(kZimSessionThreadKey, [this] { return manager_->HasCurrentClientForTesting(); }));
  EXPECT_EQ(host_->Connected(), 1);
}

class ZimUserManagerProxyTest : public ZimUserManagerTest {
 protected:
  void SetUp() override {
    ZimUserManagerTest::SetUp();
    StartServer({}, true, "user", "secret");
    const Json::Value answer = Client().SignIn("demo", "alice", "demo123");
    status_.ticketID = KesString::FromUtf8(answer["value"]["ticketID"].asString());
    status_.ticket = KesString::FromUtf8(answer["value"]["ticket"].asString());
    status_.nypIPs = KesString::FromUtf8(answer["value"]["nypIPs"].asString());
    const std::string proxy =
        "http://user:secret@127.0.0.1:" + std::to_string(server_->ProxyPort());
    ::setenv("http_proxy", proxy.c_str(), 1);
  }
};

TEST_F(ZimUserManagerProxyTest, SignsOnThroughTheSystemProxy) {
  Run();
  ASSERT_TRUE(WaitForSignOns(1));
  bool tunnelled = false;
  const Json::Value journal = Received();
  for (const Json::Value& entry : journal["proxy"]) {
    tunnelled = tunnelled || entry.toStyledString().find("CONNECT") != std::string::npos;
  }
  EXPECT_TRUE(tunnelled);
}

}  // namespace
}  // namespace kesm::test

#endif  // ZIM_SESSION_WITH_SIMULATOR
