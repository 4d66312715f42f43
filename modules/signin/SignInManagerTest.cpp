// The sign-in manager against the development service simulator on free loopback ports:
// the simulator refuses requests without the fields the client must send, so these tests
// also prove the requests. The dialog is a recording stand-in; time is the manual clock.

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CommunicationApi.h"
#include "ConfigurationApi.h"
#include "DevServerTestSupport.h"
#include "KesAsyncHttpPool.h"
#include "KesCredUtil.h"
#include "KesLogger.h"
#include "KesTaskManager.h"
#include "KesTaskTestSupport.h"
#include "KesTickSource.h"
#include "PublisherSignIn.h"
#include "SignInManager.h"

namespace kesm::test {
namespace {

using devserver::testing::DevServerFixture;
using kes::KesBuffer;
using kes::KesString;
using kes::test::runOn;
using kes::test::settle;
using kes::test::waitUntil;

// What the dialog and the events showed, in order; written on thread 1, read by the test.
struct Journal {
  // Guards every member below; RecordingListener also takes it for statuses, tickets and
  // portraitEvents, and the test takes it directly when it reads tickets.
  std::mutex lock;
  // Dialog and factory calls as short strings, such as "open:start", "captcha" or "error:"
  // followed by the shown text, in the order thread 1 made them.
  std::vector<std::string> calls;
  // Each status-change event as its (old, new) pair, so a sign-in that succeeds adds two pairs.
  std::vector<std::pair<int, int>> statuses;
  std::vector<UIEventAuthTicketChangeArgs> tickets;
  int portraitEvents = 0;

  void Add(const std::string& call) {
    std::lock_guard<std::mutex> guard(lock);
    calls.push_back(call);
  }
  // Returns a copy so the test can compare it while thread 1 keeps appending under the lock.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> guard(lock);
    return calls;
  }
  // True if any recorded call equals the given string exactly.
  bool Has(const std::string& call) {
    std::lock_guard<std::mutex> guard(lock);
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  }
  std::vector<std::pair<int, int>> Statuses() {
    std::lock_guard<std::mutex> guard(lock);
    return statuses;
  }
};

// Records each dialog call in the journal. ShowCaptchaImage reports false and records nothing
// until ShowCaptchaPanel has run on this view, so an image only appears in the journal after the
// panel.
class FakeView : public SignInView {
 public:
  // The manager comes in as a pointer to the fixture's rawManager_, which is read only when
  // Destroy runs, so views stay correct after Start replaces the manager.
  FakeView(Journal* journal, SignInManager** manager) : journal_(journal), manager_(manager) {}
  void ShowErrorText(const KesString& text) override { journal_->Add("error:" + text.ToUtf8()); }
  void ShowCaptchaPanel() override {
    captchaVisible_ = true;
    journal_->Add("captcha");
  }
  bool ShowCaptchaImage(const KesBuffer& image) override {
    if (!captchaVisible_) {
      return false;
    }
    // to_string of the bool gives "captchaImage:1" for a non-empty image and "captchaImage:0" for
    // an empty one.
    journal_->Add("captchaImage:" + std::to_string(image.Size() > 0));
    return true;
  }
  void ShowSignOutProgress() override { journal_->Add("signOutProgress"); }
  void ShowSignOutComplete() override { journal_->Add("signOutComplete"); }
  // A fixed rectangle whose left and top, 10 and 20, come back as "move:10,20" when the manager
  // moves a dialog it opens later to this position.
  SignInRect ScreenRect() const override { return {10, 20, 410, 320}; }
  void MoveTo(const SignInRect& rect) override {
    journal_->Add("move:" + std::to_string(rect.left) + "," + std::to_string(rect.top));
  }
  void Show() override { journal_->Add("show"); }
  // Records the call, then tells the manager through rawManager_ that this window is gone;
  // rawManager_ must be set before any dialog can be destroyed.
  void Destroy() override {
    journal_->Add("destroy");
    (*manager_)->OnViewGone(this);
  }

 private:
  Journal* journal_;
  SignInManager** manager_;
  bool captchaVisible_ = false;
};

// Keeps every view it creates until the factory itself is destroyed, so the pointer handed to the
// manager stays valid after Destroy. atStart picks the recorded "open:start" or "open:later".
class FakeViewFactory : public SignInViewFactory {
 public:
  FakeViewFactory(Journal* journal, SignInManager** manager)
      : journal_(journal), manager_(manager) {}
  SignInView* CreateSignInView(bool atStart) override {
    journal_->Add(atStart ? "open:start" : "open:later");
    views_.push_back(std::make_unique<FakeView>(journal_, manager_));
    return views_.back().get();
  }

