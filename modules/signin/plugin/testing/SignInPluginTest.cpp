// The sign-in plug-in loaded by the real framework host in the probe program, driven through
// its dialog's window with synthesised keys on the offscreen platform, against the simulator
// on loopback. Each test runs the probe once in a scratch home (settings, credential store
// fallback, logs and crash reports all inside it) and reads the "key=value" lines it prints.

#include <QImage>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "DevServerTestSupport.h"
#include "KesCredUtil.h"
#include "KesRegUtil.h"
#include "KesTestSupport.h"
#include "SignInManager.h"
#include "TavPictureCheck.h"

namespace kesm::test {
namespace {

namespace fs = std::filesystem;
using devserver::testing::DevServerFixture;

// Output of one probe run: the process exit code, its raw stdout and stderr, and every "key=value"
// line of stdout. A multimap is used because a key can be printed more than once, such as "status"
// once per transition or "communication.command" once per command.
struct ProbeRun {
  int code = -1;
  std::string out;
  std::string err;
  std::multimap<std::string, std::string> values;

  std::string Get(const std::string& key) const {
    auto found = values.find(key);
    // Gives the first value printed for the key, or "<missing>", so a failed expectation shows
    // that the line never appeared rather than an empty value.
    return found == values.end() ? "<missing>" : found->second;
  }
  // Equal keys in a multimap keep their insertion order, so the values come back in the order the
  // probe printed them; the tests compare "status" sequences such as 0>1, 1>2 against this.
  std::vector<std::string> All(const std::string& key) const {
    std::vector<std::string> all;
    auto [first, last] = values.equal_range(key);
    for (auto it = first; it != last; ++it) {
      all.push_back(it->second);
    }
    return all;
  }
  // True when any of the key's printed values equals |value| exactly, wherever it sits in the
  // sequence.
  bool Has(const std::string& key, const std::string& value) const {
    for (const std::string& v : All(key)) {
      if (v == value) {
        return true;
      }
    }
    return false;
  }
};

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Each test gets a fresh simulator from the base fixture and a scratch home that every child
// process inherits through the environment set here.
class SignInPluginTest : public DevServerFixture {
 protected:
  void SetUp() override {
    DevServerFixture::SetUp();
    static const fs::path base = fs::temp_directory_path();
    // The pid and the test name keep parallel test processes, and tests within one process, from
    // sharing a folder.
    home_ = base / ("signin-plugin-" + std::to_string(::getpid()) + "-" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A folder left by an earlier failed run (TearDown keeps it) is cleared so no old credential,
    // setting or log leaks into this run.
    fs::remove_all(home_);
    fs::create_directories(home_ / "tmp");
    fs::create_directories(home_ / "logs");
    // Redirects every per-user location the probe might write to into the scratch home, so the
    // canary test can search all of it.
    const std::map<std::string, fs::path> folders = {
        {"HOME", home_},
        {"XDG_CONFIG_HOME", home_ / "config"},
        {"XDG_STATE_HOME", home_ / "state"},
        {"XDG_CACHE_HOME", home_ / "cache"},
        {"XDG_DATA_HOME", home_ / "data"},
        {"XDG_RUNTIME_DIR", home_ / "tmp"},
        {"TMPDIR", home_ / "tmp"},
        {"QUILLON_PROBE_LOGS", home_ / "logs"},
    };
    // Overwrite is 1, so values from the outer environment or from a previous test in this process
    // are replaced.
    for (const auto& [name, path] : folders) {
      ::setenv(name.c_str(), path.c_str(), 1);
    }
    // No session bus: the credential store falls back to its file in the scratch home.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home_ / "no-bus").string()).c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("QUILLON_USER_HIVE");
    // Any proxy setting would route the probe's loopback requests elsewhere, so all of them are
    // removed.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy"}) {
      ::unsetenv(name);
    }
    ::setenv("QUILLON_TEST_WEBSERVER",
             ("http://127.0.0.1:" + std::to_string(server_->HttpPort())).c_str(), 1);
    ::setenv("QUILLON_PROBE_PICTURES", (home_ / "pictures").c_str(), 1);
    // The probe only saves into this folder and does not create it, so it has to exist before the
    // run.
    fs::create_directories(home_ / "pictures");
    ::setenv("QUILLON_PROBE_USER", "demo,alice,demo123", 1);
  }

