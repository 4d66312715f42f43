// The reminder polling against the development service simulator on free loopback ports:
// the simulator answers only requests with the session cookie and the fields the client must
// send, and steers answers, faults and counts through /_control/. The panel, the sound player
// and the Do Not Disturb state are recording stand-ins; time is the manual clock.

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ConfigurationApi.h"
#include "DevServerTestSupport.h"
#include "KesAsyncHttpWorker.h"
#include "KesLogger.h"
#include "KesTaskManager.h"
#include "KesTaskTestSupport.h"
#include "KesTickSource.h"
#include "SignInApi.h"
#include "UserManager.h"

namespace kesm::test {
namespace {

using devserver::testing::DevServerFixture;
using kes::KesString;
using kes::test::runOn;
using kes::test::settle;
using kes::test::waitUntil;

constexpr int kQuickMs = 300;  // how long "nothing happens" is watched, in real time

// What the panel, the player and the sign-in module saw; written on threads 1 and 3.
struct Journal {
  std::mutex lock;
  std::vector<RemindCounts> shown;
  std::vector<std::string> sounds;
  int raises = 0;
  int offline = 0;
  int destroyed = 0;

  template <class T>
  T Read(T Journal::*field) {
    std::lock_guard<std::mutex> guard(lock);
    return this->*field;
  }
};

class FakePanel : public RemindPanel {
 public:
  explicit FakePanel(Journal* journal) : journal_(journal) {}
  void ShowCounts(const RemindCounts& counts) override {
    std::lock_guard<std::mutex> guard(journal_->lock);
    journal_->shown.push_back(counts);
  }
  void RaiseAfterSound() override {
    std::lock_guard<std::mutex> guard(journal_->lock);
    ++journal_->raises;
  }

 private:
  Journal* journal_;
};

class RecordingPlayer : public RemindSoundPlayer {
 public:
  explicit RecordingPlayer(Journal* journal) : journal_(journal) {}
  void Play(const KesString& path) override {
    std::lock_guard<std::mutex> guard(journal_->lock);
    journal_->sounds.push_back(path.ToUtf8());
  }

 private:
  Journal* journal_;
};

class SwitchedDoNotDisturb : public DoNotDisturb {
 public:
  bool IsOn() override { return on; }
  std::atomic<bool> on{false};
};

class ConfigurationStandIn : public kes::KesPublisherV3 {
 public:
  void OnDispatchEvent(kes::KesEventListenerObjectV3*, kes::KesObject*) override {}
  void OnExecute(kes::KesTask*,
                 const kes::KesCommandObjectV3* command,
                 kes::KesRunnable* result) override {
    if (command->CommandId() == SyncQueryServerSetting::kId) {
      static_cast<kes::KesCommandResultV3<SyncQueryServerSettingResult>*>(result)->data.webServer =
          webServer;
    } else if (command->CommandId() == SyncQueryClientSetting::kId) {
      static_cast<kes::KesCommandResultV3<SyncQueryClientSettingResult>*>(result)
          ->data.versionNumber = 9;
    }
  }
  KesString webServer;
};

class SignInStandIn : public kes::KesPublisherV3 {
 public:
  explicit SignInStandIn(Journal* journal) : journal_(journal) {}
  void OnDispatchEvent(kes::KesEventListenerObjectV3*, kes::KesObject*) override {}
  void OnExecute(kes::KesTask*,
                 const kes::KesCommandObjectV3* command,
                 kes::KesRunnable*) override {
    EXPECT_EQ(kes::KesTaskManager::CurrentThreadKey(), 1);
    if (command->CommandId() == UICommandOffline::kId) {
      std::lock_guard<std::mutex> guard(journal_->lock);
      ++journal_->offline;
    }
  }