 private:
  Journal* journal_;
  SignInManager** manager_;
  std::vector<std::unique_ptr<FakeView>> views_;
};

// Counts the floating panel's launches.
class CommunicationStandIn : public kes::KesPublisherV3 {
 public:
  // Events are ignored; only command id 100 is counted.
  void OnDispatchEvent(kes::KesEventListenerObjectV3*, kes::KesObject*) override {}
  void OnExecute(kes::KesTask*,
                 const kes::KesCommandObjectV3* command,
                 kes::KesRunnable*) override {
    if (command->CommandId() == 100) {
      ++launches;
    }
  }
  // Atomic because thread 1 increments it while the test thread reads it.
  std::atomic<int> launches{0};
};

// Answers the two settings queries.
class ConfigurationStandIn : public kes::KesPublisherV3 {
 public:
  void OnDispatchEvent(kes::KesEventListenerObjectV3*, kes::KesObject*) override {}
  // Casts the result to the type that matches the command id. The server query returns webServer,
  // and the client query returns version number 9 and "{CONFIGURED-DEVICE}", which the
  // configuration test expects in "_vn" and "deviceID".
  void OnExecute(kes::KesTask*,
                 const kes::KesCommandObjectV3* command,
                 kes::KesRunnable* result) override {
    if (command->CommandId() == SyncQueryServerSetting::kId) {
      static_cast<kes::KesCommandResultV3<SyncQueryServerSettingResult>*>(result)->data.webServer =
          webServer;
    } else if (command->CommandId() == SyncQueryClientSetting::kId) {
      auto& data =
          static_cast<kes::KesCommandResultV3<SyncQueryClientSettingResult>*>(result)->data;
      data.versionNumber = 9;
      data.version = u"1.0.0.9";
      data.shortVersion = u"1.0";
      data.deviceId = u"{CONFIGURED-DEVICE}";
    }
  }
  KesString webServer;
};

// Hands out the configuration publisher only when withConfiguration is set, so by default the
// manager uses the fallback settings from Start. Registry writes go into one map keyed
// "subKey\name".
class FakeEnvironment : public SignInEnvironment {
 public:
  kes::KesPublisherV3* FindPublisher(const char16_t* name) override {
    if (withConfiguration && KesString(name).Compare(u"KesmConfiguration") == 0) {
      return &configuration;
    }
    return KesString(name).Compare(u"KesmCommunication") == 0 ? &communication : nullptr;
  }
  // Stores the text under "subKey\name" and reports 1 for every write.
  int WriteRegValue(const KesString& subKey,
                    const char16_t* name,
                    const KesString& value) override {
    std::lock_guard<std::mutex> guard(lock);
    registry[subKey.ToUtf8() + "\\" + KesString(name).ToUtf8()] = value.ToUtf8();
    return 1;
  }
  int WriteRegValue(const KesString& subKey,
                    const char16_t* name,
                    const KesBuffer& value) override {
    std::lock_guard<std::mutex> guard(lock);
    // Stores the buffer's raw bytes, so the portrait image can be compared byte for byte with
    // QueryMyPortrait.
    registry[subKey.ToUtf8() + "\\" + KesString(name).ToUtf8()] =
        std::string(value.GetCharBuffer(), value.Size());
    return 1;
  }
  // Version 3 is the one the login form's "versionNumber" must carry, apart from the "_vn" query
  // value that comes from the settings.
  uint16_t ExeVersionNumber() override { return 3; }
  // Counts exit requests instead of ending the process, so the tests can check whether a sign-out
  // asked to exit.
  void QueueAppExit() override { ++exits; }

  std::string Reg(const std::string& name) {
    std::lock_guard<std::mutex> guard(lock);
    auto found = registry.find(name);
    return found == registry.end() ? std::string("<none>") : found->second;
  }

  CommunicationStandIn communication;
  ConfigurationStandIn configuration;
  // Off by default; the configuration test turns it on before it rebuilds the manager.
  bool withConfiguration = false;
  std::mutex lock;
  std::map<std::string, std::string> registry;
  std::atomic<int> exits{0};
};

// One listener template for the three events; if constexpr picks the branch at compile time, and
// the last branch handles the portrait reload, checking that size1 is 50.
template <class TArgs>
class RecordingListener : public kes::KesEventListenerV3<TArgs> {
 public:
  RecordingListener(std::shared_ptr<Journal> journal, uint32_t id, const char16_t* name)
      : journal_(std::move(journal)) {
    this->SetEvent(id, name, 1);
  }
  void OnEvent(kes::KesArgumentV3<TArgs>* args) override {
    // The journal lock is taken because events arrive on thread 1 while the test reads.
    std::lock_guard<std::mutex> guard(journal_->lock);
    if constexpr (std::is_same_v<TArgs, UIEventSignInStatusChangeArgs>) {
      journal_->statuses.emplace_back(args->data.oldStatus, args->data.newStatus);
    } else if constexpr (std::is_same_v<TArgs, UIEventAuthTicketChangeArgs>) {
      journal_->tickets.push_back(args->data);
    } else {
      EXPECT_EQ(args->data.size1, 50);
      ++journal_->portraitEvents;
    }
  }

 private:
  std::shared_ptr<Journal> journal_;
};

// Thread 1, the manual clock, and a credential store in a private folder (no session bus).
class SignInProcess : public ::testing::Environment {
 public:
  // Runs once for the whole binary. It uses a folder per process id, points the config home (and
  // so the credential store) into it, points the session bus at a socket that does not exist, and
  // clears DISPLAY and the proxy variables so loopback requests go straight to the simulator.
  // Thread 1 is started last, after the task manager, logging and the manual clock are ready.
  void SetUp() override {
    folder_ =
        std::filesystem::temp_directory_path() / ("signin-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_ / "logs");
    ::setenv("XDG_CONFIG_HOME", (folder_ / "config").c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (folder_ / "no-bus").string()).c_str(), 1);
    ::unsetenv("DISPLAY");
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "no_proxy"}) {
      ::unsetenv(name);
    }
    kes::KesTaskManager::GlobalInitManager();
    kes::startLogging(kes::KesString::FromUtf8((folder_ / "logs").string()), u"QN");
    // From here on time moves only when advanceTicks is called, which lets the renewal test step
    // through 10-second checks.
    kes::tickSource::useManualTicks(1000000);
    pump_ = std::make_unique<kes::test::PumpThread>(1);
  }
  // Stops thread 1 before logging stops. The error_code overload means a folder that cannot be
  // removed does not throw.
  void TearDown() override {
    pump_.reset();
    kes::stopLogging();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

 private:
  std::filesystem::path folder_;
  std::unique_ptr<kes::test::PumpThread> pump_;
};

// Registering at static initialization is what makes gtest run SignInProcess around every test;
// gtest takes ownership of the object.
const auto* const kProcess = ::testing::AddGlobalTestEnvironment(new SignInProcess);