  void TearDown() override {
    std::error_code ignored;
    // On failure the scratch home stays in place so its logs, settings and pictures can be
    // inspected.
    if (!HasFailure()) {
      fs::remove_all(home_, ignored);
    }
  }

  // Runs the probe for |scenario| to its end and parses stdout: each line is split at its first
  // '=', so a value may itself hold '=', and lines without '=' are skipped. For example,
  // "status=0>1" stores key "status" with value "0>1".
  ProbeRun Run(const std::string& scenario) {
    const kes::test::ProgramOutcome outcome = kes::test::runProgram({SIGNIN_PROBE, scenario});
    ProbeRun run;
    run.code = outcome.code;
    run.out = outcome.out;
    run.err = outcome.err;
    size_t at = 0;
    while (at < outcome.out.size()) {
      size_t end = outcome.out.find('\n', at);
      // A last line without a trailing newline is still parsed.
      if (end == std::string::npos) {
        end = outcome.out.size();
      }
      const std::string line = outcome.out.substr(at, end - at);
      const size_t equals = line.find('=');
      if (equals != std::string::npos) {
        run.values.emplace(line.substr(0, equals), line.substr(equals + 1));
      }
      // Steps past the newline; after the last line this reaches size() + 1 and the loop ends.
      at = end + 1;
    }
    return run;
  }

  // The simulator's recorded requests whose path matches exactly, in the order the simulator
  // listed them.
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

  void Remember(const std::string& user, const std::string& blob) {
    // A fatal assertion in a helper only leaves the helper; the calling test goes on, so later
    // expectations report their own failures.
    ASSERT_TRUE(kes::credUtil::writeCred(kSignInCredentialTarget, kes::KesString::FromUtf8(user),
                                         kes::KesBuffer(blob.data(), blob.size())));
  }

  // The probe's picture |name| against the reference of that name; |mask| (logical
  // pixels) is left out on both sides, for content that differs from run to run.
  void CheckPicture(const std::string& name, QRect mask = QRect()) {
    const QString shot = QString::fromStdString((home_ / "pictures" / (name + ".png")).string());
    QImage picture(shot);
    ASSERT_FALSE(picture.isNull()) << name;
    const QString reference = QString(SIGNIN_REFERENCES "/") + name.c_str() + ".png";
    const tav::TavPictureTolerance tolerance{48, 60};
    // Without a mask, or while references are being updated, the whole picture goes through
    // tavCheckPicture, which is given the output folder. Only a masked check is compared by hand
    // below.
    if (mask.isNull() || std::getenv("TAV_UPDATE_REFERENCES") != nullptr) {
      const tav::TavPictureDiff diff =
          tav::tavCheckPicture(picture, reference, tolerance, QString(SIGNIN_PICTURES_OUT));
      EXPECT_TRUE(diff.matches) << name << ": " << diff.message.toStdString();
      return;
    }
    QImage expected(reference);
    ASSERT_FALSE(expected.isNull()) << name;
    // Both images get the same pixel format so that the filled mask pixels and the comparison see
    // identical layouts.
    picture = picture.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    expected = expected.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    for (QImage* image : {&picture, &expected}) {
      // The mask is in logical pixels and is scaled by each image's own ratio. At ratio 2,
      // QRect(194, 144, 60, 22) becomes x 388 to 507 and y 288 to 331. The loops stop at the
      // image's edge.
      const qreal ratio = image->devicePixelRatio();
      const QRect scaled(mask.topLeft() * ratio, mask.size() * ratio);
      for (int y = scaled.top(); y <= scaled.bottom() && y < image->height(); ++y) {
        for (int x = scaled.left(); x <= scaled.right() && x < image->width(); ++x) {
          // Opaque black on both sides makes the masked region equal, whatever it showed.
          image->setPixel(x, y, 0xFF000000u);
        }
      }
    }
    const tav::TavPictureDiff diff = tav::tavComparePictures(picture, expected, tolerance);
    EXPECT_TRUE(diff.matches) << name << ": " << diff.message.toStdString();
  }

