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
#include "TavManualClock.h"
#include "TavModule.h"
#include "TavPictureCheck.h"
#include "TavWidget.h"

namespace quillon {
namespace {

void advance(tav::TavDialog* dialog, uint64_t ms) {
  kes::tickSource::advanceTicks(ms);
  dialog->OnWmAnimationTimer();
}

void pressEnter(QWidget* window) {
  QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
  QCoreApplication::sendEvent(window, &press);
  QKeyEvent release(QEvent::KeyRelease, Qt::Key_Return, Qt::NoModifier);
  QCoreApplication::sendEvent(window, &release);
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

  QWidget* window = dialog->WindowHandle();
  QTimer::singleShot(0, [dialog, window] {
    pressEnter(window);
    // The close animation, then the end of the modal run.
    advance(dialog, 100);
    advance(dialog, 150);
  });
  EXPECT_EQ(dialog->RunModal(), 1u);
  tav::tavModuleWorkOnce();
}

}  // namespace
}  // namespace quillon