// Everything the log files hold so far.
std::string logText() {
  kes::Logger flush(kes::KesLogLevelInfo);
  flush.message = u"flush";
  flush >> kes::KesFlushLogNow;
  std::string all;
  const auto folder = std::filesystem::path(std::getenv("XDG_CONFIG_HOME")).parent_path() / "logs";
  for (const auto& file : std::filesystem::directory_iterator(folder)) {
    std::ifstream in(file.path(), std::ios::binary);
    all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return all;
}

std::string secretOf(const std::string& user) {
  KesString name;
  KesBuffer secret;
  if (!kes::credUtil::readCred(kSignInCredentialTarget, name, secret)) {
    return "<none>";
  }
  EXPECT_EQ(name.ToUtf8(), user);
  return std::string(secret.GetCharBuffer(), secret.Size());
}

// DevServerFixture supplies server_, Control, Received and StartServer for the simulator.
class SignInManagerTest : public DevServerFixture {
 protected:
  void SetUp() override {
    DevServerFixture::SetUp();
    Start();
  }

  // Builds a fresh set: it deletes any stored credential, then creates the journal, a publisher
  // with three recording listeners, the factory and the manager. It sets fallback settings with
  // "_vn" 7 aimed at the simulator's port, and finally runs UICommandLaunchSignIn on thread 1,
  // which opens the start dialog and can replace these settings from the configuration module.
  void Start() {
    kes::credUtil::deleteCred(kSignInCredentialTarget);
    journal_ = std::make_shared<Journal>();
    publisher_ = std::make_unique<PublisherSignIn>();
    publisher_->AddEventListenerObj(new RecordingListener<UIEventSignInStatusChangeArgs>(
        journal_, kUIEventSignInStatusChange, u"UIEventSignInStatusChange"));
    publisher_->AddEventListenerObj(new RecordingListener<UIEventAuthTicketChangeArgs>(
        journal_, kUIEventAuthTicketChange, u"UIEventAuthTicketChange"));
    publisher_->AddEventListenerObj(new RecordingListener<UIEventMyPortraitReloadedArgs>(
        journal_, kUIEventMyPortraitReloaded, u"UIEventMyPortraitReloaded"));
    // The factory gets the address of rawManager_ before it is assigned; this works because no
    // view is created until the launch command below.
    factory_ = std::make_unique<FakeViewFactory>(journal_.get(), &rawManager_);
    manager_ = std::make_shared<SignInManager>(publisher_.get(), &environment_, factory_.get());
    rawManager_ = manager_.get();
    // From here the publisher's commands reach this manager.
    publisher_->SetManager(manager_);
    SignInSettings settings;
    settings.serverBaseUrl =
        kes::KesString::FromUtf8("http://127.0.0.1:" + std::to_string(server_->HttpPort()));
    settings.versionNumber = 7;
    settings.deviceId = u"{5C1F0D2E-7A41-4B9B-9E7C-3D2A61F0B001}";
    manager_->SetFallbackSettings(settings);
    // Everything that touches the manager runs on thread 1, where the manager and its tasks live.
    runOn(1, [this] {
      kes::KesCommandResultV3<kes::KesEmptyCommandResultV3> none;
      kes::KesCommandV3<UICommandLaunchSignIn> launch;
      publisher_->ObjExecute(nullptr, &launch, &none);
    });
  }

  // Closes the manager and detaches it from the publisher on thread 1, then lets the queue settle.
  // Tests that rebuild call TearDown and then Start, and gtest calls TearDown again at the end, so
  // each run moves away the publisher that the last Start made.
  void TearDown() override {
    runOn(1, [this] {
      manager_->Close();
      publisher_->SetManager(nullptr);
    });
    settle(1);
    // Tasks that still wait hold the manager; the publisher and the fakes outlive them here.
    leaked_.push_back(std::move(publisher_));
  }

  // runOn returns the lambda's result, so the call waits for thread 1 and the by-reference capture
  // stays valid.
  void SignIn(const char16_t* enterprise,
              const char16_t* account,
              const char16_t* password,
              int remember = 1,
              int autoSignIn = 0,
              std::shared_ptr<PortraitDataMyself> portrait = nullptr) {
    runOn(1, [&] {
      manager_->StartSignIn(enterprise, account, password, remember, autoSignIn, portrait);
    });
  }

  int Status() {
    return runOn(1, [this] { return manager_->Status(); });
  }

  // Polls the status on thread 1 until it matches or the 10000 limit runs out.
  bool WaitForStatus(int status) {
    return waitUntil([&] { return Status() == status; }, 10000);
  }

  // The single call the dialog shows after the sign-in began.
  std::string WaitForAnswer(size_t before) {
    std::string answer;
    waitUntil(
        [&] {
          const auto calls = journal_->Calls();
          if (calls.size() > before) {
            answer = calls[before];
            return true;
          }
          return false;
        },
        10000);
    return answer;
  }

  // Picks the simulator's received requests whose path matches; the entries carry status, query,
  // form and session as the tests read them.
  std::vector<Json::Value> RequestsTo(const std::string& path) {
    std::vector<Json::Value> out;
    const Json::Value received = Received();
    for (const Json::Value& entry : received["requests"]) {
      if (entry["path"].asString() == path) {
        out.push_back(entry);
      }
    }
    return out;
  }

  // Goes through the publisher's UICommandQueryStatus rather than the manager, so the command path
  // is covered too.
  UICommandQueryStatusResult QueryStatus() {
    return runOn(1, [this] {
      auto result = kes::Execute<UICommandQueryStatusResult>(
          publisher_.get(), nullptr, kes::KesCommandV3<UICommandQueryStatus>());
      return result.data;
    });
  }

  std::shared_ptr<Journal> journal_;
  std::unique_ptr<PublisherSignIn> publisher_;
  std::unique_ptr<FakeViewFactory> factory_;
  FakeEnvironment environment_;
  std::shared_ptr<SignInManager> manager_;
  SignInManager* rawManager_ = nullptr;
  // Static and never cleared: each publisher a test tears down stays alive until the process ends,
  // after any task that still waits.
  static inline std::vector<std::unique_ptr<PublisherSignIn>> leaked_;
};

// The names are sent with spaces and capitals and must arrive as "demo" and "alice". The dialog
// opens and is destroyed, and the floating panel is launched once.
TEST_F(SignInManagerTest, SuccessfulSignInOpensTheSessionAndLoadsThePortrait) {
  SignIn(u"  Demo ", u" ALICE", u"demo123", 1, 1);
  ASSERT_TRUE(WaitForStatus(SignInStatusSignedIn));
  EXPECT_EQ(journal_->Calls(), (std::vector<std::string>{"open:start", "destroy"}));
  EXPECT_EQ(environment_.communication.launches.load(), 1);
  ASSERT_TRUE(waitUntil([&] { return journal_->Statuses().size() == 2; }));
  EXPECT_EQ(journal_->Statuses(), (std::vector<std::pair<int, int>>{{0, 1}, {1, 2}}));

  // The request carried the stored (trimmed, lower-case) names and every field.
  const auto logins = RequestsTo("/P/Authorize/Login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0]["status"].asInt(), 200);
  // "_vn" 7 comes from the fallback settings; the form's versionNumber 3 comes from
  // ExeVersionNumber.
  EXPECT_EQ(logins[0]["query"]["_vn"].asString(), "7");
  EXPECT_EQ(logins[0]["form"]["enterprise"].asString(), "demo");
  EXPECT_EQ(logins[0]["form"]["account"].asString(), "alice");
  EXPECT_EQ(logins[0]["form"]["versionNumber"].asString(), "3");
  EXPECT_EQ(logins[0]["form"]["deviceID"].asString(), "{5C1F0D2E-7A41-4B9B-9E7C-3D2A61F0B001}");

  const UICommandQueryStatusResult status = QueryStatus();
  EXPECT_EQ(status.status, SignInStatusSignedIn);
  EXPECT_EQ(status.enterprise.ToUtf8(), "demo");
  EXPECT_EQ(status.account.ToUtf8(), "alice");
  EXPECT_EQ(status.fullName.ToUtf8(), "李爱丽");
  EXPECT_FALSE(status.ticket.IsEmpty());
  EXPECT_FALSE(status.ticketID.IsEmpty());
  EXPECT_FALSE(status.aesKey.IsEmpty());
  EXPECT_FALSE(status.nypIPs.IsEmpty());
  // With remember 1 and auto 1 the secret is "Y|" and the password followed by a NUL.
  EXPECT_EQ(secretOf("alice@demo"), std::string("Y|demo123") + '\0');

  // The portrait: cached, written to the user's registry sub key, announced.
  ASSERT_TRUE(
      waitUntil([&] { return environment_.Reg("alice@demo\\Portrait50File") != "<none>"; }));
  const UICommandQueryMyPortraitResult portrait =
      runOn(1, [this] { return manager_->QueryMyPortrait(); });
  EXPECT_EQ(portrait.size, 50);
  EXPECT_EQ(environment_.Reg("alice@demo\\Portrait50File"), portrait.fileName.ToUtf8());
  EXPECT_EQ(environment_.Reg("alice@demo\\Portrait50Buffer"),
            std::string(portrait.image.GetCharBuffer(), portrait.image.Size()));
  EXPECT_GT(portrait.image.Size(), 100u);
  ASSERT_TRUE(waitUntil([&] { return journal_->portraitEvents == 1; }));
  // Exactly one download of the named portrait file.
  EXPECT_EQ(RequestsTo("/P/DF/Get/" + portrait.fileName.ToUtf8()).size(), 1u);
}

// Because the launch command reads "KesmConfiguration", its values replace the fallback ones set
// in Start: "_vn" becomes 9 and the device id becomes the configured one.
TEST_F(SignInManagerTest, SettingsComeFromTheConfigurationModuleWhenItIsThere) {
  TearDown();
  environment_.withConfiguration = true;
  environment_.configuration.webServer =
      kes::KesString::FromUtf8("http://127.0.0.1:" + std::to_string(server_->HttpPort()));
  Start();
  SignIn(u"demo", u"alice", u"demo123");
  ASSERT_TRUE(WaitForStatus(SignInStatusSignedIn));
  const auto logins = RequestsTo("/P/Authorize/Login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0]["query"]["_vn"].asString(), "9");
  EXPECT_EQ(logins[0]["form"]["deviceID"].asString(), "{CONFIGURED-DEVICE}");
}

// Each case first stores "Y|x" with its NUL (4 bytes) for old@demo, so the result shows what
// replaced it. Remember 1 keeps the password with "Y" or "N" for the auto flag; remember 0 leaves
// bob@demo with an empty secret.
TEST_F(SignInManagerTest, RememberedCredentialFollowsTheFlags) {
  struct Case {
    int remember;
    int autoSignIn;
    std::string secret;
  };
  const Case cases[] = {{1, 1, std::string("Y|demo123") + '\0'},
                        {1, 0, std::string("N|demo123") + '\0'},
                        {0, 1, ""},
                        {0, 0, ""}};
  for (const Case& c : cases) {
    kes::credUtil::writeCred(kSignInCredentialTarget, u"old@demo", KesBuffer("Y|x", 4));
    runOn(1, [this] { manager_->Close(); });
    TearDown();
    Start();
    SignIn(u"demo", u"bob", u"demo123", c.remember, c.autoSignIn);
    ASSERT_TRUE(WaitForStatus(SignInStatusSignedIn));
    EXPECT_EQ(secretOf("bob@demo"), c.secret) << c.remember << c.autoSignIn;
  }
}

// The second sign-in passes a cached portrait whose file name matches the one already downloaded.
// No new request goes out, and QueryMyPortrait then returns the cached bytes "cached".
TEST_F(SignInManagerTest, CachedPortraitWithTheSameNameIsNotDownloadedAgain) {
  SignIn(u"demo", u"alice", u"demo123");
  ASSERT_TRUE(waitUntil([&] { return journal_->portraitEvents == 1; }));
  auto cached = std::make_shared<PortraitDataMyself>();
  const UICommandQueryMyPortraitResult first =
      runOn(1, [this] { return manager_->QueryMyPortrait(); });
  cached->fileName = first.fileName;
  cached->image = KesBuffer("cached", 6);

  // Going offline drops the session, so a new sign-in can start.
  runOn(1, [this] { manager_->GoOffline(); });
  SignIn(u"demo", u"alice", u"demo123", 1, 0, cached);
  ASSERT_TRUE(WaitForStatus(SignInStatusSignedIn));
  settle(1);
  EXPECT_EQ(RequestsTo("/P/DF/Get/" + first.fileName.ToUtf8()).size(), 1u);
  const UICommandQueryMyPortraitResult second =
      runOn(1, [this] { return manager_->QueryMyPortrait(); });
  EXPECT_EQ(std::string(second.image.GetCharBuffer(), second.image.Size()), "cached");
}

// Each row gives a login answer code, then what a plain attempt shows and what a captcha attempt
// shows for the same code. For example, "002" opens the captcha panel and image on a plain attempt
// but shows an error text after StartSignInWithCaptcha. No answer leaves the signing-in status,
// and no row stores a credential.
TEST_F(SignInManagerTest, AnswerCodesInBothColumns) {
  struct Case {
    const char* code;
    const char* plain;
    const char* captcha;
  };
  const Case cases[] = {
      {"000", "error:企业帐号错误！", "error:企业帐号错误！"},
      {"001", "error:该企业服务已终止！", "error:该企业服务已终止！"},
      {"002", "captcha", "error:验证码输入错误，请重试！"},
      {"003", "error:服务器忙，请稍后再试", "error:服务器忙，请稍后再试"},
      {"004", "captcha", "error:个人帐号或密码错误，请重新输入！"},
      {"005", "error:个人帐号或密码错误，请重新输入！",
       "error:登录失败, 已超过企业可登录的最大人数"},
      {"777", "error:个人帐号或密码错误，请重新输入！", "error:个人帐号或密码错误，请重新输入！"},
  };
  for (const Case& c : cases) {
    // count 1 applies the code to the next login answer only.
    ASSERT_EQ(Control("answer-code", std::string(R"({"count":1,"code":")") + c.code + "\"}"), 200);
    size_t before = journal_->Calls().size();
    SignIn(u"demo", u"alice", u"demo123");
    EXPECT_EQ(WaitForAnswer(before), c.plain) << c.code;
    EXPECT_EQ(Status(), SignInStatusSigningIn);
    if (std::string(c.plain) == "captcha") {
      EXPECT_EQ(WaitForAnswer(before + 1), "captchaImage:1");
    }

    ASSERT_EQ(Control("answer-code", std::string(R"({"count":1,"code":")") + c.code + "\"}"), 200);
    before = journal_->Calls().size();
    runOn(1, [this] { manager_->StartSignInWithCaptcha(u"abcd"); });
    EXPECT_EQ(WaitForAnswer(before), c.captcha) << c.code;
  }
  EXPECT_EQ(secretOf("alice@demo"), "<none>");
  const auto captchaLogins = RequestsTo("/P/Authorize/Login");
  ASSERT_FALSE(captchaLogins.empty());
  EXPECT_EQ(captchaLogins.back()["form"]["imgCode"].asString(), "abcd");
}

// The captcha code is looked up for the image request's session and then sent. The second login
// has to carry that same session, so the captcha is checked against the image it was drawn for.
TEST_F(SignInManagerTest, CaptchaIsAnsweredInTheSameCookieSession) {
  ASSERT_EQ(Control("captcha", R"({"required":true})"), 200);
  SignIn(u"demo", u"alice", u"demo123");
  ASSERT_EQ(WaitForAnswer(1), "captcha");
  ASSERT_EQ(WaitForAnswer(2), "captchaImage:1");
  const auto images = RequestsTo("/Account/GetCodeImg");
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0]["query"]["enterprise"].asString(), "demo");
  EXPECT_EQ(images[0]["query"]["account"].asString(), "alice");

  httplib::Client control("127.0.0.1", server_->HttpPort());
  auto code = control.Get("/_control/captcha?session=" + images[0]["session"].asString());
  ASSERT_TRUE(code);
  const std::string text = devserver::testing::parseJson(code->body)["code"].asString();
  ASSERT_FALSE(text.empty()) << code->body;
  // Captcha is switched off before submitting, so only a correct code and a matching session can
  // lead to the signed-in status.
  ASSERT_EQ(Control("captcha", R"({"required":false})"), 200);
  runOn(1, [&] { manager_->StartSignInWithCaptcha(kes::KesString::FromUtf8(text)); });
  ASSERT_TRUE(WaitForStatus(SignInStatusSignedIn));
  const auto logins = RequestsTo("/P/Authorize/Login");
  ASSERT_EQ(logins.size(), 2u);
  EXPECT_EQ(logins[1]["session"], images[0]["session"]);
}

// A refused request, a body nested 5000 levels deep, a body that is not JSON and a body cut off at
// 12 bytes all give the busy text. Falsy success values show the text for their message code, and
// a numeric message gets the same text as the unknown code 777.
TEST_F(SignInManagerTest, AnswerShapesAndTransportFailures) {
  struct Case {
    std::string control;  // action and body
    std::string action;
    const char* shown;  // null: signed in
  };
  // Nesting far beyond the JSON reader's stack limit.
  const std::string deep =
      R"({"path":"/P/Authorize/Login","body":")" + std::string(5000, '[') + R"("})";
  const Case cases[] = {
      {R"({"path":"/P/Authorize/Login","count":1,"status":503})", "fail",
       "error:服务器忙，请稍后再试"},
      {deep, "answer", "error:服务器忙，请稍后再试"},
      {R"({"path":"/P/Authorize/Login","body":"not json"})", "answer",
       "error:服务器忙，请稍后再试"},
      {R"({"path":"/P/Authorize/Login","body":{"success":true,"value":{"name":"x"}},"truncateAt":12})",
       "answer", "error:服务器忙，请稍后再试"},
      {R"({"path":"/P/Authorize/Login","body":{"success":0,"message":"000"}})", "answer",
       "error:企业帐号错误！"},
      {R"({"path":"/P/Authorize/Login","body":{"success":"","message":"001"}})", "answer",
       "error:该企业服务已终止！"},
      {R"({"path":"/P/Authorize/Login","body":{"success":false,"message":5}})", "answer",
       "error:个人帐号或密码错误，请重新输入！"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Control(c.action, c.control), 200) << c.control;
    const size_t before = journal_->Calls().size();
    SignIn(u"demo", u"alice", u"demo123");
    EXPECT_EQ(WaitForAnswer(before), c.shown) << c.control;
    // Clears the simulator's override before the next case.
    Control("reset", "{}");
  }
}

// Success given as 1, "yes" or true all count. A null value signs in without a session, and an
// employeeID given as the string "12" or left out ends up as 0.
TEST_F(SignInManagerTest, LenientSuccessAndOddValuesStillSignIn) {
  struct Case {
    std::string body;
    bool session;
    int employeeID;
  };
  const Case cases[] = {
      {R"({"success":1,"value":null})", false, 0},
      {R"({"success":"yes","value":{"employeeID":"12","name":"n","profileImage":""}})", true, 0},
      {R"({"success":true,"value":{"name":"n"}})", true, 0},
      {R"({"success":true,"value":{"employeeID":42,"ticket":"T","ticketID":"I"}})", true, 42},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Control("answer", R"({"path":"/P/Authorize/Login","body":)" + c.body + "}"), 200);
    runOn(1, [this] { manager_->Close(); });
    TearDown();
    Start();
    SignIn(u"demo", u"alice", u"demo123");
    ASSERT_TRUE(WaitForStatus(SignInStatusSignedIn)) << c.body;
    EXPECT_EQ(environment_.communication.launches.load() > 0, true);
    const auto session = runOn(1, [this] { return manager_->CurrentSession(); });
    EXPECT_EQ(session != nullptr, c.session) << c.body;
    if (session) {
      EXPECT_EQ(session->employeeID, c.employeeID) << c.body;
    }
    settle(1);
    // None of these bodies names a profile image, so no portrait is fetched from the simulator's
    // portrait path.
    EXPECT_EQ(RequestsTo("/P/DF/Get/2.jpg").size(), 0u);
  }
}