  fs::path home_;
};

// Checks both that the process exited with 0 and that it printed "run.exit=0". The probe prints
// the framework's exit code before returning 0, so both together mean the event loop ended
// normally and nothing crashed afterwards.
#define EXPECT_RAN_TO_THE_END(run)                                   \
  do {                                                               \
    EXPECT_EQ((run).code, 0) << (run).out << (run).err;              \
    EXPECT_EQ((run).Get("run.exit"), "0") << (run).out << (run).err; \
  } while (0)

TEST_F(SignInPluginTest, TypingTheFormAndEnterSignsInLaunchesThePanelAndSignsOffAtExit) {
  const ProbeRun run = Run("signin");
  EXPECT_RAN_TO_THE_END(run);
  EXPECT_EQ(run.Get("dialog.shown"), "1");
  EXPECT_TRUE(contains(run.Get("after.enter"), "正在登录 ( alice ) ...")) << run.out;
  EXPECT_TRUE(contains(run.Get("after.enter"), "取消")) << run.out;
  EXPECT_EQ(run.Get("signed.in"), "1") << run.out;
  EXPECT_EQ(run.Get("dialog.after"), "0");
  EXPECT_TRUE(run.Has("communication.command", "100")) << run.out;
  // Signed in, then signed off by the exit: 0>1, 1>2, 2>3, 3>0.
  EXPECT_EQ(run.All("status"), (std::vector<std::string>{"0>1", "1>2", "2>3", "3>0"})) << run.out;
  const auto logins = RequestsTo("/P/Authorize/Login");
  // Exactly one login, so the plug-in neither retried nor signed in twice.
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0]["form"]["account"].asString(), "alice");
  EXPECT_EQ(logins[0]["form"]["password"].asString(), "demo123");
  EXPECT_EQ(RequestsTo("/P/Authorize/LogOff").size(), 1u);
  // Remember was left unchecked: the credential keeps the names and no password.
  kes::KesString user;
  kes::KesBuffer secret;
  ASSERT_TRUE(kes::credUtil::readCred(kSignInCredentialTarget, user, secret));
  // The stored name joins the account and the enterprise as account@enterprise.
  EXPECT_EQ(user.ToUtf8(), "alice@demo");
  EXPECT_EQ(secret.Size(), 0u);
  // Both pictures are the ones the probe saved in this scenario before and after Enter.
  CheckPicture("empty-form");
  CheckPicture("signing-in");
}

TEST_F(SignInPluginTest, EmptyFieldsShowTheirBubbleInOrderAndSendNothing) {
  const ProbeRun run = Run("bubbles");
  EXPECT_RAN_TO_THE_END(run);
  EXPECT_TRUE(contains(run.Get("bubble.1"), "请填写企业帐号")) << run.out;
  EXPECT_TRUE(contains(run.Get("bubble.2"), "请填写个人帐号")) << run.out;
  // The second bubble replaces the first rather than adding to it.
  EXPECT_FALSE(contains(run.Get("bubble.2"), "请填写企业帐号")) << run.out;
  EXPECT_TRUE(contains(run.Get("bubble.3"), "密码不能为空")) << run.out;
  EXPECT_EQ(run.Get("status.end"), "0");
  // No "status" line at all: no sign-in was ever started.
  EXPECT_TRUE(run.All("status").empty()) << run.out;
  EXPECT_TRUE(RequestsTo("/P/Authorize/Login").empty());
  CheckPicture("bubble");
}

TEST_F(SignInPluginTest, AWrongPasswordShowsItsTextAndOkReturnsToTheForm) {
  ::setenv("QUILLON_PROBE_USER", "demo,alice,wrong", 1);
  const ProbeRun run = Run("error");
  EXPECT_RAN_TO_THE_END(run);
  EXPECT_EQ(run.Get("error.shown"), "1") << run.out;
  EXPECT_FALSE(contains(run.Get("error.texts"), "登录|")) << run.out;
  EXPECT_TRUE(contains(run.Get("after.ok"), "登录")) << run.out;
  // After OK the form is back and the error text no longer shows.
  EXPECT_FALSE(contains(run.Get("after.ok"), "个人帐号或密码错误")) << run.out;
  EXPECT_EQ(run.Get("status.end"), "0");
  EXPECT_FALSE(run.Has("communication.command", "100"));
  CheckPicture("error");
}