 private:
  Journal* journal_;
};

class FakeEnvironment : public RemindEnvironment {
 public:
  explicit FakeEnvironment(Journal* journal) : journal_(journal), signIn_(journal) {}
  kes::KesPublisherV3* FindPublisher(const char16_t* name) override {
    if (KesString(name).Compare(u"KesmConfiguration") == 0) {
      return &configuration;
    }
    return KesString(name).Compare(u"KesmSignIn") == 0 ? &signIn_ : nullptr;
  }
  KesString AbsolutePathFromRelative(const char16_t* relative) override {
    KesString path(u"/opt/quillon/");
    path.Append(relative);
    return path;
  }
  std::shared_ptr<RemindPanel> CurrentPanel() override { return panel; }
  void DestroyPanel(const std::shared_ptr<RemindPanel>& which) override {
    EXPECT_EQ(which, panel);
    panel.reset();
    std::lock_guard<std::mutex> guard(journal_->lock);
    ++journal_->destroyed;
  }

  ConfigurationStandIn configuration;
  std::shared_ptr<RemindPanel> panel;

 private:
  Journal* journal_;
  SignInStandIn signIn_;
};

// Threads 1 and 3, logging into a private folder, the manual clock.
class RemindProcess : public ::testing::Environment {
 public:
  void SetUp() override {
    folder_ =
        std::filesystem::temp_directory_path() / ("remind-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_);
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "no_proxy"}) {
      ::unsetenv(name);
    }
    kes::KesTaskManager::GlobalInitManager();
    kes::startLogging(KesString::FromUtf8(folder_.string()), u"QN");
    kes::tickSource::useManualTicks(1000000);
    pump_ = std::make_unique<kes::test::PumpThread>(1);
    kes::KesTaskManager::StartTaskThread(3, "KesHeavy");
  }
  void TearDown() override {
    kes::KesTaskManager::StopTaskThread(3, kes::kKesInfinite);
    pump_.reset();
    kes::stopLogging();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  static std::string LogText() {
    kes::Logger flush(kes::KesLogLevelInfo);
    flush.message = u"flush";
    flush >> kes::KesFlushLogNow;
    std::string all;
    for (const auto& file : std::filesystem::directory_iterator(folder_)) {
      std::ifstream in(file.path(), std::ios::binary);
      all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return all;
  }

 private:
  static inline std::filesystem::path folder_;
  std::unique_ptr<kes::test::PumpThread> pump_;
};

const auto* const kProcess = ::testing::AddGlobalTestEnvironment(new RemindProcess);

const std::string kShortMessage = "/opt/quillon/Asset/shortmessage.wav";
const std::string kNotification = "/opt/quillon/Asset/notification.wav";
const std::string kRemindPath = "/P/GlobalInfo/GetRemindGlobalInfo";

class UserManagerTest : public DevServerFixture {
 protected:
  void SetUp() override {
    DevServerFixture::SetUp();
    environment_.configuration.webServer =
        KesString::FromUtf8("http://127.0.0.1:" + std::to_string(server_->HttpPort()));
    SignInThroughThePool();
    environment_.panel = std::make_shared<FakePanel>(&journal_);
    manager_ = std::make_shared<UserManager>(&environment_, &player_, &doNotDisturb_);
  }

  void TearDown() override {
    runOn(1, [this] { manager_->Close(); });
    settle(1);
    // A task still between its steps holds the manager; the fakes outlive it here.
    kept_.push_back(std::move(manager_));
  }

  // The session cookie the polling sends comes from a sign-in through the same HTTP pool.
  void SignInThroughThePool() {
    auto done = kes::test::startTask<int>(1, [this](kes::KesTask& task) {
      kes::KesAsyncHttpWorker worker;
      worker.SetFullUrl(KesString::FormatString(u"%s/P/Authorize/Login?_vn=9",
                                                environment_.configuration.webServer.GetString()));
      worker.SetUsePoolCookie(1);
      worker.SetContentType(u"application/x-www-form-urlencoded");
      worker.AppendXFormParam(u"enterprise", u"demo");
      worker.AppendXFormParam(u"account", u"alice");
      worker.AppendXFormParam(u"password", u"demo123");
      worker.AppendXFormParam(u"versionNumber", u"9");
      worker.AppendXFormParam(u"deviceID", u"{DEVICE-1}");
      kes::KesHttpResult result;
      return worker.RequestAsync(task, result) == 1 ? result.GetStatusCode() : 0;
    });
    ASSERT_EQ(done.get(), 200);
  }

  void Start() {
    runOn(1, [this] { manager_->StartPolling(); });
  }

  // Waits for the |n|th answer to reach the panel, then until the task waits again.
  RemindCounts WaitForShown(size_t n) {
    EXPECT_TRUE(waitUntil([&] { return journal_.Read(&Journal::shown).size() >= n; }, 10000))
        << "answer " << n << " never reached the panel";
    // The task ends its run on thread 1 (waiting, or jumping to thread 3 for the Do Not
    // Disturb query), then comes back from thread 3 and waits.
    settle(1);
    settle(3);
    settle(1);
    const auto shown = journal_.Read(&Journal::shown);
    return shown.size() >= n ? shown[n - 1] : RemindCounts();
  }

  // Ends the task's current wait as the push session does; waits until one is there.
  void WakeWhenWaiting() {
    ASSERT_TRUE(waitUntil(
        [] {
          return runOn(1, [] {
                   return kes::KesTaskManager::YieldTask(kRemindWakeChannel, kRemindWakeName);
                 }) == 1;
        },
        10000));
  }

  int RemindRequests() {
    int count = 0;
    const Json::Value received = Received();
    for (const Json::Value& entry : received["requests"]) {
      count += entry["path"].asString() == kRemindPath;
    }
    return count;
  }

  void SetCounts(const std::string& countsJson) {
    ASSERT_EQ(Control("counts", R"({"enterprise":"demo","account":"alice","event":"",)"
                                R"("counts":)" +
                                    countsJson + "}"),
              200);
  }

  void Answer(const std::string& bodyJson, int count = 1) {
    ASSERT_EQ(Control("answer", R"({"path":")" + kRemindPath + R"(","count":)" +
                                    std::to_string(count) + R"(,"body":)" + bodyJson + "}"),
              200);
  }

  Journal journal_;
  RecordingPlayer player_{&journal_};
  SwitchedDoNotDisturb doNotDisturb_;
  FakeEnvironment environment_{&journal_};
  std::shared_ptr<UserManager> manager_;
  static inline std::vector<std::shared_ptr<UserManager>> kept_;
};

// Everything zero but three replies, the reminder types the demo user has included.
const std::string kThreeReplies =
    R"({"newMessages":0,"replyCountToMe":3,"feedCountAtMe":0,"approveCount":0,)"
    R"("remindInfos":{"26":0,"4":0}})";

TEST_F(UserManagerTest, FirstAnswerSoundsOnceAndTheSameAnswerAgainStaysSilent) {
  SetCounts(kThreeReplies);
  Start();
  const RemindCounts first = WaitForShown(1);
  EXPECT_EQ(first, (RemindCounts{{-20004, 0},
                                 {-20003, 0},
                                 {-20002, 0},
                                 {-20001, 0},
                                 {-10005, 0},
                                 {-10004, 0},
                                 {-10003, 0},
                                 {-10002, 3},
                                 {-10001, 0},
                                 {4, 0},
                                 {26, 0}}));
  EXPECT_EQ(journal_.Read(&Journal::sounds), std::vector<std::string>{kNotification});
  EXPECT_EQ(journal_.Read(&Journal::raises), 1);

  // The request carried the session and the fields the service wants.
  const Json::Value received = Received();
  const Json::Value* poll = nullptr;
  for (const Json::Value& entry : received["requests"]) {
    if (entry["path"].asString() == kRemindPath) {
      poll = &entry;
    }
  }
  ASSERT_NE(poll, nullptr);
  EXPECT_EQ((*poll)["note"].asString(), "authorized");
  EXPECT_EQ((*poll)["query"]["feedID"].asString(), "0");
  EXPECT_EQ((*poll)["query"]["_vn"].asString(), "9");

  // 25 s later the same answer: counts again, no sound, no raise.
  kes::tickSource::advanceTicks(kRemindPollIntervalMs - 1000);
  std::this_thread::sleep_for(std::chrono::milliseconds(kQuickMs));
  EXPECT_EQ(RemindRequests(), 1) << "polled before the 25 s were over";
  kes::tickSource::advanceTicks(1001);
  EXPECT_EQ(WaitForShown(2), first);
  EXPECT_EQ(journal_.Read(&Journal::sounds).size(), 1u);
  EXPECT_EQ(journal_.Read(&Journal::raises), 1);

  const std::string log = RemindProcess::LogText();
  EXPECT_NE(log.find("UserManager::TaskOfHttpGetRemindGlobalInfo"), std::string::npos);
  EXPECT_NE(log.find("GetRemindGlobalInfo Response, Json: {"), std::string::npos);
  EXPECT_NE(log.find("ProcessWithRemindGlobalInfo Time: 0"), std::string::npos);
}

// Each step changes the counts, wakes the task as a push notification does, and names the
// sound it must give. Keys present before but grown count; keys new in an answer do not.
TEST_F(UserManagerTest, GrowthChoosesTheSound) {
  struct Step {
    const char* what;
    std::string counts;
    std::string sound;  // "" for none
  };
  const Step steps[] = {
      {"first answer", kThreeReplies, kNotification},
      {"replies fall", R"({"replyCountToMe":1})", ""},
      {"a message and more replies: the message wins", R"({"newMessages":1,"replyCountToMe":2})",
       kShortMessage},
      {"messages grow from 1 to 2", R"({"newMessages":2})", kShortMessage},
      {"type 5 appears: ignored", R"({"remindInfos":{"5":9}})", ""},
      {"type 22 appears: new keys do not sound", R"({"remindInfos":{"22":1}})", ""},
      {"type 22 grows: no badge, but a sound", R"({"remindInfos":{"22":2}})", kNotification},
      {"plans from 0 to 1", R"({"planCount":1})", kNotification},
  };
  size_t shown = 0;
  size_t sounds = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    SetCounts(step.counts);
    if (shown == 0) {
      Start();
    } else {
      WakeWhenWaiting();
    }
    const RemindCounts counts = WaitForShown(++shown);
    EXPECT_EQ(counts.count(5), 0u);
    const auto played = journal_.Read(&Journal::sounds);
    if (step.sound.empty()) {
      EXPECT_EQ(played.size(), sounds);
    } else {
      ASSERT_EQ(played.size(), sounds + 1);
      EXPECT_EQ(played.back(), step.sound);
      ++sounds;
    }
    EXPECT_EQ(journal_.Read(&Journal::raises), static_cast<int>(sounds));
  }
  EXPECT_EQ(manager_->LastCounts().at(22), 2);
  EXPECT_EQ(manager_->LastCounts().at(-20001), 1);
}

// Counts as the service may send them: each "value" is answered verbatim.
TEST_F(UserManagerTest, CountsAsTheServiceMaySendThem) {
  struct Case {
    const char* what;
    std::string value;
    RemindCounts expected;  // beside the nine field keys, which are 0 unless named here
  };
  const Case cases[] = {
      {"nothing at all", R"({})", {}},
      {"a value that is not an object", R"([1,2,3])", {}},
      {"negative counts stay negative",
       R"({"planCount":-2,"workCount":-1})",
       {{-20001, -2}, {-20002, -1}}},
      {"fractions, texts, booleans and huge numbers count 0",
       R"({"replyCountToMe":2.5,"feedCountAtMe":"4","approveCount":true,)"
       R"("workCount":3000000000,"planCount":null})",
       {}},
      {"messages are counted by elements",
       R"({"shortMessage":{"newMessages":[{},1,"x"]},"feedCountFollowedByMe":7})",
       {{-10001, 3}, {-10005, 7}}},
      {"messages that are not an array",
       R"({"shortMessage":{"newMessages":{"a":1}},"empCountOfNotInCircle":6})",
       {{-20004, 6}}},
      {"the last of duplicate types wins",
       R"({"remindInfos":[{"value":26,"value1":1},{"value":26,"value1":4}]})",
       {{26, 4}}},
      {"entries that are not objects are skipped",
       R"({"remindInfos":[7,"x",null,[3,1],{"value":3,"value1":2}]})",
       {{3, 2}}},
      {"unlisted, textual and absent types are ignored; an absent count is 0",
       R"({"remindInfos":[{"value":5,"value1":1},{"value":"4","value1":1},{"value1":8},)"
       R"({"value":9},{"value":10,"value1":1.5}]})",
       {{9, 0}, {10, 0}}},
      {"every listed type",
       R"({"remindInfos":[{"value":3,"value1":1},{"value":4,"value1":2},)"
       R"({"value":9,"value1":3},{"value":10,"value1":4},{"value":14,"value1":5},)"
       R"({"value":15,"value1":6},{"value":22,"value1":7},{"value":23,"value1":8},)"
       R"({"value":26,"value1":9}]})",
       {{3, 1}, {4, 2}, {9, 3}, {10, 4}, {14, 5}, {15, 6}, {22, 7}, {23, 8}, {26, 9}}},
      {"reminders that are not an array", R"({"remindInfos":{"26":1}})", {}},
  };
  Start();
  WaitForShown(1);
  size_t shown = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Answer(R"({"success":true,"isAuthorized":true,"value":)" + c.value + "}");
    WakeWhenWaiting();
    RemindCounts expected = {{-10001, 0}, {-10002, 0}, {-10003, 0}, {-10004, 0}, {-10005, 0},
                             {-20001, 0}, {-20002, 0}, {-20003, 0}, {-20004, 0}};
    for (const auto& [key, count] : c.expected) {
      expected[key] = count;
    }
    EXPECT_EQ(WaitForShown(++shown), expected);
  }
  EXPECT_EQ(journal_.Read(&Journal::offline), 0);
}

// Answers that refuse the user end the polling at the first one and take the user offline.
TEST_F(UserManagerTest, RefusingAnswersGoOfflineAtOnce) {
  const char* const bodies[] = {
      R"({"success":true,"isAuthorized":false,"value":null})",
      R"({"success":true,"isAuthorized":false,"value":{}})",
      R"({"success":false,"isAuthorized":true,"value":{}})",
      R"({"success":1,"isAuthorized":true,"value":{}})",
      R"({"success":true,"isAuthorized":"true","value":{}})",
      R"({"success":true,"isAuthorized":true,"value":null})",
      R"({"success":true,"isAuthorized":true})",
      R"([true])",
  };
  int round = 0;
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    ++round;
    Answer(body);
    environment_.panel = std::make_shared<FakePanel>(&journal_);
    Start();
    ASSERT_TRUE(waitUntil([&] { return journal_.Read(&Journal::destroyed) == round; }, 10000));
    EXPECT_EQ(journal_.Read(&Journal::offline), round);
    EXPECT_TRUE(journal_.Read(&Journal::shown).empty());
  }
  EXPECT_EQ(RemindRequests(), round);
  EXPECT_NE(RemindProcess::LogText().find("GetRemindGlobalInfo Loop Break"), std::string::npos);

