// The message a second copy shows: drawn from the program's own script and images, one
// button, the close button disabled, and Enter ends it with result 1 after its close
// animation.

#include <QCoreApplication>
#include <QKeyEvent>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include "KesTickSource.h"
#include "QuillonStartup.h"
#include "TavDialogLuaState.h"
#include "TavManualClock.h"
#include "TavModule.h"
#include "TavPictureCheck.h"
#include "TavResources.h"
#include "TavWidget.h"

namespace quillon {
namespace {

void advance(tav::TavDialog* dialog, uint64_t ms) {
  kes::tickSource::advanceTicks(ms);
  dialog->OnWmAnimationTimer();
}

void pressKey(QWidget* window, int key) {
  QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
  QCoreApplication::sendEvent(window, &press);
  QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
  QCoreApplication::sendEvent(window, &release);
}

// Runs |dialog| modally, presses |key| once it runs and lets the close animation end.
uint32_t runAndPress(tav::TavDialog* dialog, int key) {
  QWidget* window = dialog->WindowHandle();
  QTimer::singleShot(0, [dialog, window, key] {
    pressKey(window, key);
    advance(dialog, 100);
    advance(dialog, 150);
  });
  return dialog->RunModal();
}

TEST(QuillonMessageDialogTest, ShowsTheAlreadyRunningMessageAndEnterEndsItWithResultOne) {
  tav::testing::ManualClock clock;
  tav::TavDialog* dialog = CreateAlreadyRunningDialog();
  ASSERT_NE(dialog, nullptr);
  // The show animation runs 200 ms; the window is shown at its end.
  advance(dialog, 100);
  EXPECT_NE(dialog->RunningAnimation(), nullptr);
  advance(dialog, 150);
  EXPECT_EQ(dialog->RunningAnimation(), nullptr);
  ASSERT_NE(dialog->WindowHandle(), nullptr);
  EXPECT_TRUE(dialog->WindowHandle()->isVisible());
  EXPECT_EQ(dialog->GetScreenRect().Width(), 360);
  EXPECT_EQ(dialog->GetScreenRect().Height(), 250);

  tav::TavWidget* close = dialog->FindWidget(u"XButton", 1);
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(close->IsDisable(), 1);
  EXPECT_EQ(dialog->FindWidget(u"button1", 1)->GetWidgetText().Str(), u"确定");
  EXPECT_EQ(dialog->FindWidget(u"button2", 1), nullptr);
  EXPECT_EQ(dialog->FindWidget(u"exclaimText", 1)->GetWidgetText().Str(),
            u"Quillon桌面版已在运行，不能重复启动");

  const tav::TavPictureDiff diff = tav::tavCheckPicture(
      dialog->RenderPicture(), QStringLiteral(QUILLON_APP_REFERENCE_DIR "/already-running.png"),
      tav::TavPictureTolerance{.maxChannelDelta = 48, .maxDifferingPixels = 200},
      QStringLiteral(QUILLON_APP_OUTPUT_DIR));
  EXPECT_TRUE(diff.matches) << diff.message.toStdString();

  EXPECT_EQ(runAndPress(dialog, Qt::Key_Return), 1u);
  tav::tavModuleWorkOnce();
}

// The program's script with three buttons, as modules use it: Enter presses the last
// button, Escape the first.
TEST(QuillonMessageDialogTest, WithThreeButtonsEnterPressesTheLastAndEscapeTheFirst) {
  tav::testing::ManualClock clock;
  const auto open = [] {
    auto* dialog = new tav::TavDialog(nullptr);
    EXPECT_EQ(dialog->LoadTavLua(tav::tavMainModuleInstance(), kQuillonMessageDialogScript), 1);
    dialog->GetLuaState()->EvalScript(
        u"_exclaimText = '发现新版本（1.0.0.2），是否立即升级？' _dialogTitle = 'Quillon自动升级' "
        u"_button1Text = '稍后提醒' _button2Text = '暂不升级' _button3Text = '立即升级'");
    dialog->CreateTavWindow(0);
    dialog->QueueAnimation(u"_showAnime", 200, 1);
    advance(dialog, 250);
    return dialog;
  };
  tav::TavDialog* dialog = open();
  const tav::TavPictureDiff diff = tav::tavCheckPicture(
      dialog->RenderPicture(), QStringLiteral(QUILLON_APP_REFERENCE_DIR "/three-buttons.png"),
      tav::TavPictureTolerance{.maxChannelDelta = 48, .maxDifferingPixels = 200},
      QStringLiteral(QUILLON_APP_OUTPUT_DIR));
  EXPECT_TRUE(diff.matches) << diff.message.toStdString();
  EXPECT_EQ(runAndPress(dialog, Qt::Key_Return), 3u);
  tav::tavModuleWorkOnce();

  EXPECT_EQ(runAndPress(open(), Qt::Key_Escape), 1u);
  tav::tavModuleWorkOnce();
}

}  // namespace
}  // namespace quillon