TEST_F(SignInPluginTest, ACaptchaRequestShowsTheCaptchaFormWhoseCodeSignsIn) {
  // Tells the simulator to require a captcha before the probe starts; 200 is the HTTP status of
  // that control request.
  ASSERT_EQ(Control("captcha", R"({"required":true})"), 200);
  const ProbeRun run = Run("captcha");
  EXPECT_RAN_TO_THE_END(run);
  EXPECT_EQ(run.Get("captcha.shown"), "1") << run.out;
  EXPECT_TRUE(contains(run.Get("captcha.texts"), "看不清，换一张")) << run.out;
  EXPECT_TRUE(contains(run.Get("captcha.pictured"), "看不清，换一张")) << run.out;
  EXPECT_EQ(run.Get("captcha.code"), "1") << run.out;
  EXPECT_TRUE(contains(run.Get("after.submit"), "正在登录 ( alice ) ...")) << run.out;
  EXPECT_EQ(run.Get("signed.in"), "1") << run.out;
  const auto logins = RequestsTo("/P/Authorize/Login");
  // The first login is answered with the captcha request, and the second one carries the typed
  // code.
  ASSERT_EQ(logins.size(), 2u);
  EXPECT_FALSE(logins[1]["form"]["imgCode"].asString().empty());
  const auto images = RequestsTo("/Account/GetCodeImg");
  ASSERT_FALSE(images.empty());
  // The code was read for the session of the last image request, so the login has to come from
  // that same session.
  EXPECT_EQ(logins[1]["session"], images.back()["session"]);
  // The captcha's own picture is new every time.
  CheckPicture("captcha", QRect(194, 144, 60, 22));
}

