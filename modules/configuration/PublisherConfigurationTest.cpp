// The settings queries through the publisher, on scratch registry hives (the registry's
// environment overrides): where the web server address comes from, and the device
// identifier that is created once and then kept.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "ConfigurationApi.h"
#include "KesCommandV3.h"
#include "KesRegUtil.h"
#include "PublisherConfiguration.h"

namespace kesm::test {
namespace {

namespace fs = std::filesystem;
using kes::KesString;

constexpr const char16_t* kProgramKey = u"Software\\QuillonTest\\QuillonV1";

class PublisherConfigurationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    root_ = fs::path("/tmp") /
            ("qcc-settings-" + std::to_string(getpid()) + "-" + std::to_string(++counter));
    fs::remove_all(root_);
    fs::create_directories(root_);
    setenv("QUILLON_USER_HIVE", (root_ / "user.db").c_str(), 1);
    setenv("QUILLON_MACHINE_HIVE", (root_ / "machine.db").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(root_); }

  // The program's settings in the scratch user hive, and a fixed version stamp.
  static ClientSettingsSource ScratchSource(KesString version, uint16_t number) {
    ClientSettingsSource source;
    source.readSetting = [](const char16_t* name, KesString& value) {
      return kes::regUtil::readRegValue(kes::KesRegHiveCurrentUser, kProgramKey, name, value);
    };
    source.writeSetting = [](const char16_t* name, const KesString& value) {
      return kes::regUtil::writeRegValue(kes::KesRegHiveCurrentUser, kProgramKey, name, value);
    };
    source.fullVersion = [version] { return version; };
    source.versionNumber = [number] { return number; };
    return source;
  }

  fs::path root_;
};

TEST_F(PublisherConfigurationTest, WebServerFromProgramThenMachineThenBuiltIn) {
  struct Case {
    std::optional<std::u16string> program;
    std::optional<std::u16string> machine;
    std::u16string expected;
  };
  const Case cases[] = {
      {u"http://program:1", u"http://machine:2", u"http://program:1"},
      {u"", u"http://machine:2", u"http://machine:2"},
      {std::nullopt, u"http://machine:2", u"http://machine:2"},
      {u"", u"", kBuiltInWebServer},
      {std::nullopt, std::nullopt, kBuiltInWebServer},
  };
  for (const Case& c : cases) {
    kes::regUtil::deleteRegValue(kes::KesRegHiveCurrentUser, kProgramKey, u"WebServer");
    kes::regUtil::deleteRegValue(kes::KesRegHiveLocalMachine, kMachineSettingsKey, u"WebServer");
    if (c.program) {
      ASSERT_TRUE(kes::regUtil::writeRegValue(kes::KesRegHiveCurrentUser, kProgramKey, u"WebServer",
                                              KesString(c.program->c_str())));
    }
    if (c.machine) {
      ASSERT_TRUE(kes::regUtil::writeRegValue(kes::KesRegHiveLocalMachine, kMachineSettingsKey,
                                              u"WebServer", KesString(c.machine->c_str())));
    }
    PublisherConfiguration publisher(ScratchSource(u"1.0.0.1", 1));
    auto result = kes::Execute<SyncQueryServerSettingResult>(
        &publisher, nullptr, kes::KesCommandV3<SyncQueryServerSetting>());
    EXPECT_EQ(result.data.webServer.Str(), c.expected);
    EXPECT_TRUE(result.data.reserved.IsEmpty());
    // Kept once computed: a later change is not seen by the same module.
    kes::regUtil::writeRegValue(kes::KesRegHiveCurrentUser, kProgramKey, u"WebServer",
                                KesString(u"http://changed"));
    result = kes::Execute<SyncQueryServerSettingResult>(
        &publisher, nullptr, kes::KesCommandV3<SyncQueryServerSetting>());
    EXPECT_EQ(result.data.webServer.Str(), c.expected);
  }
}

TEST_F(PublisherConfigurationTest, ClientSettingCreatesTheDeviceIdOnceAndSplitsTheVersion) {
  PublisherConfiguration first(ScratchSource(u"2.1.0.345", 345));
  // Without a result object the command still runs, and stores the new identifier.
  kes::KesCommandV3<SyncQueryClientSetting> command;
  first.ObjExecute(nullptr, &command, nullptr);
  KesString stored;
  ASSERT_TRUE(
      kes::regUtil::readRegValue(kes::KesRegHiveCurrentUser, kProgramKey, u"DeviceId", stored));
  const std::string id = stored.ToUtf8();
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdefABCDEF"), std::string::npos) << id;

  auto result = kes::Execute<SyncQueryClientSettingResult>(&first, nullptr, command);
  EXPECT_EQ(result.data.deviceId.ToUtf8(), id);
  EXPECT_EQ(result.data.version.ToUtf8(), "2.1.0.345");
  EXPECT_EQ(result.data.shortVersion.ToUtf8(), "2.1.0");
  EXPECT_EQ(result.data.versionNumber, 345);

  // The next start reads the same identifier back.
  PublisherConfiguration next(ScratchSource(u"2.1.0.346", 346));
  result = kes::Execute<SyncQueryClientSettingResult>(&next, nullptr, command);
  EXPECT_EQ(result.data.deviceId.ToUtf8(), id);

  // An empty value counts as missing; a program without a stamp gives empty texts.
  ASSERT_TRUE(kes::regUtil::writeRegValue(kes::KesRegHiveCurrentUser, kProgramKey, u"DeviceId",
                                          KesString(u"")));
  PublisherConfiguration unstamped(ScratchSource(u"", 0));
  result = kes::Execute<SyncQueryClientSettingResult>(&unstamped, nullptr, command);
  EXPECT_EQ(result.data.deviceId.GetLength(), 32);
  EXPECT_NE(result.data.deviceId.ToUtf8(), id);
  EXPECT_TRUE(result.data.version.IsEmpty());
  EXPECT_TRUE(result.data.shortVersion.IsEmpty());
  EXPECT_EQ(result.data.versionNumber, 0);
}

class RecordingAboutView : public AboutDialogView {
 public:
  void Show(const AboutDialogInfo& info) override { shown.push_back(info); }
  std::vector<AboutDialogInfo> shown;
};

TEST_F(PublisherConfigurationTest, AboutDialogShowsTheShortVersionAndTheWebServer) {
  ASSERT_TRUE(kes::regUtil::writeRegValue(kes::KesRegHiveCurrentUser, kProgramKey, u"WebServer",
                                          KesString(u"https://collab.test")));
  PublisherConfiguration publisher(ScratchSource(u"2.5.1.317", 317));
  // Straight to OnExecute: the command's thread (1) is not running here. Without a dialog
  // the command only logs; without a result object the work is still done.
  const kes::KesCommandV3<UIShowAboutDialog> command;
  publisher.OnExecute(nullptr, &command, nullptr);
  auto view = std::make_shared<RecordingAboutView>();
  publisher.SetAboutDialogView(view);
  publisher.OnExecute(nullptr, &command, nullptr);
  ASSERT_EQ(view->shown.size(), 1u);
  EXPECT_EQ(view->shown[0].exclaimText.ToUtf8(), "软件版本：2.5.1 ( 317 )");
  EXPECT_EQ(view->shown[0].homepage.ToUtf8(), "https://collab.test");
}

}  // namespace
}  // namespace kesm::test