// The simulator is restarted with a proxy that needs "user" and "secret". The manager is rebuilt
// after http_proxy is set, so its requests see that variable.
TEST_F(SignInManagerTest, ProxyAskingForCredentialsGivesTheProxyText) {
  StartServer({}, true, "user", "secret");
  TearDown();
  ::setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(server_->ProxyPort())).c_str(), 1);
  Start();
  // Loopback addresses never go through the proxy; the proxy refuses before it resolves.
  runOn(1, [this] {
    SignInSettings settings = manager_->Settings();
    settings.serverBaseUrl = u"http://quillon.test";
    manager_->SetFallbackSettings(settings);
  });
  SignIn(u"demo", u"alice", u"demo123");
  // http_proxy is removed only after the answer arrives, so later tests go direct again. The
  // expected text holds a literal backslash-r backslash-n pair, not a line break.
  const std::string answer = WaitForAnswer(1);
  ::unsetenv("http_proxy");
  EXPECT_EQ(answer,
            "error:您计算机中设置的代理服务器需要用户名和密码，桌面版尚不支持此类代理。\\r\\n（"
            "详询免费客服：400-100-2000）");
}

TEST_F(SignInManagerTest, UnreachableServerGivesTheBusyText) {
  // Port 1 on loopback is not the simulator's, so the connection fails and the busy text is shown.
  runOn(1, [this] {
    SignInSettings settings = manager_->Settings();
    settings.serverBaseUrl = u"http://127.0.0.1:1";
    manager_->SetFallbackSettings(settings);
  });
  SignIn(u"demo", u"alice", u"demo123");
  EXPECT_EQ(WaitForAnswer(1), "error:服务器忙，请稍后再试");
}

