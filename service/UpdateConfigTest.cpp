/*
 * Tests the update detail's XML writing and reading, the check that a version text may be used in
 * a file name, the mapping from package type to file extension, the check on whether a package
 * file may still exist, and the daemon timer's decision rule. Each test builds its own inputs,
 * mostly as a table of cases checked one by one, and none shares state with another. Only the file
 * test touches the disk, in a temporary folder of its own.
 */
#include <filesystem>

#include <gtest/gtest.h>
#include <unistd.h>

#include "DaemonManager.h"
#include "KesTestSupport.h"
#include "UpdateConfig.h"

namespace quil {
namespace {

using kes::KesString;

// The tags must appear in the listed order, which is not the order the fields are set in here
// (trigger comes before packageType). The description and the address carry "<", ">" and "&", so
// equality after the round trip shows that markup characters survive as text.
TEST(UpdateConfigTest, XmlRoundTripKeepsEveryFieldInOrder) {
  UpdateConfig config;
  config.localCurrentVersionNumber = 101;
  config.localCurrentVersion = u"1.0.0.101";
  config.updateVersionNumber = 102;
  config.updateVersion = u"1.0.0.102";
  config.description = u"修复 <问题> & more";
  config.packageUrl = u"http://127.0.0.1:18080/packages/a.bin?x=1&y=2";
  config.packageType = u"Exe";
  config.trigger = u"Immediately";
  config.method = u"Silent";
  config.packageMd5 = u"0123456789abcdef0123456789abcdef";
  config.localPackagePath = u"/var/lib/quillon/Update/QnUpdate.1.0.0.102.exe";
  config.localPromptHint = u"Ignore";
  const KesString xml = config.ToXml();
  const std::u16string text(xml.GetString());
  const char16_t* order[] = {u"<updateVersionNumber>",
                             u"<updateVersion>",
                             u"<description>",
                             u"<packageUrl>",
                             u"<trigger>",
                             u"<packageType>",
                             u"<method>",
                             u"<packageMd5>",
                             u"<localPackagePath>",
                             u"<localCurrentVersionNumber>",
                             u"<localCurrentVersion>",
                             u"<localPromptHint>"};
  // Each tag must start no earlier than the one before it. Every pattern includes its closing ">",
  // so "<updateVersion>" cannot match inside "<updateVersionNumber>".
  size_t last = 0;
  for (const char16_t* tag : order) {
    const size_t at = text.find(tag);
    ASSERT_NE(at, std::u16string::npos);
    EXPECT_GE(at, last);
    last = at;
  }
  UpdateConfig back;
  ASSERT_TRUE(UpdateConfig::FromXml(xml, back));
  EXPECT_EQ(back.localCurrentVersionNumber, 101);
  EXPECT_EQ(back.updateVersionNumber, 102);
  EXPECT_EQ(back.description.Compare(config.description.GetString()), 0);
  EXPECT_EQ(back.packageUrl.Compare(config.packageUrl.GetString()), 0);
  EXPECT_EQ(back.localPromptHint.Compare(u"Ignore"), 0);
  EXPECT_EQ(back.localPackagePath.Compare(config.localPackagePath.GetString()), 0);
}

// A number that cannot be read becomes 0 ("abc"). Leading space and trailing letters are
// tolerated: " 7x" reads as 7. A field that is missing stays empty. Reading fails only when the
// root element is not "root", the text is not XML, or it is empty.
TEST(UpdateConfigTest, ReadingToleratesMissingAndNonNumericFieldsButNeedsRoot) {
  UpdateConfig config;
  ASSERT_TRUE(UpdateConfig::FromXml(
      u"<root><updateVersionNumber>abc</updateVersionNumber><updateVersion>2</updateVersion>"
      u"<localCurrentVersionNumber> 7x</localCurrentVersionNumber></root>",
      config));
  EXPECT_EQ(config.updateVersionNumber, 0);
  EXPECT_EQ(config.localCurrentVersionNumber, 7);
  EXPECT_TRUE(config.packageMd5.IsEmpty());
  // The same config is reused here; only the boolean result is checked.
  EXPECT_FALSE(UpdateConfig::FromXml(u"<other><updateVersion>2</updateVersion></other>", config));
  EXPECT_FALSE(UpdateConfig::FromXml(u"not xml", config));
  EXPECT_FALSE(UpdateConfig::FromXml(u"", config));
}

// A plain version text, as these cases show, is 1 to 32 characters of ASCII digits, with single
// dots allowed only between digits. Slashes, spaces, a leading, trailing or doubled dot, and
// full-width digits are all rejected; 33 digits are one too many.
TEST(UpdateConfigTest, OnlyPlainVersionTextsMayNameAFile) {
  const struct {
    const char16_t* text;
    bool plain;
  } cases[] = {
      {u"1.0.0.2", true},
      {u"12", true},
      {u"12345678901234567890123456789012", true},
      {u"123456789012345678901234567890123", false},
      {u"", false},
      {u"../1", false},
      {u"1/2", false},
      {u".1", false},
      {u"1.", false},
      {u"1..2", false},
      {u"1.0 ", false},
      {u"1.0.0.2\u0000x", true},  // the text ends at its terminator
      {u"１.０", false},          // full-width digits
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isPlainVersionText(c.text), c.plain) << KesString(c.text).UTF8String();
  }
}

// The type must match exactly and is case-sensitive, so "exe", "DEB" and "Deb " give no extension.
// Both "Executable" and "Exe" give ".exe", and an unknown type such as "Rpm" gives nullptr.
TEST(UpdateConfigTest, PackageTypesNameTheirExtensionExactly) {
  const struct {
    const char16_t* type;
    const char16_t* extension;
  } cases[] = {
      {u"Executable", u".exe"}, {u"Exe", u".exe"}, {u"Zip", u".zip"}, {u"Deb", u".deb"},
      {u"exe", nullptr},        {u"deb", nullptr}, {u"DEB", nullptr}, {u"Deb ", nullptr},
      {u"", nullptr},           {u"Rpm", nullptr},
  };
  for (const auto& c : cases) {
    const char16_t* extension = packageFileExtension(KesString(c.type));
    if (c.extension == nullptr) {
      EXPECT_EQ(extension, nullptr) << KesString(c.type).ToUtf8();
    } else {
      // The ASSERT stops the case before a null extension would be compared.
      ASSERT_NE(extension, nullptr) << KesString(c.type).ToUtf8();
      EXPECT_EQ(KesString(extension), KesString(c.extension));
    }
  }
}

// The check answers false only when the path is known not to name a regular file: it is missing, a
// directory, below a file, or empty. When the lookup is refused, as in a folder the caller cannot
// enter, it answers true, because the file could be there.
TEST(UpdateConfigTest, PackageFileMayExistUnlessItIsGoneOrNoFile) {
  const kes::test::TempFolder folder;
  ASSERT_FALSE(folder.path().empty());
  kes::test::writeBytes(folder / "package.deb", "!<arch>\n");
  std::filesystem::create_directory(folder / "folder.deb");
  std::filesystem::create_directory(folder / "closed");
  kes::test::writeBytes(folder / "closed/package.deb", "!<arch>\n");
  // With no permissions on the folder, a user other than root cannot look up its entries, so the
  // missing file inside it cannot be told apart from the present one.
  std::filesystem::permissions(folder / "closed", std::filesystem::perms::none);
  const bool root = geteuid() == 0;
  const struct {
    std::string path;
    bool mayExist;
  } cases[] = {
      {folder / "package.deb", true},
      {folder / "missing.deb", false},
      {folder / "package.deb/below", false},
      {folder / "folder.deb", false},
      {"", false},
      // Root looks into the closed folder and finds the file; anyone else cannot tell.
      {folder / "closed/package.deb", true},
      {folder / "closed/missing.deb", !root},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(packageFileMayExist(KesString::FromUtf8(c.path)), c.mayExist) << c.path;
  }
  // Gives the folder its permissions back before the test ends; without them, a user other than
  // root could not reach the file inside it.
  std::filesystem::permissions(folder / "closed", std::filesystem::perms::owner_all);
}

// With the default timings, a desktop-mode daemon with no listeners exits once activity is more
// than 10000 ms old: 10000 does nothing, 10001 exits. An exit takes precedence over a due check. A
// check is due when the last one is more than 300000 ms old, whether or not there are listeners.
// Service mode never exits, even after 900000 ms of idleness.
TEST(DaemonTimerTest, IdleRuleAndCheckSpacing) {
  const DaemonTimings t;
  const struct {
    kes::KesRunMode mode;
    size_t listeners;
    uint32_t sinceActivity;
    uint32_t sinceCheck;
    TimerDecision decision;
  } cases[] = {
      {kes::KesRunModeDesktop, 0, 10000, 0, TimerDecision::Nothing},
      {kes::KesRunModeDesktop, 0, 10001, 0, TimerDecision::Exit},
      {kes::KesRunModeDesktop, 0, 10001, 400000, TimerDecision::Exit},
      {kes::KesRunModeDesktop, 1, 50000, 300000, TimerDecision::Nothing},
      {kes::KesRunModeDesktop, 1, 50000, 300001, TimerDecision::Check},
      {kes::KesRunModeDesktop, 0, 5000, 300001, TimerDecision::Check},
      {kes::KesRunModeService, 0, 900000, 300000, TimerDecision::Nothing},
      {kes::KesRunModeService, 0, 900000, 300001, TimerDecision::Check},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decideOnTimer(c.mode, c.listeners, c.sinceActivity, c.sinceCheck, t), c.decision)
        << c.mode << " " << c.listeners << " " << c.sinceActivity << " " << c.sinceCheck;
  }
  // The timer period and heartbeat are fixed at 5000 ms and 3000 ms.
  EXPECT_EQ(t.timerPeriodMs, 5000u);
  EXPECT_EQ(t.heartbeatMs, 3000u);
}

}  // namespace
}  // namespace quil