TEST_F(SignInPluginTest, ARememberedCredentialWithAutoSignInSignsInWithoutInput) {
  // A 10-byte secret: the 9 characters of "Y|demo123" plus a trailing NUL. The tests pair the "Y|"
  // prefix with auto sign-in and "N|" with a form that is only filled.
  Remember("alice@demo", std::string("Y|demo123", 9) + '\0');
  const ProbeRun run = Run("auto");
  EXPECT_RAN_TO_THE_END(run);
  EXPECT_EQ(run.Get("signed.in"), "1") << run.out;
  EXPECT_TRUE(run.Has("communication.command", "100"));
  const auto logins = RequestsTo("/P/Authorize/Login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0]["form"]["password"].asString(), "demo123");
}

TEST_F(SignInPluginTest, TheDialogOpenedOfflineShowsTheTextAndDoesNotSignInByItself) {
  Remember("alice@demo", std::string("Y|demo123", 9) + '\0');
  const ProbeRun run = Run("offline");
  EXPECT_RAN_TO_THE_END(run);
  EXPECT_EQ(run.Get("signed.in"), "1") << run.out;
  EXPECT_TRUE(contains(run.Get("offline.texts"), "Quillon桌面版已掉线，请检查网络连接后重新登录"))
      << run.out;
  // Not the size of a frame of the first dialog's show animation, which the quick sign-in
  // ended in.
  EXPECT_EQ(run.Get("offline.size"), "360x290") << run.out;
  // Still 0 after the probe's 600 ms wait: the offline dialog did not start a sign-in by itself.
  EXPECT_EQ(run.Get("status.later"), "0") << run.out;
  EXPECT_EQ(RequestsTo("/P/Authorize/Login").size(), 1u);
}

TEST_F(SignInPluginTest, AutoSignInTakesTheCachedPortraitAndDoesNotDownloadItAgain) {
  Remember("alice@demo", std::string("Y|demo123", 9) + '\0');
  // The settings key is built from the application and module names the probe passes to
  // InitKesFramework, plus the remembered user.
  const char16_t* key = u"Software\\QuillonTest\\SignInProbeV1\\alice@demo";
  const std::string png = "\x89PNG cached";
  // writeRegValue reports success as 1.
  ASSERT_EQ(kes::regUtil::writeRegValue(kes::KesRegHiveCurrentUser, key, u"Portrait50Buffer",
                                        kes::KesBuffer(png.data(), png.size())),
            1);
  ASSERT_EQ(kes::regUtil::writeRegValue(kes::KesRegHiveCurrentUser, key, u"Portrait50File",
                                        kes::KesString(u"portrait_demo_alice_2.jpg")),
            1);
  const ProbeRun run = Run("auto");
  EXPECT_RAN_TO_THE_END(run);
  EXPECT_EQ(run.Get("signed.in"), "1") << run.out;
  EXPECT_EQ(RequestsTo("/P/Authorize/Login").size(), 1u);
  // With the portrait buffer and file name already cached, the portrait is never requested from
  // the simulator.
  EXPECT_TRUE(RequestsTo("/P/DF/Get/portrait_demo_alice_2.jpg").empty());
}

TEST_F(SignInPluginTest, ARememberedCredentialWithoutAutoSignInFillsTheFormAndWaits) {
  Remember("alice@demo", std::string("N|demo123", 9) + '\0');
  const ProbeRun run = Run("filled");
  EXPECT_RAN_TO_THE_END(run);
  EXPECT_EQ(run.Get("status.end"), "0") << run.out;
  EXPECT_TRUE(contains(run.Get("texts"), "demo")) << run.out;
  EXPECT_TRUE(contains(run.Get("texts"), "alice")) << run.out;
  EXPECT_EQ(run.Get("signed.in"), "1") << run.out;
  // Remember stays checked: the credential keeps the password, without auto sign-in.
  kes::KesString user;
  kes::KesBuffer secret;
  ASSERT_TRUE(kes::credUtil::readCred(kSignInCredentialTarget, user, secret));
  // The secret is unchanged byte for byte, trailing NUL included.
  EXPECT_EQ(std::string(secret.GetCharBuffer(), secret.Size()), std::string("N|demo123", 9) + '\0');
}

TEST_F(SignInPluginTest, SigningOutShowsTheProgressThenTheForm) {
  const ProbeRun run = Run("signout");
  EXPECT_RAN_TO_THE_END(run);
  EXPECT_TRUE(contains(run.Get("signout.progress"), "正在注销...")) << run.out;
  EXPECT_FALSE(contains(run.Get("signout.progress"), "取消")) << run.out;
  EXPECT_EQ(run.Get("signout.form"), "1") << run.out;
  EXPECT_EQ(run.Get("showup.dialog"), "1") << run.out;
  EXPECT_EQ(RequestsTo("/P/Authorize/LogOff").size(), 1u);
  // The same four transitions as a sign-in followed by a sign-off; here the sign-off came from
  // UICommandSignOut with exitApp 0, not from the exit.
  EXPECT_EQ(run.All("status"), (std::vector<std::string>{"0>1", "1>2", "2>3", "3>0"})) << run.out;
}

TEST_F(SignInPluginTest, ShowUpWhileSignedInAsksForTheFloatingPanel) {
  const ProbeRun run = Run("showup");
  EXPECT_RAN_TO_THE_END(run);
  EXPECT_EQ(run.Get("signed.in"), "1") << run.out;
  // Only two commands, in order: 100 after the sign-in and 101 for the show-up.
  EXPECT_EQ(run.All("communication.command"), (std::vector<std::string>{"100", "101"})) << run.out;
}

TEST_F(SignInPluginTest, AutoSignInImpliesRememberAndMinimiseHidesUntilShowUp) {
  const ProbeRun run = Run("toggles");
  EXPECT_RAN_TO_THE_END(run);
  // Each value is Remember followed by auto sign-in, as the probe prints them. "11": checking auto
  // sign-in also checked Remember. "00": unchecking Remember unchecked auto sign-in. "10":
  // checking Remember again left auto sign-in off.
  EXPECT_EQ(run.Get("after.auto"), "11") << run.out;
  EXPECT_EQ(run.Get("after.remember"), "00") << run.out;
  EXPECT_EQ(run.Get("after.remember.again"), "10") << run.out;
  EXPECT_EQ(run.Get("minimised"), "1") << run.out;
  EXPECT_EQ(run.Get("shown.again"), "1") << run.out;
}

TEST_F(SignInPluginTest, TheCloseButtonEndsTheProgram) {
  const ProbeRun run = Run("close");
  EXPECT_RAN_TO_THE_END(run);
  // The probe does not queue an exit in this scenario, so a clean run.exit shows that the dialog's
  // close ended the program.
  EXPECT_EQ(run.Get("close.clicked"), "1") << run.out;
  EXPECT_TRUE(RequestsTo("/P/Authorize/Login").empty());
}

// Every regular file under |folder| whose bytes hold |text| in UTF-8 or UTF-16.
std::vector<std::string> filesHolding(const fs::path& folder, const std::string& text) {
  // The UTF-16 form uses the host's byte order, two bytes per code unit, so "ab" becomes 4 bytes.
  // Each file is read whole and searched for both forms.
  const std::u16string wide = kes::KesString::FromUtf8(text).GetString();
  const std::string utf16(reinterpret_cast<const char*>(wide.data()), wide.size() * 2);
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) {
      continue;
    }
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (contains(bytes, text) || contains(bytes, utf16)) {
      found.push_back(entry.path().string());
    }
  }
  return found;
}