  // The simulator's own refusal: the ticket has ended.
  ASSERT_EQ(Control("tickets", R"({"expire":true})"), 200);
  environment_.panel = std::make_shared<FakePanel>(&journal_);
  Start();
  ASSERT_TRUE(waitUntil([&] { return journal_.Read(&Journal::destroyed) == round + 1; }, 10000));
  EXPECT_EQ(journal_.Read(&Journal::offline), round + 1);
}

TEST_F(UserManagerTest, ThreeFailuresInARowGoOfflineAndASuccessStartsTheCountAgain) {
  // Two failures (an error status, JSON nested deeper than the reader takes), then a good
  // answer.
  ASSERT_EQ(Control("fail", R"({"path":")" + kRemindPath + R"(","count":1,"status":503})"), 200);
  Start();
  ASSERT_TRUE(waitUntil([&] { return RemindRequests() == 1; }));
  Answer("\"" + std::string(5000, '[') + std::string(5000, ']') + "\"");
  WakeWhenWaiting();
  ASSERT_TRUE(waitUntil([&] { return RemindRequests() == 2; }));
  WakeWhenWaiting();
  WaitForShown(1);

  // Two more failures (a body that is not JSON, an error status) do not reach three: the
  // count started again.
  Answer(R"("{not json")");
  ASSERT_EQ(Control("fail", R"({"path":")" + kRemindPath + R"(","count":1,"status":502})"), 200);
  WakeWhenWaiting();
  ASSERT_TRUE(waitUntil([&] { return RemindRequests() == 4; }));
  WakeWhenWaiting();
  ASSERT_TRUE(waitUntil([&] { return RemindRequests() == 5; }));
  // The retry waits 5 s on the manual clock. The failed answer may still be on its way to
  // the task when the server has counted the request, so the clock moves on until the wait
  // has begun and ended.
  ASSERT_TRUE(waitUntil(
      [&] {
        kes::tickSource::advanceTicks(kRemindRetryWaitMs + 1);
        return journal_.Read(&Journal::shown).size() >= 2;
      },
      10000));
  WaitForShown(2);
  EXPECT_EQ(journal_.Read(&Journal::offline), 0);

  // The third failure in a row takes the user offline and closes the panel.
  ASSERT_EQ(Control("fail", R"({"path":")" + kRemindPath + R"(","count":3,"status":500})"), 200);
  WakeWhenWaiting();
  for (int request = 7; request <= 9; ++request) {
    ASSERT_TRUE(waitUntil([&] { return RemindRequests() == request; }));
    WakeWhenWaiting();
  }
  ASSERT_TRUE(waitUntil([&] { return journal_.Read(&Journal::destroyed) == 1; }, 10000));
  EXPECT_EQ(journal_.Read(&Journal::offline), 1);
  EXPECT_EQ(RemindRequests(), 9);
}

TEST_F(UserManagerTest, DoNotDisturbSilencesTheSoundAndKeepsThePanelDown) {
  doNotDisturb_.on = true;
  SetCounts(kThreeReplies);
  Start();
  EXPECT_EQ(WaitForShown(1).at(-10002), 3);
  EXPECT_TRUE(journal_.Read(&Journal::sounds).empty());
  EXPECT_EQ(journal_.Read(&Journal::raises), 0);

  // The growth seen in silence is not made up later; the next growth sounds.
  doNotDisturb_.on = false;
  SetCounts(R"({"replyCountToMe":4})");
  UserManager::QueueWakeUp();  // as the push session does, from its own thread
  EXPECT_EQ(WaitForShown(2).at(-10002), 4);
  EXPECT_EQ(journal_.Read(&Journal::sounds), std::vector<std::string>{kNotification});
  EXPECT_EQ(journal_.Read(&Journal::raises), 1);
}

TEST_F(UserManagerTest, PollingEndsWithItsPanel) {
  SetCounts(kThreeReplies);
  Start();
  WaitForShown(1);
  // The panel closes (sign-out), and the sign-in status listener wakes the task.
  runOn(1, [this] { environment_.panel.reset(); });
  WakeWhenWaiting();
  kes::tickSource::advanceTicks(kRemindPollIntervalMs + 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(kQuickMs));
  EXPECT_EQ(RemindRequests(), 1);
  EXPECT_EQ(journal_.Read(&Journal::offline), 0);
  EXPECT_EQ(
      runOn(1, [] { return kes::KesTaskManager::YieldTask(kRemindWakeChannel, kRemindWakeName); }),
      0)
      << "the task still waits";

  // A new panel starts a new task; a restart replaces a running task instead of adding one.
  environment_.panel = std::make_shared<FakePanel>(&journal_);
  Start();
  WaitForShown(2);
  Start();
  WaitForShown(3);
  kes::tickSource::advanceTicks(kRemindPollIntervalMs + 1);
  WaitForShown(4);
  std::this_thread::sleep_for(std::chrono::milliseconds(kQuickMs));
  EXPECT_EQ(RemindRequests(), 4);
}

TEST_F(UserManagerTest, AWakeUpWhileAPollIsUnderWayPollsAgainRightAfterIt) {
  SetCounts(kThreeReplies);
  // The first answer is held back, so the wake-up comes while no task waits.
  server_->World().ArmFault(kRemindPath, devserver::DevFault{0, 300}, 1);
  Start();
  ASSERT_TRUE(waitUntil([&] { return RemindRequests() == 0; }, 1000));
  runOn(1, [] { UserManager::WakeUp(); });
  WaitForShown(1);
  // The clock stands still: only the kept wake-up can bring the second poll.
  EXPECT_TRUE(waitUntil([&] { return journal_.Read(&Journal::shown).size() >= 2; }, 5000));
  EXPECT_EQ(RemindRequests(), 2);
}

}  // namespace
}  // namespace kesm::test
