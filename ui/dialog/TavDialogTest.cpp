/*
 * Tests the dialog's life cycle. This covers creation centred on the desktop with its window
 * flags, show and hide statuses, painting compared with the rendered picture and with reference
 * images, destruction order and deferred deletion, nested modal runs, queued work and ticks during
 * a modal run, moves, and nine-piece and fit backgrounds at 1x and 2x. Dialogs are heap objects
 * ended with DestroyTavDialog; their deletion waits for tavModuleWorkOnce. The fixture clears the
 * journal before each test and, after it, destroys leftover modal dialogs and runs one work pass
 * so that pending deletions do not carry into the next test.
 */
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "KesTaskManager.h"
#include "KesTickSource.h"
#include "TavDialog.h"
#include "TavPictureCheck.h"
#include "TavSampleDialogs.h"
#include "TavSharedManager.h"
#include "TavTestSupport.h"

namespace tav {
namespace {

using testing::journal;
using testing::layoutOf;
using testing::RecordingWidget;
using testing::TestDialog;

class DialogTest : public ::testing::Test {
 protected:
  void SetUp() override { journal().clear(); }
  // The work pass deletes whatever DestroyTavDialog left pending, and the deletion test below
  // relies on this.
  void TearDown() override {
    tavDestroyAllModalDialogs();
    tavModuleWorkOnce();
  }
};

// The primary screen's size with its origin moved to 0, 0, the area a new dialog is centred in.
TavRect desktop() {
  const QRect g = QGuiApplication::primaryScreen()->geometry();
  return {0, 0, g.width(), g.height()};
}

TEST_F(DialogTest, CreationMeasuresAgainstTheDesktopBetweenTheTwoHooks) {
  auto* dialog = new TestDialog();
  dialog->SetDialogLayout(layoutOf(u"wh", {121, 81}));
  ASSERT_EQ(dialog->CreateTavWindow(TavDialogFlagTool | TavDialogFlagTopmost), 1);
  EXPECT_EQ(journal(), (std::vector<std::string>{"dialog.create", "dialog.afterCreate"}));
  const TavRect d = desktop();
  // Halves are integer divisions. Example: on a 1920 by 1080 screen, left = 960 - 60 = 900 and top
  // = 540 - 40 = 500.
  const int left = d.Width() / 2 - 121 / 2;
  const int top = d.Height() / 2 - 81 / 2;
  EXPECT_EQ(dialog->GetScreenRect(), (TavRect{left, top, left + 121, top + 81}));
  EXPECT_EQ(dialog->RootContainer()->GetWidgetRect(), (TavRect{0, 0, 121, 81}));
  const Qt::WindowFlags flags = dialog->WindowHandle()->windowFlags();
  EXPECT_TRUE(flags.testFlag(Qt::FramelessWindowHint));
  EXPECT_TRUE(flags.testFlag(Qt::WindowStaysOnTopHint));
  // Only the window-type bits are compared, so the extra hint flags do not disturb the check.
  EXPECT_EQ(flags & Qt::WindowType_Mask, Qt::Tool);
  EXPECT_TRUE(dialog->WindowHandle()->testAttribute(Qt::WA_TranslucentBackground));
  dialog->DestroyTavDialog(0);
}

TEST_F(DialogTest, DialogWithoutAWidthGetsAnEmptyRectangleAndNoPicture) {
  auto* dialog = new TestDialog();
  // The layout gives a top and a height but no width. The root rectangle is zero and the rendered
  // picture is null.
  dialog->SetDialogLayout(layoutOf(u"th", {10, 50}));
  ASSERT_EQ(dialog->CreateTavWindow(0), 1);
  EXPECT_TRUE(dialog->RootContainer()->GetWidgetRect().IsZero());
  EXPECT_TRUE(dialog->RenderPicture().isNull());
  dialog->ShowTavDialog(TavDialogShowNormal);  // nothing to draw, nothing breaks
  dialog->DestroyTavDialog(0);
}

TEST_F(DialogTest, ShowingAndHidingReportTheirStatuses) {
  auto* dialog = new TestDialog();
  dialog->SetDialogLayout(layoutOf(u"wh", {50, 40}));
  ASSERT_EQ(dialog->CreateTavWindow(0), 1);
  dialog->ShowTavDialog(TavDialogShowNormal);
  EXPECT_TRUE(dialog->WindowHandle()->isVisible());
  dialog->HideTavDialog();
  EXPECT_FALSE(dialog->WindowHandle()->isVisible());
  dialog->ShowTavDialog(TavDialogShowNormal);
  dialog->ShowTavDialog(TavDialogShowNoActivate);
  dialog->ShowTavDialog(TavDialogShowMinimize);
  // A show after a hide reports ShownAgain, not FirstShown. No-activate and minimize have statuses
  // of their own.
  EXPECT_EQ(dialog->statuses,
            (std::vector<TavDialogShowStatus>{
                TavDialogStatusFirstShown, TavDialogStatusHidden, TavDialogStatusShownAgain,
                TavDialogStatusShownNoActivate, TavDialogStatusMinimized}));
  dialog->DestroyTavDialog(0);
}

TEST_F(DialogTest, ShownWindowPaintsThePictureAsItIs) {
  auto* dialog = new samples::TavSampleDialog(tavCurrentModule());
  ASSERT_EQ(dialog->CreateTavWindow(0), 1);
  dialog->ShowTavDialog(TavDialogShowNormal);
  const QImage picture = dialog->RenderPicture();
  const QImage shown =
      dialog->WindowHandle()->grab().toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
  EXPECT_EQ(shown.size(), picture.size());
  EXPECT_TRUE(tavComparePictures(shown, picture, {}).matches);
  dialog->DestroyTavDialog(0);
}

TEST_F(DialogTest, DestroyingAParentDestroysItsChildrenFirstAndDeletesAfterTheEvent) {
  auto* parent = new TestDialog(nullptr, "parent");
  parent->SetDialogLayout(layoutOf(u"wh", {100, 100}));
  ASSERT_EQ(parent->CreateTavWindow(0), 1);
  auto* child = new TestDialog(parent, "child");
  child->SetDialogLayout(layoutOf(u"wh", {50, 50}));
  ASSERT_EQ(child->CreateTavWindow(0), 1);
  EXPECT_EQ(child->WindowHandle()->parentWidget(), parent->WindowHandle());
  bool widgetDeleted = false;
  auto* widget = new RecordingWidget(u"w");
  widget->deleted = &widgetDeleted;
  child->AddWidget(widget);
  journal().clear();

  // The child gets parentWillDestroy and is fully destroyed before the parent. The windows go at
  // once, but the three objects are only queued for deletion.
  parent->DestroyTavDialog(3);
  EXPECT_EQ(journal(),
            (std::vector<std::string>{"child.parentWillDestroy", "child.destroy", "child.ncDestroy",
                                      "parent.destroy", "parent.ncDestroy"}));
  EXPECT_EQ(parent->WindowHandle(), nullptr);
  EXPECT_EQ(widget->destroyCalls, 1);
  EXPECT_FALSE(widgetDeleted);
  EXPECT_EQ(tavPendingDeletionCount(), 3u);  // two dialogs and the widget

  // One work pass deletes the child before the parent, after the five destroy entries.
  tavModuleWorkOnce();
  EXPECT_TRUE(widgetDeleted);
  EXPECT_EQ(tavPendingDeletionCount(), 0u);
  EXPECT_EQ(journal().size(), 7u);
  EXPECT_EQ(journal()[5], "child.delete");
  EXPECT_EQ(journal()[6], "parent.delete");
}

TEST_F(DialogTest, DialogThatNeverHadAWindowIsStillDeleted) {
  auto* dialog = new TestDialog(nullptr, "bare");
  // A dialog whose window was never created is still queued and deleted by the next work pass.
  dialog->DestroyTavDialog(0);
  tavModuleWorkOnce();
  EXPECT_EQ(journal(), (std::vector<std::string>{"bare.delete"}));
}

TEST_F(DialogTest, ModalRunEndedByAnotherDialogReturnsTheStoredResult) {
  auto* first = new TestDialog(nullptr, "first");
  first->SetDialogLayout(layoutOf(u"wh", {60, 60}));
  ASSERT_EQ(first->CreateTavWindow(0), 1);
  auto* second = new TestDialog(nullptr, "second");
  second->SetDialogLayout(layoutOf(u"wh", {40, 40}));
  ASSERT_EQ(second->CreateTavWindow(0), 1);

  uint32_t secondResult = 99;
  size_t pendingInsideModal = 0;
  // first's modal run starts. This timer fires inside it and starts second's nested run. The inner
  // timer destroys first with result 7, which ends second's run with 0. Destroying second with 9
  // then ends first's run, which returns 7.
  QTimer::singleShot(0, [&] {
    // Inside the first run: a nested run of the second dialog, which the first dialog's
    // destruction (result 7) ends.
    QTimer::singleShot(0, [&] {
      first->DestroyTavDialog(7);
      pendingInsideModal = tavPendingDeletionCount();
    });
    secondResult = second->RunModal();
    second->DestroyTavDialog(9);  // ends the first dialog's run
  });
  const uint32_t firstResult = first->RunModal();
  EXPECT_EQ(firstResult, 7u);
  EXPECT_EQ(secondResult, 0u);
  EXPECT_EQ(second->ModalResult(), 9u);
  // The count is taken inside the modal runs, and at least one dialog is still waiting there for
  // deletion.
  EXPECT_GE(pendingInsideModal, 1u);  // modal runs leave the deletion lists alone
  EXPECT_EQ(journal(),
            (std::vector<std::string>{"first.create", "first.afterCreate", "second.create",
                                      "second.afterCreate", "first.destroy", "first.ncDestroy",
                                      "second.destroy", "second.ncDestroy"}));
  tavModuleWorkOnce();
  EXPECT_EQ(tavPendingDeletionCount(), 0u);
}

TEST_F(DialogTest, QueuedWorkTasksAndTicksRunWhileAModalRunIsOpen) {
  auto* dialog = new TestDialog();
  dialog->SetDialogLayout(layoutOf(u"wh", {60, 60}));
  ASSERT_EQ(dialog->CreateTavWindow(0), 1);
  // Manual time starts well past every earlier tick of the UI thread (the manual ones of an
  // earlier run of this test too): with the clock standing still, a tick closer than 200 ms
  // to the last one would never come.
  static uint64_t manualStart = 0;
  // The static value survives repeated runs of this test. Each run starts at least 10000 past both
  // the real tick count and the previous manual start.
  manualStart = std::max(manualStart, kes::tickSource::tickCount64()) + 10000;
  kes::tickSource::useManualTicks(manualStart);
  int order = 0;
  int fromOtherThread = 0;
  int taskWoke = 0;
  // The task waits 500 ms of manual time. The runnable posted from another thread runs first and
  // advances the clock by 501, so the wait ends at a later tick. The task then destroys the dialog
  // with 11, ending the run.
  kes::KesTaskManager::QueueTaskRunnable(
      kes::kKesThreadKeyUI, new kes::KesTaskFunctionalRunnable([&](kes::KesTask& task) {
        task.AwaitTimeOut(500);  // ends with a tick on the UI thread
        taskWoke = ++order;
        dialog->DestroyTavDialog(11);
      }));
  std::thread poster([&] {
    kes::KesTaskManager::QueueRunnable(kes::kKesThreadKeyUI, new kes::KesFunctionalRunnable([&] {
                                         fromOtherThread = ++order;
                                         kes::tickSource::advanceTicks(501);
                                       }));
  });
  const uint32_t result = dialog->RunModal();
  poster.join();
  // System ticks are restored before the checks, so later tests run on real time.
  kes::tickSource::useSystemTicks();
  EXPECT_EQ(result, 11u);
  EXPECT_EQ(fromOtherThread, 1);
  EXPECT_EQ(taskWoke, 2);
}

TEST_F(DialogTest, DestroyAllModalDialogsEndsTheRunsAndEmptiesTheSet) {
  auto* dialog = new TestDialog(nullptr, "modal");
  dialog->SetDialogLayout(layoutOf(u"wh", {30, 30}));
  ASSERT_EQ(dialog->CreateTavWindow(0), 1);
  // The timer fires inside the run. The run returns 0, and the dialog is left destroying and no
  // longer modal.
  QTimer::singleShot(0, [] { tavDestroyAllModalDialogs(); });
  EXPECT_EQ(dialog->RunModal(), 0u);
  EXPECT_EQ(dialog->IsDestroying(), 1);
  EXPECT_EQ(dialog->IsModal(), 0);
}

TEST_F(DialogTest, MovingToAnotherSizeMeasuresTheChildrenAgain) {
  auto* dialog = new TestDialog();
  dialog->SetDialogLayout(layoutOf(u"wh", {100, 50}));
  auto* stretch = new RecordingWidget(u"s", layoutOf(u"ltrb", {5, 5, 5, 5}));
  dialog->AddWidget(stretch);
  ASSERT_EQ(dialog->CreateTavWindow(0), 1);
  // A 200 by 100 rectangle with 5-pixel insets gives a child at 5, 5, 195, 95. Offset by 10, 20,
  // that is 15, 25, 205, 115 on the screen.
  dialog->MoveTavDialog(TavRect{10, 20, 210, 120}, 1);
  EXPECT_EQ(dialog->GetScreenRect(), (TavRect{10, 20, 210, 120}));
  EXPECT_EQ(stretch->GetWidgetRect(), (TavRect{5, 5, 195, 95}));
  EXPECT_EQ(stretch->GetWidgetScreenRect(), (TavRect{15, 25, 205, 115}));
  // A point keeps the size: from 30, 40 the rectangle reaches 230, 140.
  dialog->MoveTavDialog(TavPoint{30, 40}, 0);
  EXPECT_EQ(dialog->GetScreenRect(), (TavRect{30, 40, 230, 140}));
  dialog->MoveTavDialog(TavRect{-5000, -5000, -4900, -4900}, 1);  // on no screen: ignored
  EXPECT_EQ(dialog->GetScreenRect(), (TavRect{30, 40, 230, 140}));
  dialog->DestroyTavDialog(0);
  // After destruction the screen rectangle is empty.
  EXPECT_EQ(dialog->GetScreenRect(), TavRect{});
}

// Pictures: the nine-piece background alone must match exactly; with text, anti-aliasing
// may differ slightly between font builds.
struct PictureCase {
  const char* name;
  int width;
  int height;
  bool withText;
};

class DialogPictureTest : public DialogTest, public ::testing::WithParamInterface<PictureCase> {};

class BackgroundOnlyDialog : public TavDialog {
 public:
  // Sizes the root from the arguments and loads the panel image with 10-pixel borders that are not
  // stretched.
  BackgroundOnlyDialog(int width, int height) : TavDialog(nullptr) {
    SetDialogLayout(
        layoutOf(u"wh", {static_cast<unsigned int>(width), static_cast<unsigned int>(height)}));
    TavImageStretching s;
    s.left = 10;
    s.top = 10;
    s.right = 10;
    s.bottom = 10;
    LoadBackgroundImage(tavCurrentModule(), samples::kPanelImage, s);
  }
};

TEST_P(DialogPictureTest, MatchesTheReferencePicture) {
  const PictureCase& c = GetParam();
  // The sample dialog sets its own size. The case's width and height are used only for the size
  // check.
  TavDialog* dialog =
      c.withText ? static_cast<TavDialog*>(new samples::TavSampleDialog(tavCurrentModule()))
                 : new BackgroundOnlyDialog(c.width, c.height);
  ASSERT_EQ(dialog->CreateTavWindow(0), 1);
  const QImage picture = dialog->RenderPicture();
  ASSERT_EQ(picture.size(), QSize(c.width, c.height));
  const TavPictureTolerance tolerance =
      c.withText ? TavPictureTolerance{64, 150} : TavPictureTolerance{0, 0};
  const TavPictureDiff diff =
      tavCheckPicture(picture, QStringLiteral(TAV_REFERENCE_DIR "/") + c.name + ".png", tolerance,
                      QStringLiteral(TAV_OUTPUT_DIR));
  EXPECT_TRUE(diff.matches) << diff.message.toStdString();
  dialog->DestroyTavDialog(0);
}

INSTANTIATE_TEST_SUITE_P(References,
                         DialogPictureTest,
                         ::testing::Values(PictureCase{"ninepiece-80x50", 80, 50, false},
                                           PictureCase{"ninepiece-21x21", 21, 21, false},
                                           PictureCase{"sample-dialog", 360, 250, true}),
                         [](const auto& info) {
                           // Test names may not contain '-', so each one becomes '_'.
                           std::string name = info.param.name;
                           for (char& ch : name) {
                             if (ch == '-')
                               ch = '_';
                           }
                           return name;
                         });

// The test image 108 has nine 3 x 3 blocks at 1x; its 2x variant has the same blocks, 6 x 6,
// with a one-pixel checker of blue 200 and 120.
class TwiceBackgroundDialog : public TavDialog {
 public:
  TwiceBackgroundDialog() : TavDialog(nullptr) {
    // A 15 by 12 dialog whose 3-pixel borders match the image's 3 by 3 blocks at 1x.
    SetDialogLayout(layoutOf(u"wh", {15, 12}));
    TavImageStretching s;
    s.left = 3;
    s.top = 3;
    s.right = 3;
    s.bottom = 3;
    LoadBackgroundImage(tavCurrentModule(), 108, s);
  }
};

TEST_F(DialogTest, NinePieceBackgroundAt2xDrawsTheVariantsBordersCrisply) {
  auto* dialog = new TwiceBackgroundDialog();
  ASSERT_EQ(dialog->CreateTavWindow(0), 1);
  // The 2x variant is loaded on its own so that the corner pixels can be compared with it
  // directly.
  const auto twice = TavSharedManager::LoadDoubleImage(tavCurrentModule(), 108);
  ASSERT_TRUE(twice);
  const QImage picture = dialog->RenderPicture(2.0);
  ASSERT_EQ(picture.size(), QSize(30, 24));
  // Block column and row of a device pixel: corners 6 device pixels, the rest stretched.
  const auto block = [](int device, int size) {
    return device < 6 ? 0 : device >= size - 6 ? 2 : 1;
  };
  for (int y = 0; y < 24; ++y) {
    for (int x = 0; x < 30; ++x) {
      const QRgb p = picture.pixel(x, y);
      const int col = block(x, 30);
      const int row = block(y, 24);
      if (col != 1 && row != 1) {  // corner pieces: the variant's own pixels
        // The right corners start at device column 24 and the variant's right block at 12, hence x
        // - 12. The bottom corners start at row 18 and the block at 12, hence y - 6.
        ASSERT_EQ(p, twice->pixel(col == 0 ? x : x - 12, row == 0 ? y : y - 6)) << x << ", " << y;
      } else {  // stretched pieces: the block's colour, never a blend of neighbours
        // Stretched pixels keep their block's red of 40 times the column plus one and green of 40
        // times the row plus one, with blue one of the two checker values.
        ASSERT_EQ(qRed(p), 40 * (col + 1)) << x << ", " << y;
        ASSERT_EQ(qGreen(p), 40 * (row + 1)) << x << ", " << y;
        ASSERT_TRUE(qBlue(p) == 200 || qBlue(p) == 120) << x << ", " << y;
        ASSERT_EQ(qAlpha(p), 255) << x << ", " << y;
      }
    }
  }
  // At 1x the same dialog draws the 1x image: no checker.
  const QImage single = dialog->RenderPicture(1.0);
  ASSERT_EQ(single.size(), QSize(15, 12));
  // At 1x the top-left block's pixels are one plain colour.
  EXPECT_EQ(single.pixel(0, 0), qRgba(40, 40, 200, 255));
  EXPECT_EQ(single.pixel(1, 0), qRgba(40, 40, 200, 255));
  dialog->DestroyTavDialog(0);
}

TEST_F(DialogTest, NinePieceBackgroundKeepsCornersAndStretchesEdges) {
  BackgroundOnlyDialog small(24, 24);
  BackgroundOnlyDialog* big = new BackgroundOnlyDialog(100, 60);
  ASSERT_EQ(big->CreateTavWindow(0), 1);
  const QImage picture = big->RenderPicture();
  TavSharedBitmap source;
  ASSERT_EQ(source.LoadFrom(tavCurrentModule(), samples::kPanelImage, u"PNG"), 1);
  const QImage& image = *source.SharedImage();
  for (int y = 0; y < 10; ++y) {
    for (int x = 0; x < 10; ++x) {
      // The picture's bottom-right 10 by 10 at 90, 50 matches the source's bottom-right corner,
      // which starts at 14, 14.
      ASSERT_EQ(picture.pixel(x, y), image.pixel(x, y));                      // top-left
      ASSERT_EQ(picture.pixel(90 + x, 50 + y), image.pixel(14 + x, 14 + y));  // bottom-right
    }
  }
  for (int x = 10; x < 90; ++x) {
    // Every top-edge pixel between the corners equals source column 10, the first column after the
    // left border.
    ASSERT_EQ(picture.pixel(x, 0), image.pixel(10, 0));  // top edge: column 10 stretched
  }
  EXPECT_EQ(picture.pixel(50, 30), image.pixel(10, 10));  // the centre pixel
  big->DestroyTavDialog(0);
}

TEST_F(DialogTest, FitBackgroundSizesTheDialogAndIsDrawnUnscaled) {
  auto* dialog = new samples::TavFitSampleDialog(tavCurrentModule());
  ASSERT_EQ(dialog->CreateTavWindow(0), 1);
  // The root takes its 20 by 10 size from the fit background. The half alpha at both corners shows
  // the image is drawn unscaled.
  EXPECT_EQ(dialog->RootContainer()->GetWidgetRect(), (TavRect{0, 0, 20, 10}));
  const QImage picture = dialog->RenderPicture();
  EXPECT_EQ(qAlpha(picture.pixel(0, 0)), 128);
  EXPECT_EQ(qAlpha(picture.pixel(19, 9)), 128);
  dialog->DestroyTavDialog(0);
}

}  // namespace
}  // namespace tav