// The first login stalls for 500 ms. The test cancels while no request is logged yet and the
// status is still signing in, then waits for the stalled request to finish and checks that nothing
// else reached the dialog or the credential store.
TEST_F(SignInManagerTest, AnswersAfterCancelOrANewerAttemptAreDropped) {
  // Cancelled: the late answer neither writes the credential nor shows anything.
  ASSERT_EQ(Control("fail", R"({"path":"/P/Authorize/Login","count":1,"stallMs":500})"), 200);
  SignIn(u"demo", u"alice", u"demo123");
  ASSERT_TRUE(
      waitUntil([&] { return RequestsTo("/P/Authorize/Login").size() == 0 && Status() == 1; }));
  runOn(1, [this] { manager_->CancelSignIn(); });
  ASSERT_TRUE(waitUntil([&] { return RequestsTo("/P/Authorize/Login").size() == 1; }, 10000));
  settle(1);
  EXPECT_EQ(journal_->Calls(), (std::vector<std::string>{"open:start"}));
  EXPECT_EQ(Status(), SignInStatusSignedOut);
  EXPECT_EQ(secretOf("alice@demo"), "<none>");

  // Superseded: a stalled "003" answer arriving after a newer successful attempt is dropped.
  ASSERT_EQ(Control("fail", R"({"path":"/P/Authorize/Login","count":1,"stallMs":800})"), 200);
  // Only this attempt stalls (count 1, 800 ms); the next attempt succeeds first, and the stalled
  // answer arrives late and is ignored, for three login requests in total.
  SignIn(u"demo", u"alice", u"wrong");
  SignIn(u"demo", u"alice", u"demo123");
  ASSERT_TRUE(WaitForStatus(SignInStatusSignedIn));
  ASSERT_TRUE(waitUntil([&] { return RequestsTo("/P/Authorize/Login").size() == 3; }, 10000));
  settle(1);
  EXPECT_EQ(journal_->Calls(), (std::vector<std::string>{"open:start", "destroy"}));
}

