#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "KesCredUtil.h"
#include "KesCredentialStore.h"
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

TEST(CredUtilSecretServiceTest, UsesTheKeyringWhenOneAnswers) {
  if (!onPath("dbus-run-session") || !onPath("gnome-keyring-daemon")) {
    GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is not installed";
  }
  test::TempFolder home;
  std::vector<std::string> variables = {
      "HOME=" + home.path(),
      "XDG_CONFIG_HOME=" + (home / "config"),
      "XDG_DATA_HOME=" + (home / "data"),
      "XDG_RUNTIME_DIR=" + home.path(),
      "QUILLON_TEST_IN_KEYRING=1",
      "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
  };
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
  const std::string script =
      "printf quillon | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 90;"
      "exec \"$0\" --gtest_filter=CredUtilInKeyringSession.StoresInTheKeyring";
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
  ASSERT_EQ(pipe(output), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, output[1], 1);
  posix_spawn_file_actions_adddup2(&actions, output[1], 2);
  posix_spawn_file_actions_addclose(&actions, output[0]);
  pid_t child = 0;
  ASSERT_EQ(posix_spawnp(&child, "dbus-run-session", &actions, nullptr, argv.data(), envp.data()),
            0);
  posix_spawn_file_actions_destroy(&actions);
  close(output[1]);
  std::string text;
  char chunk[4096];
  ssize_t got;
  while ((got = read(output[0], chunk, sizeof(chunk))) > 0) {
    text.append(chunk, static_cast<size_t>(got));
  }
  close(output[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 90) {
    GTEST_SKIP() << "the keyring could not be started here:\n" << text;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  EXPECT_NE(text.find("[  PASSED  ] 1 test"), std::string::npos) << text;
  EXPECT_EQ(text.find("SKIPPED"), std::string::npos) << text;
}

}  // namespace
}  // namespace kes
