#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "KesCredUtil.h"
#include "KesCredentialStore.h"
#include "KesLogger.h"
#include "KesRegUtil.h"
#include "KesTestSupport.h"

extern char** environ;

namespace kes {
namespace {

using namespace credUtil;

constexpr char16_t kTarget[] = u"Quillon桌面版";
// A password that must never show up outside the credential store.
constexpr char kCanary[] = "canary-7Qx!p9#Zk2";

KesBuffer secretOf(const std::string& bytes) {
  return KesBuffer(bytes.data(), static_cast<unsigned>(bytes.size()));
}

std::string bytesOf(const KesBuffer& buffer) {
  return buffer.Size() == 0 ? std::string() : std::string(buffer.GetCharBuffer(), buffer.Size());
}

// The remembered-credential blob of the sign-in: flag, "|", password, NUL.
std::string rememberBlob(const char* password) {
  return std::string("Y|") + password + std::string(1, '\0');
}

// Runs the credential calls with no Secret Service reachable: the session bus address
// points nowhere, so the file store takes over.
class CredUtilFileStoreTest : public ::testing::Test {
 protected:
  CredUtilFileStoreTest()
      : config_("XDG_CONFIG_HOME", folder_ / "config"),
        bus_("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (folder_ / "no-bus")),
        display_("DISPLAY", std::nullopt) {}

  std::string storeFile() const { return folder_ / "config/Quillon/credentials"; }

  test::TempFolder folder_;
  test::ScopedEnv config_;
  test::ScopedEnv bus_;
  test::ScopedEnv display_;
};

TEST_F(CredUtilFileStoreTest, CredentialsRoundTripAndReplace) {
  ASSERT_TRUE(writeCred(kTarget, KesString(u"zhang@acme"), secretOf(rememberBlob("pw1"))));
  EXPECT_EQ(test::modeOf(storeFile()), 0600u);
  EXPECT_EQ(test::modeOf(folder_ / "config/Quillon"), 0700u);

  for (const char16_t* pattern :
       {kTarget, u"quillon桌面版", u"Quillon*", u"*桌面版", u"*", u"Q*n*版"}) {
    KesString user;
    KesBuffer secret;
    ASSERT_TRUE(readCred(pattern, user, secret)) << KesString(pattern).ToUtf8();
    EXPECT_EQ(user, u"zhang@acme");
    EXPECT_EQ(bytesOf(secret), rememberBlob("pw1"));
  }
  // One credential per target: a new user name replaces the old entry.
  ASSERT_TRUE(writeCred(u"QUILLON桌面版", KesString(u"li@acme"), KesBuffer()));
  KesString user;
  KesBuffer secret = secretOf("stale");
  ASSERT_TRUE(readCred(kTarget, user, secret));
  EXPECT_EQ(user, u"li@acme");
  EXPECT_EQ(secret.Size(), 0u);

  EXPECT_TRUE(deleteCred(kTarget));
  EXPECT_FALSE(deleteCred(kTarget));
  user = KesString(u"unchanged");
  EXPECT_FALSE(readCred(kTarget, user, secret));
  EXPECT_EQ(user, u"unchanged");
}

// Every sign-in stores its credential; when nothing changed the file is left as it is (no
// rewrite and flush), and any change (secret, user name, spelling of the target) still lands.
TEST_F(CredUtilFileStoreTest, AnUnchangedCredentialLeavesTheFileAlone) {
  const auto inode = [this] {
    struct stat info {};
    return ::stat(storeFile().c_str(), &info) == 0 ? info.st_ino : 0;
  };
  ASSERT_TRUE(writeCred(kTarget, KesString(u"zhang@acme"), secretOf(rememberBlob("pw1"))));
  ASSERT_TRUE(writeCred(u"Other", KesString(u"someone"), secretOf("x")));
  const auto first = inode();
  ASSERT_NE(first, 0u);
  ASSERT_TRUE(writeCred(kTarget, KesString(u"zhang@acme"), secretOf(rememberBlob("pw1"))));
  EXPECT_EQ(inode(), first);

  struct Change {
    const char16_t* target;
    const char16_t* user;
    std::string secret;
  };
  const Change changes[] = {
      {kTarget, u"zhang@acme", rememberBlob("pw2")},
      {kTarget, u"li@acme", rememberBlob("pw2")},
      {u"QUILLON桌面版", u"li@acme", rememberBlob("pw2")},
      {u"QUILLON桌面版", u"li@acme", ""},
  };
  for (const Change& change : changes) {
    const auto before = inode();
    ASSERT_TRUE(writeCred(change.target, KesString(change.user), secretOf(change.secret)));
    EXPECT_NE(inode(), before) << KesString(change.user).ToUtf8();
    KesString user;
    KesBuffer secret;
    ASSERT_TRUE(readCred(kTarget, user, secret));
    EXPECT_EQ(user, change.user);
    EXPECT_EQ(bytesOf(secret), change.secret);
  }
  KesString user;
  KesBuffer secret;
  ASSERT_TRUE(readCred(u"Other", user, secret));
  EXPECT_EQ(bytesOf(secret), "x");
}

TEST_F(CredUtilFileStoreTest, WildcardsTakeTheSmallestMatchingTarget) {
  ASSERT_TRUE(writeCred(u"app/b", KesString(u"b"), secretOf("2")));
  ASSERT_TRUE(writeCred(u"app/a", KesString(u"a"), secretOf("1")));
  ASSERT_TRUE(writeCred(u"other", KesString(u"o"), secretOf("3")));
  struct Case {
    const char16_t* pattern;
    const char16_t* user;  // null: nothing found
  };
  const Case cases[] = {
      {u"app/*", u"a"},  {u"*b", u"b"},  {u"APP/B", u"b"}, {u"app", nullptr},
      {u"*z*", nullptr}, {u"o*r", u"o"}, {u"**", u"a"},
  };
  for (const Case& c : cases) {
    KesString user;
    KesBuffer secret;
    EXPECT_EQ(readCred(c.pattern, user, secret), c.user != nullptr)
        << KesString(c.pattern).ToUtf8();
    if (c.user != nullptr) {
      EXPECT_EQ(user, c.user);
    }
  }
}

TEST_F(CredUtilFileStoreTest, LimitsAreEnforced) {
  const std::u16string longTarget(credentialStore::kMaxTargetChars + 1, u't');
  const std::u16string longUser(credentialStore::kMaxUserChars + 1, u'u');
  EXPECT_FALSE(writeCred(u"", KesString(u"u"), KesBuffer()));
  EXPECT_FALSE(writeCred(nullptr, KesString(u"u"), KesBuffer()));
  EXPECT_FALSE(writeCred(longTarget.c_str(), KesString(u"u"), KesBuffer()));
  EXPECT_FALSE(writeCred(u"t", KesString(longUser.c_str()), KesBuffer()));
  EXPECT_FALSE(writeCred(u"t", KesString(u"u"), KesBuffer(credentialStore::kMaxSecretBytes + 1)));
  EXPECT_TRUE(writeCred(u"t", KesString(u"u"), KesBuffer(credentialStore::kMaxSecretBytes)));
  KesString user;
  KesBuffer secret;
  EXPECT_FALSE(readCred(nullptr, user, secret));
}

TEST_F(CredUtilFileStoreTest, ThePasswordStaysOutOfLogsAndTheRegistry) {
  test::ScopedEnv hive("QUILLON_USER_HIVE", folder_ / "user.db");
  testing::internal::CaptureStderr();
  ASSERT_TRUE(writeCred(kTarget, KesString(u"zhang@acme"), secretOf(rememberBlob(kCanary))));
  ASSERT_EQ(regUtil::writeRegValue(KesRegHiveCurrentUser, u"Software\\Quillon\\QuillonV1",
                                   u"LastAccount", KesString(u"zhang@acme")),
            1);
  KesString user;
  KesBuffer secret;
  ASSERT_TRUE(readCred(kTarget, user, secret));
  ASSERT_TRUE(deleteCred(kTarget));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(bytesOf(secret), rememberBlob(kCanary));
  EXPECT_EQ(log.find(kCanary), std::string::npos) << log;
  EXPECT_EQ(test::readBytes(folder_ / "user.db").find(kCanary), std::string::npos);
  ASSERT_TRUE(writeCred(kTarget, KesString(u"zhang@acme"), secretOf(rememberBlob(kCanary))));
  EXPECT_EQ(test::readBytes(storeFile()).find(kCanary), std::string::npos);
}

TEST(CredentialStoreTest, TargetPatternsMatchWithoutCase) {
  struct Case {
    const char16_t* pattern;
    const char16_t* target;
    bool matches;
  };
  const Case cases[] = {
      {u"abc", u"ABC", true},
      {u"a*c", u"abbbc", true},
      {u"a*c", u"abcd", false},
      {u"*", u"", true},
      {u"", u"", true},
      {u"", u"a", false},
      {u"*a*a*b", u"aaaaaaab", true},
      {u"*a*a*b", u"aaaaaaa", false},
      {u"ä*", u"Äpfel", true},
      {u"a?", u"ab", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(credentialStore::targetMatches(c.pattern, c.target), c.matches)
        << KesString(c.pattern).ToUtf8() << " " << KesString(c.target).ToUtf8();
  }
}

TEST(CredentialStoreTest, TheFileFormatSkipsDamagedLines) {
  using credentialStore::KesCredential;
  const std::vector<KesCredential> written = {
      {u"Quillon桌面版", u"zhang@acme", std::string("Y|pw\0", 5)},
      {u"empty", u"", std::string()},
  };
  const std::string text = credentialStore::serializeFile(written);
  std::vector<KesCredential> read;
  ASSERT_TRUE(credentialStore::parseFile(text, read));
  ASSERT_EQ(read.size(), 2u);
  for (size_t i = 0; i < read.size(); ++i) {
    EXPECT_EQ(read[i].target, written[i].target);
    EXPECT_EQ(read[i].userName, written[i].userName);
    EXPECT_EQ(read[i].secret, written[i].secret);
  }
  const std::string damaged = text +
                              "dGFyZ2V0 dXNlcg==\n"             // two fields
                              "dGFyZ2V0 dXNlcg== c2VjcmV0 x\n"  // four fields
                              "dGFyZ2V0 dXNlcg== c2Vj*mV0\n"    // not Base64
                              " dXNlcg== c2VjcmV0\n"            // empty target
                              "dGFyZ2V0 dXNlcg== " +
                              std::string(4000, 'A') +
                              "\n"                           // too long
                              "dGFyZ2V0 dXNlcg== c2VjcmV0";  // good, without newline
  read.clear();
  ASSERT_TRUE(credentialStore::parseFile(damaged, read));
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[2].target, u"target");
  EXPECT_EQ(read[2].secret, "secret");
  read.clear();
  EXPECT_FALSE(credentialStore::parseFile("dGFyZ2V0 dXNlcg== c2VjcmV0\n", read));
}

// Runs inside a private D-Bus session with an unlocked GNOME Keyring (started by
// CredUtilSecretServiceTest.UsesTheKeyringWhenOneAnswers); skipped elsewhere.
TEST(CredUtilInKeyringSession, StoresInTheKeyring) {
  if (std::getenv("QUILLON_TEST_IN_KEYRING") == nullptr) {
    GTEST_SKIP() << "runs only inside the keyring session of the test below";
  }
  const std::string fileStore =
      std::string(std::getenv("XDG_CONFIG_HOME")) + "/Quillon/credentials";
  ASSERT_TRUE(writeCred(kTarget, KesString(u"zhang@acme"), secretOf(rememberBlob(kCanary))));
  ASSERT_TRUE(writeCred(u"other", KesString(u"o"), secretOf("x")));
  EXPECT_FALSE(std::filesystem::exists(fileStore)) << "the file store was used";
  for (const char16_t* pattern : {kTarget, u"QUILLON桌面版", u"Quillon*"}) {
    KesString user;
    KesBuffer secret;
    ASSERT_TRUE(readCred(pattern, user, secret));
    EXPECT_EQ(user, u"zhang@acme");
    EXPECT_EQ(bytesOf(secret), rememberBlob(kCanary));
  }
  ASSERT_TRUE(writeCred(kTarget, KesString(u"li@acme"), KesBuffer()));
  KesString user;
  KesBuffer secret = secretOf("stale");
  ASSERT_TRUE(readCred(u"*版", user, secret));
  EXPECT_EQ(user, u"li@acme");
  EXPECT_EQ(secret.Size(), 0u);
  EXPECT_TRUE(deleteCred(kTarget));
  EXPECT_FALSE(readCred(kTarget, user, secret));
  EXPECT_TRUE(readCred(u"other", user, secret));
  EXPECT_FALSE(std::filesystem::exists(fileStore));
}

bool onPath(const char* program) {
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= folders.size()) {
    const size_t end = folders.find(':', start);
    const std::string folder = folders.substr(start, end - start);
    if (!folder.empty() && access((folder + "/" + program).c_str(), X_OK) == 0) {
      return true;
    }
    if (end == std::string::npos) {
      break;
    }
    start = end + 1;
  }
  return false;
}

struct SessionRun {
  int status = -1;  // as waitpid gives it
  bool timedOut = false;
  std::string output;
};

// Runs the shell |script| (which finds this test program in "$0") on a private session bus
// (dbus-run-session), in a scratch home with |variables| added, for at most |limit|; its
// whole process group is killed when it runs longer.
SessionRun runInPrivateSession(const std::string& script,
                               std::vector<std::string> variables,
                               std::chrono::seconds limit) {
  SessionRun run;
  test::TempFolder home;
  variables.insert(
      variables.end(),
      {
          "HOME=" + home.path(),
          "XDG_CONFIG_HOME=" + (home / "config"),
          "XDG_DATA_HOME=" + (home / "data"),
          "XDG_RUNTIME_DIR=" + home.path(),
          "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
      });
  for (const char* keep : {"UBSAN_OPTIONS", "LD_LIBRARY_PATH"}) {
    if (const char* value = std::getenv(keep)) {
      variables.push_back(std::string(keep) + "=" + value);
    }
  }
  // Under the sanitizers: full stacks, so that libsecret's own leaks can be told apart
  // from ours and suppressed.
  const char* asan = std::getenv("ASAN_OPTIONS");
  variables.push_back("ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":fast_unwind_on_malloc=0");
  variables.push_back("LSAN_OPTIONS=suppressions=" KES_NET_SOURCE_DIR "/KesLibsecretLeaks.supp");
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();
  std::vector<std::string> arguments = {"dbus-run-session", "--", "sh", "-c", script, self};
  std::vector<char*> argv;
  for (std::string& a : arguments) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& v : variables) {
    envp.push_back(v.data());
  }
  envp.push_back(nullptr);

  int output[2];
  if (pipe2(output, O_CLOEXEC) != 0) {
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, output[1], 1);
  posix_spawn_file_actions_adddup2(&actions, output[1], 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t child = 0;
  const int spawned =
      posix_spawnp(&child, "dbus-run-session", &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(output[1]);
  if (spawned != 0) {
    close(output[0]);
    return run;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char chunk[4096];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd readable{output[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) == 0) {
      run.timedOut = true;
      kill(-child, SIGKILL);
      break;
    }
    const ssize_t got = read(output[0], chunk, sizeof(chunk));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    run.output.append(chunk, static_cast<size_t>(got));
  }
  close(output[0]);
  waitpid(child, &run.status, 0);
  // What the session left behind (its bus, a keyring daemon) goes with it.
  kill(-child, SIGKILL);
  return run;
}

TEST(CredUtilSecretServiceTest, UsesTheKeyringWhenOneAnswers) {
  if (!onPath("dbus-run-session") || !onPath("gnome-keyring-daemon")) {
    GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is not installed";
  }
  const SessionRun run = runInPrivateSession(
      "printf quillon | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 90;"
      "exec \"$0\" --gtest_filter=CredUtilInKeyringSession.StoresInTheKeyring",
      {"QUILLON_TEST_IN_KEYRING=1"}, std::chrono::seconds(90));
  ASSERT_FALSE(run.timedOut) << run.output;
  if (WIFEXITED(run.status) && WEXITSTATUS(run.status) == 90) {
    GTEST_SKIP() << "the keyring could not be started here:\n" << run.output;
  }
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.output;
  EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("SKIPPED"), std::string::npos) << run.output;
}

// A Secret Service that takes the service's name on the session bus and then answers
// nothing: every method call to it is dropped unanswered, as by a keyring daemon that hangs
// or waits on a prompt nobody sees.
class SilentSecretService {
 public:
  ~SilentSecretService() {
    if (connection_ != nullptr) {
      g_dbus_connection_remove_filter(connection_, filter_);
      g_object_unref(connection_);
    }
  }

  // Connects to the session bus and owns the name; false with |error| when it cannot.
  bool Start(std::string& error) {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    GError* failure = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        address != nullptr ? address : "",
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &failure);
    if (connection_ == nullptr) {
      error = failure != nullptr ? failure->message : "no connection";
      g_clear_error(&failure);
      return false;
    }
    filter_ = g_dbus_connection_add_filter(connection_, &SilentSecretService::Drop, this, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", 4u /* no queueing */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &failure);
    if (reply == nullptr) {
      error = failure != nullptr ? failure->message : "no answer";
      g_clear_error(&failure);
      return false;
    }
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    if (result != 1) {  // the primary owner
      error = "the name is taken";
      return false;
    }
    return true;
  }

  int CallsDropped() const { return dropped_.load(); }

 private:
  // Runs on GDBus's worker thread.
  static GDBusMessage* Drop(GDBusConnection*,
                            GDBusMessage* message,
                            gboolean incoming,
                            gpointer self) {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
      static_cast<SilentSecretService*>(self)->dropped_++;
      g_object_unref(message);
      return nullptr;
    }
    return message;
  }

  GDBusConnection* connection_ = nullptr;
  guint filter_ = 0;
  std::atomic<int> dropped_{0};
};

// Runs inside a private D-Bus session (started by
// CredUtilSecretServiceTest.ASilentKeyringFallsBackToTheFileInTime); skipped elsewhere.
TEST(CredUtilInSilentKeyringSession, FallsBackToTheFileInTime) {
  if (std::getenv("QUILLON_TEST_IN_SILENT_KEYRING") == nullptr) {
    GTEST_SKIP() << "runs only inside the session of the test below";
  }
  SilentSecretService service;
  std::string error;
  ASSERT_TRUE(service.Start(error)) << error;
  const auto limit = std::chrono::milliseconds(400);
  credentialStore::setSecretServiceTimeLimit(limit);
  test::TempFolder logs;
  startLogging(KesString::FromUtf8(logs.path().c_str()).GetString(), u"QN");

  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(writeCred(kTarget, KesString(u"zhang@acme"), secretOf(rememberBlob("pw1"))));
  const auto waited = std::chrono::steady_clock::now() - started;
  // Left alone, the calls wait for D-Bus's own 25 s time-out each, or for ever on a prompt.
  EXPECT_LT(waited, 10 * limit);
  EXPECT_GT(service.CallsDropped(), 0) << "the silent service was never asked";
  const std::string fileStore =
      std::string(std::getenv("XDG_CONFIG_HOME")) + "/Quillon/credentials";
  EXPECT_TRUE(std::filesystem::exists(fileStore));

  // The service is passed over for a while: reading and rewriting go straight to the file.
  const int askedBefore = service.CallsDropped();
  KesString user;
  KesBuffer secret;
  ASSERT_TRUE(readCred(kTarget, user, secret));
  EXPECT_EQ(user, u"zhang@acme");
  EXPECT_EQ(bytesOf(secret), rememberBlob("pw1"));
  ASSERT_TRUE(writeCred(kTarget, KesString(u"li@acme"), KesBuffer()));
  EXPECT_EQ(service.CallsDropped(), askedBefore);
  ASSERT_TRUE(readCred(kTarget, user, secret));
  EXPECT_EQ(user, u"li@acme");

  stopLogging();
  std::string log;
  for (const auto& file : std::filesystem::directory_iterator(logs.path())) {
    log += test::readBytes(file.path().string());
  }
  const std::string timeOut = "The Secret Service did not answer within 400 ms";
  const size_t first = log.find(timeOut);
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(timeOut, first + 1), std::string::npos) << log;
  EXPECT_NE(log.find("credentials are kept in"), std::string::npos) << log;
}

TEST(CredUtilSecretServiceTest, ASilentKeyringFallsBackToTheFileInTime) {
  if (!onPath("dbus-run-session")) {
    GTEST_SKIP() << "dbus-run-session is not installed";
  }
  const SessionRun run = runInPrivateSession(
      "exec \"$0\" --gtest_filter=CredUtilInSilentKeyringSession.FallsBackToTheFileInTime",
      {"QUILLON_TEST_IN_SILENT_KEYRING=1"}, std::chrono::seconds(60));
  ASSERT_FALSE(run.timedOut) << "the credential calls hung:\n" << run.output;
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.output;
  EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("SKIPPED"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace kes
