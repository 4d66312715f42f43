// The Qt sound player on a machine as the tests find it (usually without a sound device):
// a missing file and a missing device play nothing, fail nothing and never block.

#include <QAudioDevice>
#include <QCoreApplication>
#include <QMediaDevices>

#include <gtest/gtest.h>

#include "RemindSoundPlayer.h"

namespace kesm::test {
namespace {

TEST(RemindSoundPlayerTest, PlaysWhatItCanAndNothingElse) {
  static int argc = 1;
  static char name[] = "RemindSoundPlayerTest";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app =
      QCoreApplication::instance() != nullptr ? nullptr : new QCoreApplication(argc, argv);
  (void)app;

  QtRemindSoundPlayer player;
  player.Play(u"/nonexistent/Asset/notification.wav");
  EXPECT_FALSE(player.LastPlayStarted());

  const bool device = !QMediaDevices::audioOutputs().isEmpty();
  for (int round = 0; round < 2; ++round) {  // the second play reuses the loaded effect
    player.Play(kes::KesString::FromUtf8(REMIND_SOUND_FOLDER "/shortmessage.wav"));
    EXPECT_EQ(player.LastPlayStarted(), device);
    QCoreApplication::processEvents();
  }
}

}  // namespace
}  // namespace kesm::test