// With a 60-second lifetime the first renewal is due at two thirds, 40 s. pass(w) waits until the
// loop has begun wait w and then moves the clock 10001 ms; check(w, n) also waits for n counted
// checks.
TEST_F(SignInManagerTest, TicketRenewsFromTwoThirdsOfItsLifetimeAndGoesOfflineAfterThreeFailures) {
  // Tickets with characters that must be escaped in an address.
  ASSERT_EQ(Control("tickets", R"({"lifetime":60,"specialCharacters":true})"), 200);
  SignIn(u"demo", u"alice", u"demo123");
  ASSERT_TRUE(WaitForStatus(SignInStatusSignedIn));
  const UICommandQueryStatusResult first = QueryStatus();
  settle(1);

  // A wait ends once its deadline has passed, hence the extra millisecond per step. The clock
  // moves only once the loop has begun wait w: after a renewal it may still be handling the
  // answer, and a wait begun after the move would start from the moved clock. One wait
  // sleeps through the checks before the due time; they are counted when it ends.
  auto waits = [&] { return runOn(1, [this] { return manager_->RenewalWaits(); }); };
  auto checks = [&] { return runOn(1, [this] { return manager_->RenewalChecks(); }); };
  auto pass = [&](uint32_t w) {
    if (!waitUntil([&] { return waits() >= w; })) {
      return false;
    }
    kes::tickSource::advanceTicks(kRenewalCheckMs + 1);
    return true;
  };
  auto check = [&](uint32_t w, uint32_t n) {
    return pass(w) && waitUntil([&] { return checks() >= n; });
  };
  // Due 40 s after sign-in: nothing is sent at 10, 20 and 30 s, and the loop does not wake.
  for (int i = 0; i < 3; ++i) {
    // Three passes bring the clock to 30 s; the loop stays in wait 1, counts no checks and sends
    // nothing.
    ASSERT_TRUE(pass(1));
  }
  settle(1);
  EXPECT_EQ(checks(), 0u);
  EXPECT_EQ(waits(), 1u);
  EXPECT_EQ(RequestsTo("/P/Authorize/GetNewTicket").size(), 0u);
  // The fourth step reaches 40 s: wait 1 ends and counts checks 1 to 4 at once, and the renewal
  // carries the old ticket and ticket id as query values.
  ASSERT_TRUE(check(1, 4));
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard<std::mutex> guard(journal_->lock);
    return journal_->tickets.size() == 1;
  }));
  const auto renewals = RequestsTo("/P/Authorize/GetNewTicket");
  ASSERT_EQ(renewals.size(), 1u);
  EXPECT_EQ(renewals[0]["status"].asInt(), 200);
  EXPECT_EQ(renewals[0]["query"]["oldticket"].asString(), first.ticket.ToUtf8());
  EXPECT_EQ(renewals[0]["query"]["oldtid"].asString(), first.ticketID.ToUtf8());
  const UICommandQueryStatusResult renewed = QueryStatus();
  EXPECT_NE(renewed.ticket.ToUtf8(), first.ticket.ToUtf8());
  {
    std::lock_guard<std::mutex> guard(journal_->lock);
    EXPECT_EQ(journal_->tickets[0].ticket.ToUtf8(), renewed.ticket.ToUtf8());
    EXPECT_EQ(journal_->tickets[0].ticketID.ToUtf8(), renewed.ticketID.ToUtf8());
    EXPECT_EQ(journal_->tickets[0].aesKey.ToUtf8(), renewed.aesKey.ToUtf8());
  }

  // Refused renewals: the next due check (40 s later) and the two after it, 10 s apart.
  ASSERT_EQ(Control("tickets", R"({"refuseRenewals":3})"), 200);
  // The renewed ticket is due 40 s later, at check 8, so checks 5 to 7 pass inside wait 2 with no
  // request.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(pass(2));
  }
  settle(1);
  EXPECT_EQ(checks(), 4u);
  EXPECT_EQ(RequestsTo("/P/Authorize/GetNewTicket").size(), 1u);
  // Checks 8 and 9 end waits 2 and 3.
  uint32_t n = 8;
  // Checks 8 and 9 each send a refused renewal, giving n - 6 requests (2, then 3), and the user
  // stays signed in.
  for (; n <= 9; ++n) {
    ASSERT_TRUE(check(n - 6, n));
    ASSERT_TRUE(waitUntil([&] { return RequestsTo("/P/Authorize/GetNewTicket").size() == n - 6; }));
    settle(1);
    EXPECT_EQ(Status(), SignInStatusSignedIn);
  }
  // Check 10 is the third refusal in a row: the status goes to signed out and a later dialog opens
  // at the saved rectangle with the offline text. The session object is kept, so the query still
  // returns the last ticket.
  ASSERT_TRUE(check(n - 6, n));
  ASSERT_TRUE(WaitForStatus(SignInStatusSignedOut));
  ASSERT_TRUE(waitUntil([&] { return journal_->Has("show"); }));
  EXPECT_EQ(journal_->Calls(), (std::vector<std::string>{
                                   "open:start", "destroy", "open:later", "move:10,20",
                                   "error:Quillon桌面版已掉线，请检查网络连接后重新登录", "show"}));
  EXPECT_EQ(RequestsTo("/P/Authorize/GetNewTicket").size(), 4u);
  // The session stays for the status query.
  EXPECT_EQ(QueryStatus().ticket.ToUtf8(), renewed.ticket.ToUtf8());
}