TEST_F(SignInPluginTest, NeitherThePasswordNorTheTicketIsLeftInLogsSettingsOrACrashReport) {
  // Built from the pid and the current time, so this password cannot appear in any file except by
  // passing through this run.
  const std::string password =
      "Canary-" + std::to_string(::getpid()) + "-" + std::to_string(::time(nullptr)) + "-zq";
  // Restarts the simulator with a user holding this password; the address is set again because the
  // new server's port may differ.
  StartServer(R"({"enterprises":[{"account":"demo","users":[{"account":"alice","password":")" +
              password + R"("}]}]})");
  ::setenv("QUILLON_TEST_WEBSERVER",
           ("http://127.0.0.1:" + std::to_string(server_->HttpPort())).c_str(), 1);
  ::setenv("QUILLON_PROBE_USER", ("demo,alice," + password).c_str(), 1);
  ::setenv("QUILLON_PROBE_CRASHES", (home_ / "tmp" / "Quillon").c_str(), 1);
  fs::create_directories(home_ / "tmp" / "Quillon");
  // Under AddressSanitizer the fault must reach the program's own crash reporter.
  const char* asan = std::getenv("ASAN_OPTIONS");
  // Any existing sanitizer options are kept and extended, then restored after the run, so later
  // tests see the original setting.
  const std::string savedAsan = asan != nullptr ? asan : "";
  ::setenv("ASAN_OPTIONS", (savedAsan + ":handle_segv=0:allow_user_segv_handler=1").c_str(), 1);
  const ProbeRun run = Run("canary");
  if (asan != nullptr) {
    ::setenv("ASAN_OPTIONS", savedAsan.c_str(), 1);
  } else {
    ::unsetenv("ASAN_OPTIONS");
  }
  ::unsetenv("QUILLON_PROBE_CRASHES");
  EXPECT_EQ(run.Get("signed.in"), "1") << run.out << run.err;
  const std::string ticket = run.Get("ticket");
  ASSERT_GE(ticket.size(), 8u) << run.out;
  // The probe raises SIGSEGV on purpose, so a zero exit would mean the crash path never ran.
  EXPECT_NE(run.code, 0) << "the probe was to die of its fault";

  // What the run left: logs with the sign-in answer in them, the settings hive with the
  // portrait cache, the credential of the user, and the crash report.
  size_t reports = 0;
  // Exactly one .txt report in the crash folder shows the crash reporter wrote its report there.
  for (const auto& entry : fs::directory_iterator(home_ / "tmp" / "Quillon")) {
    reports += entry.path().extension() == ".txt" ? 1 : 0;
  }
  EXPECT_EQ(reports, 1u);
  bool loggedAnswer = false;
  for (const auto& entry : fs::directory_iterator(home_ / "logs")) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // At least one log holds the login answer, so the logs searched below did see the sign-in
    // response.
    loggedAnswer = loggedAnswer || contains(log, "Login Response, Json: ");
  }
  EXPECT_TRUE(loggedAnswer);
  // Settings under the config folder hold the portrait cache, so they were written after the
  // sign-in.
  EXPECT_FALSE(filesHolding(home_ / "config", "Portrait50").empty());

  // The search does find what is there: the user's name in the credential store.
  EXPECT_FALSE(filesHolding(home_, "alice@demo").empty());
  EXPECT_EQ(filesHolding(home_, password), std::vector<std::string>());
  EXPECT_EQ(filesHolding(home_, ticket), std::vector<std::string>());
}

}  // namespace
}  // namespace kesm::test