// A sign-out without exit opens a later dialog, moves it, shows progress, shows the dialog, and
// marks completion after one LogOff answered 200. No exit is requested.
TEST_F(SignInManagerTest, SignOutShowsProgressThenTheFormOrExits) {
  SignIn(u"demo", u"alice", u"demo123");
  ASSERT_TRUE(WaitForStatus(SignInStatusSignedIn));
  runOn(1, [this] {
    kes::KesCommandResultV3<kes::KesEmptyCommandResultV3> none;
    kes::KesCommandV3<UICommandSignOut> command;
    command.data.exitApp = 0;
    publisher_->ObjExecute(nullptr, &command, &none);
  });
  ASSERT_TRUE(waitUntil([&] { return journal_->Has("signOutComplete"); }, 10000));
  EXPECT_EQ(journal_->Calls(),
            (std::vector<std::string>{"open:start", "destroy", "open:later", "move:10,20",
                                      "signOutProgress", "show", "signOutComplete"}));
  EXPECT_EQ(journal_->Statuses().back(), std::make_pair(3, 0));
  EXPECT_EQ(RequestsTo("/P/Authorize/LogOff").size(), 1u);
  EXPECT_EQ(RequestsTo("/P/Authorize/LogOff")[0]["status"].asInt(), 200);
  EXPECT_EQ(environment_.exits.load(), 0);

  // While the dialog is open a sign-out does nothing.
  runOn(1, [this] { manager_->SignOut(1); });
  settle(1);
  EXPECT_EQ(RequestsTo("/P/Authorize/LogOff").size(), 1u);
  EXPECT_EQ(environment_.exits.load(), 0);
}

// With exit requested, the LogOff is sent, the status ends signed out and the exit is queued once,
// without opening any dialog.
TEST_F(SignInManagerTest, SignOutWithExitSendsTheLogOffFirst) {
  SignIn(u"demo", u"alice", u"demo123");
  ASSERT_TRUE(WaitForStatus(SignInStatusSignedIn));
  runOn(1, [this] { manager_->SignOut(1); });
  ASSERT_TRUE(waitUntil([&] { return environment_.exits.load() == 1; }, 10000));
  EXPECT_EQ(RequestsTo("/P/Authorize/LogOff").size(), 1u);
  EXPECT_EQ(Status(), SignInStatusSignedOut);
  EXPECT_EQ(journal_->Calls(), (std::vector<std::string>{"open:start", "destroy"}));
}

// GoOffline does nothing while signed out with the start dialog open. After sign-in,
// UICommandOffline adds open, move, error and show; the second GoOffline, with that dialog open,
// leaves the six calls unchanged.
TEST_F(SignInManagerTest, OfflineOnlyWhenSignedInWithoutADialog) {
  runOn(1, [this] { manager_->GoOffline(); });
  settle(1);
  EXPECT_EQ(journal_->Calls(), (std::vector<std::string>{"open:start"}));
  SignIn(u"demo", u"alice", u"demo123");
  ASSERT_TRUE(WaitForStatus(SignInStatusSignedIn));
  runOn(1, [this] {
    kes::KesCommandResultV3<kes::KesEmptyCommandResultV3> none;
    kes::KesCommandV3<UICommandOffline> offline;
    publisher_->ObjExecute(nullptr, &offline, &none);
  });
  EXPECT_EQ(Status(), SignInStatusSignedOut);
  EXPECT_TRUE(journal_->Has("error:Quillon桌面版已掉线，请检查网络连接后重新登录"));
  runOn(1, [this] { manager_->GoOffline(); });
  EXPECT_EQ(journal_->Calls().size(), 6u);
}

// One refused attempt, one success and a sign-out with exit. The log must name the functions and
// the HTTP failure and show ticket values as "***(", but must not contain the real ticket, AES key
// or password.
TEST_F(SignInManagerTest, LogLinesNameTheirFunctionsAndHideTicketAndPassword) {
  ASSERT_EQ(Control("fail", R"({"path":"/P/Authorize/Login","count":1,"status":503})"), 200);
  SignIn(u"demo", u"alice", u"demo123");
  ASSERT_EQ(WaitForAnswer(1), "error:服务器忙，请稍后再试");
  SignIn(u"demo", u"alice", u"demo123");
  ASSERT_TRUE(WaitForStatus(SignInStatusSignedIn));
  const UICommandQueryStatusResult status = QueryStatus();
  runOn(1, [this] { manager_->SignOut(1); });
  ASSERT_TRUE(waitUntil([&] { return environment_.exits.load() == 1; }, 10000));

  // The writer takes each sender's entries in its own order: wait for thread 1's last line.
  std::string log;
  // Polls until the sign-out result line appears, since the log writer takes entries from each
  // sender in its own order.
  EXPECT_TRUE(waitUntil(
      [&] {
        log = logText();
        return log.find("Sign Out Result: ") != std::string::npos;
      },
      10000));
  EXPECT_NE(log.find("[ SignInManager::RunSignInAsync @ "), std::string::npos);
  EXPECT_NE(log.find("Login Response Http Error, Succ: 1 Code: 503 Win32Error: 0"),
            std::string::npos);
  EXPECT_NE(log.find("Login Response, Json: {"), std::string::npos);
  EXPECT_NE(log.find("\"ticket\":\"***("), std::string::npos);
  EXPECT_NE(log.find("[ SignInManager::SignOutAsync @ "), std::string::npos);
  EXPECT_NE(log.find("Sign Out Result: 1, StatusCode: 200"), std::string::npos);
  ASSERT_FALSE(status.ticket.IsEmpty());
  EXPECT_EQ(log.find(status.ticket.ToUtf8()), std::string::npos);
  EXPECT_EQ(log.find(status.aesKey.ToUtf8()), std::string::npos);
  EXPECT_EQ(log.find("demo123"), std::string::npos);
}

// The values of "ticket", "aesKey", "value" and "value2" become "***(length)", so "SECRET1" (7
// characters) becomes "***(7)", while "value1" and "value3" stay as they are. Keys come out
// sorted, and failure or non-JSON bodies come back unchanged.
TEST(SignInLogTextTest, TicketsAndKeysAreHiddenInLoggedAnswers) {
  struct Case {
    std::string body;
    std::string logged;
  };
  const Case cases[] = {
      {R"j({"success":true,"value":{"name":"a","ticket":"SECRET1","aesKey":"KEY12345"}})j",
       R"j({"success":true,"value":{"aesKey":"***(8)","name":"a","ticket":"***(7)"}})j"},
      {R"j({"success":true,"value":{"value":"T1","value1":"ID","value2":"K2","value3":600}})j",
       R"j({"success":true,"value":{"value":"***(2)","value1":"ID","value2":"***(2)","value3":600}})j"},
      {R"j({"success":false,"message":"004"})j", R"j({"success":false,"message":"004"})j"},
      {"not json", "not json"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SignInManager::RedactedAnswer(c.body), c.logged);
  }
}

}  // namespace
}  // namespace kesm::test
