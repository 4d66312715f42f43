/*
 * Exercises dialog animations against a manual clock, recording every callback as a line in a
 * shared journal so that each test can compare the exact order of events. RecordingAnimation logs
 * the C++ begin, tick and end hooks, while JournalHandler logs the calls that the Lua tables'
 * onStart, onTick and onComplete make through call(). The fixture opens a dialog from script text
 * with the handler installed. The tests move time only through Advance, which moves the tick
 * source and then delivers one animation timer message. They cover callback order, queueing,
 * destruction during completion, frame geometry and fading, the shared show and close formulas,
 * and pictures against references.
 */
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <optional>

#include <gtest/gtest.h>

#include "KesTickSource.h"
#include "TavAnimation.h"
#include "TavManualClock.h"
#include "TavPictureCheck.h"
#include "TavSampleDialogs.h"
#include "TavScriptTestSupport.h"

namespace tav {
namespace {

using testing::journal;
using testing::TestDialog;

// Script calls land in the journal as "script <arguments joined by spaces>".
class JournalHandler : public TavDialogLuaHandler {
 public:
  // Parameters are 1-based. A string parameter is written as UTF-8 and any other is read as a
  // 64-bit integer, so call('a.tick', 25) becomes "script a.tick 25" and a call without parameters
  // is just "script".
  void OnTavLuaCall(TavDialogLuaState* state, TavDialogLuaCallResult&) override {
    std::string line = "script";
    for (int i = 1; i <= state->CountOfParam(); ++i) {
      line += " " + (state->IsStringParam(i) ? state->ReadStringParam(i).ToUtf8()
                                             : std::to_string(state->ReadInteger64Param(i)));
    }
    journal().push_back(line);
  }
};

// Logs its own hooks around the table's script callbacks: the first test expects "begin" before
// "script a.start", each "tick N" before the matching script tick, and "end" before "script
// a.complete".
class RecordingAnimation : public TavAnimation {
 public:
  RecordingAnimation(TavDialog* dialog, const char16_t* table) : TavAnimation(dialog, table) {}
  void OnTavAnimationBegin() override { journal().push_back("begin"); }
  // The percent is taken as the dialog hands it over; the first test shows it truncated, so 149 of
  // 200 ms is logged as 74.
  void OnTavAnimationTick(unsigned long percent) override {
    journal().push_back("tick " + std::to_string(percent));
  }
  void OnTavAnimationEnd() override { journal().push_back("end"); }
};

// Tables a and b report their callbacks; b's onComplete runs the global |bComplete| code.
constexpr const char* kTables = R"(
  function reporter(name)
    return {
      onStart = function(anime) current = anime; call(name .. '.start') end,
      onTick = function(anime, p) call(name .. '.tick', p) end,
      onComplete = function(anime) call(name .. '.complete'); if afterComplete then afterComplete(name) end end,
    }
  end
  a = reporter('a')
  b = reporter('b')
  function onCreate() loadBackgroundImage(getModuleHandle(), 101, {4, 4, 4, 4}) end
)";

class AnimationTest : public ::testing::Test {
 protected:
  // Ticks come from OnWmAnimationTimer calls only: the clock moves, and the test ticks.
  void SetUp() override {
    journal().clear();
    // A fresh clock for every test, so ticks from one test never carry into the next.
    clock_.emplace();
  }
  void TearDown() override {
    // The clock is dropped first; then any modal dialogs still open are destroyed and one pass of
    // module work runs after their destruction.
    clock_.reset();
    tavDestroyAllModalDialogs();
    tavModuleWorkOnce();
  }

  // Returns the dialog at screen rect {100, 80, 300, 200}, which is left 100, top 80, width 200
  // and height 120.
  TestDialog* Open(const std::string& script) {
    auto* dialog = new TestDialog();
    dialog->SetDialogLayout(testing::layoutOf(u"ltwh", {100, 80, 200, 120}));
    testing::loadScript(dialog, script, nullptr);
    // Installed after the script loads but before the window is created, so calls made during
    // creation already reach the journal; the clear below then drops them.
    dialog->GetLuaState()->SetLuaHandler(new JournalHandler());
    dialog->CreateTavWindow(0);
    journal().clear();
    return dialog;
  }

  std::optional<testing::ManualClock> clock_;

  // Moves the tick source by ms and then delivers exactly one timer message, so each call gives
  // one tick however large the jump is.
  static void Advance(TavDialog* dialog, uint64_t ms) {
    kes::tickSource::advanceTicks(ms);
    dialog->OnWmAnimationTimer();
  }
};

TEST_F(AnimationTest, RunsFromBeginToEndOnTheTimerAndThenLetsTheWindowRest) {
  TestDialog* dialog = Open(kTables);
  // With no duration, the animation starts and finishes inside QueueAnimation: begin, a single
  // tick at 100 and end, with no timer message.
  dialog->QueueAnimation(new RecordingAnimation(dialog, u"a"));  // duration 0 until set
  EXPECT_EQ(journal(), (std::vector<std::string>{"begin", "script a.start", "tick 100",
                                                 "script a.tick 100", "end", "script a.complete"}));
  journal().clear();

  auto* animation = new RecordingAnimation(dialog, u"a");
  animation->SetDuration(200);
  dialog->QueueAnimation(animation);
  // While the animation runs, the window is visible, its input is blocked and the timer is on.
  EXPECT_TRUE(dialog->WindowHandle()->isVisible());
  EXPECT_EQ(dialog->IsWindowInputBlocked(), 1);
  EXPECT_EQ(dialog->IsAnimationTimerActive(), 1);
  // After 50 ms the tick is 50 / 200 = 25 %; after another 99 ms, 149 / 200 = 74.5 % is reported
  // as 74, and the last 51 ms reach exactly 200 and finish it.
  Advance(dialog, 50);
  Advance(dialog, 99);
  EXPECT_EQ(dialog->RunningAnimation(), animation);
  Advance(dialog, 51);
  EXPECT_EQ(journal(), (std::vector<std::string>{"begin", "script a.start", "tick 0",
                                                 "script a.tick 0", "tick 25", "script a.tick 25",
                                                 "tick 74", "script a.tick 74", "tick 100",
                                                 "script a.tick 100", "end", "script a.complete"}));
  // Finishing hands input back and stops the timer.
  EXPECT_EQ(dialog->RunningAnimation(), nullptr);
  EXPECT_EQ(dialog->IsWindowInputBlocked(), 0);
  // Nothing ticks once nothing moves.
  EXPECT_EQ(dialog->IsAnimationTimerActive(), 0);
  dialog->DestroyTavDialog(0);
}

TEST_F(AnimationTest, TheNextQueuedAnimationStartsInTheTickThatEndsTheLastOne) {
  TestDialog* dialog = Open(kTables);
  dialog->GetLuaState()->EvalScript(
      u"queueAnimation('a', 100) queueAnimation('b', 100, false) queueAnimation('no table', 5)");
  EXPECT_EQ(dialog->QueuedAnimationCount(), 1u);  // b waits; the bad name was refused
  EXPECT_EQ(dialog->IsWindowInputBlocked(), 1);
  journal().clear();
  // Exactly a's 100 ms: a takes its last tick and completes, and b starts and takes its 0 % tick
  // within the same timer message.
  Advance(dialog, 100);
  EXPECT_EQ(journal(), (std::vector<std::string>{"script a.tick 100", "script a.complete",
                                                 "script b.start", "script b.tick 0"}));
  // b does not disable the dialog; the window takes input again.
  EXPECT_EQ(dialog->IsWindowInputBlocked(), 0);
  EXPECT_EQ(dialog->IsAnimationTimerActive(), 1);
  Advance(dialog, 100);
  EXPECT_EQ(dialog->IsAnimationTimerActive(), 0);
  EXPECT_EQ(dialog->RunningAnimation(), nullptr);
  dialog->DestroyTavDialog(0);
}

TEST_F(AnimationTest, AnAnimationQueuedFromOnCompleteStartsAfterTheEndingOne) {
  TestDialog* dialog = Open(std::string(kTables) + R"(
    function afterComplete(name) if name == 'a' then queueAnimation('b', 0) end end
  )");
  // With both durations 0, everything runs inside this one call, and b, queued from a's
  // onComplete, starts only after a's completion is journaled.
  dialog->QueueAnimation(u"a", 0, 1);
  EXPECT_EQ(journal(),
            (std::vector<std::string>{"script a.start", "script a.tick 100", "script a.complete",
                                      "script b.start", "script b.tick 100", "script b.complete"}));
  EXPECT_EQ(dialog->IsAnimationTimerActive(), 0);
  dialog->DestroyTavDialog(0);
}

TEST_F(AnimationTest, ADialogDestroyedInOnCompleteStartsNoFurtherAnimation) {
  TestDialog* dialog = Open(std::string(kTables) + R"(
    function afterComplete(name) sendCommand('Destroy') end
  )");
  dialog->QueueAnimation(u"a", 50, 1);
  dialog->QueueAnimation(u"b", 50, 1);
  Advance(dialog, 50);
  // a's completion destroys the dialog, which accounts for the destroy and ncDestroy lines, and b
  // never starts.
  EXPECT_EQ(journal(),
            (std::vector<std::string>{"script a.start", "script a.tick 0", "script a.tick 100",
                                      "script a.complete", "dialog.destroy", "dialog.ncDestroy"}));
  EXPECT_EQ(dialog->IsDestroying(), 1);
  EXPECT_EQ(dialog->RunningAnimation(), nullptr);
  // b stays queued. The test does not close the dialog again because its script already destroyed
  // it.
  EXPECT_EQ(dialog->QueuedAnimationCount(), 1u);
  dialog->OnWmAnimationTimer();  // a late timer message changes nothing
  EXPECT_EQ(journal().size(), 6u);
}

TEST_F(AnimationTest, FramesMoveScaleAndFadeTheSnapshot) {
  TestDialog* dialog = Open(kTables);
  // 1000 ms and no Advance, so every frame below is set by script while the animation is still at
  // its start.
  dialog->QueueAnimation(u"a", 1000, 1);
  const TavRect start = dialog->GetScreenRect();
  ASSERT_EQ(start, (TavRect{100, 80, 300, 200}));
  dialog->GetLuaState()->EvalScript(u"drawMemoryBitmap(current)");
  // updateFrame takes the animation, an offset, a size change and an alpha. In the second case,
  // 200 - 40 = 160 wide and 120 - 20 = 100 high, centred on (201, 142), gives 121, 92, 281, 192.
  // The next four keep that rect: a one-number size, a one-number offset, a value that is not the
  // animation, and a width shrunk to 0. The last case restores start.
  struct Case {
    const char* frame;
    TavRect expected;
  } const cases[] = {
      {"updateFrame(current, {5, -6}, {0, 0}, 255)", {105, 74, 305, 194}},
      // Around the centre (200, 140), moved by (1, 2); a third number is ignored.
      {"updateFrame(current, {1, 2, 99}, {-40, -20, 99}, 255)", {121, 92, 281, 192}},
      {"updateFrame(current, {0, 0}, {-20}, 255)", {121, 92, 281, 192}},
      {"updateFrame(current, {0}, {0, 0}, 255)", {121, 92, 281, 192}},
      {"updateFrame(current + 8, {0, 0}, {0, 0}, 255)", {121, 92, 281, 192}},
      {"updateFrame(current, {0, 0}, {-200, 0}, 255)", {121, 92, 281, 192}},
      {"updateFrame(current, {0, 0}, {0, 0}, 255)", start},
  };
  // Each case starts from the rect the previous one left, so the order of cases matters.
  for (const Case& c : cases) {
    dialog->GetLuaState()->EvalScript(kes::KesString::FromUtf8(c.frame));
    EXPECT_EQ(dialog->GetScreenRect(), c.expected) << c.frame;
  }
  // A faded frame carries the alpha on every pixel of the snapshot; the snapshot is opaque
  // where the dialog is drawn.
  const QImage opaque = dialog->ShownPicture();
  dialog->GetLuaState()->EvalScript(u"updateFrame(current, {0, 0}, {0, 0}, 51)");
  const QImage faded = dialog->ShownPicture();
  ASSERT_EQ(faded.size(), opaque.size());
  const QPoint middle(opaque.width() / 2, opaque.height() / 2);
  // Makes sure the middle pixel is drawn, so that the ratio check below means something; with
  // alpha 51 of 255, a middle alpha of 255 should become about 51.
  ASSERT_GT(qAlpha(opaque.pixel(middle)), 200);
  EXPECT_NEAR(qAlpha(faded.pixel(middle)), qAlpha(opaque.pixel(middle)) * 51 / 255, 2);
  // Widgets do not redraw while the animation runs: the frame stays.
  dialog->TavRedraw();
  // An equal cache key means the shown image is still the very one the faded frame produced.
  EXPECT_EQ(dialog->ShownPicture().cacheKey(), faded.cacheKey());
  dialog->DestroyTavDialog(0);
}

// The dialogs' shared animations from the scripts' prelude: each frame's size against the
// dialog's at rest, then the caller's completion.
TEST_F(AnimationTest, SharedShowAndCloseAnimationsFollowTheirFormulas) {
  TestDialog* dialog = Open(R"(
    shown = tavShowAnimation(function(anime) call('shown') end)
    grown = tavCloseAnimation(1, function(anime) call('grown') end)
    shrunk = tavCloseAnimation(-1, function(anime) call('shrunk') end)
  )");
  struct Step {
    uint64_t advance;
    int dw;
    int dh;
  };
  // shown starts 80 x 50 smaller, is 20 x 10 smaller at 30 %, overshoots by 40 x 30 at 60 % and
  // ends at rest; grown and shrunk change by 12 x 9 at 30 % and 24 x 18 at 60 %.
  const struct {
    const char16_t* table;
    std::vector<Step> steps;  // over 200 ms: 0, 30, 60, 100 %
    const char* completion;
  } cases[] = {
      {u"shown", {{0, -80, -50}, {60, -20, -10}, {60, 40, 30}, {80, 0, 0}}, "script shown"},
      {u"grown", {{0, 0, 0}, {60, 12, 9}, {60, 24, 18}}, "script grown"},
      {u"shrunk", {{0, 0, 0}, {60, -12, -9}, {60, -24, -18}}, "script shrunk"},
  };
  for (const auto& c : cases) {
    journal().clear();
    // Read afresh for each case, so each table is measured against whatever size the previous one
    // left.
    const TavRect rest = dialog->GetScreenRect();
    dialog->QueueAnimation(c.table, 200, 1);
    for (const Step& step : c.steps) {
      if (step.advance > 0) {
        Advance(dialog, step.advance);
      }
      const TavRect r = dialog->GetScreenRect();
      EXPECT_EQ(r.Width() - rest.Width(), step.dw) << kes::KesString(c.table).ToUtf8();
      EXPECT_EQ(r.Height() - rest.Height(), step.dh) << kes::KesString(c.table).ToUtf8();
    }
    // Reaches or passes the end in every case: shown has already used its 200 ms and the close
    // tables 120 ms. Only the completion function calls back, so it is the only journal line.
    Advance(dialog, 200);
    EXPECT_EQ(journal(), std::vector<std::string>{c.completion});
    EXPECT_EQ(dialog->RunningAnimation(), nullptr);
  }
  dialog->DestroyTavDialog(0);
}

// The show animation of the preview's sample: frames at 0, 30, 60 and 100 % against the
// reference pictures (look at them in testing/testdata/reference after an update).
TEST_F(AnimationTest, ShowAnimationFramesMatchTheirReferences) {
  auto* dialog = new samples::TavSampleDialog(tavCurrentModule());
  ASSERT_EQ(dialog->LoadTavLua(tavCurrentModule(), 302), 1);
  dialog->CreateTavWindow(0);
  const TavRect rest = dialog->GetScreenRect();
  dialog->QueueAnimation(u"showAnime", 200, 1);
  // A reference passes when no channel differs by more than 48 and at most 400 pixels differ.
  const TavPictureTolerance tolerance{.maxChannelDelta = 48, .maxDifferingPixels = 400};
  struct Step {
    uint64_t advance;
    int percent;
    int dw;
    int dh;
  } const steps[] = {{0, 0, -80, -50}, {60, 30, -20, -10}, {60, 60, 40, 30}, {80, 100, 0, 0}};
  // While it runs, the window holds every frame so far and never shrinks (no resize per frame).
  QRect held = rest.ToQRect();
  for (const Step& step : steps) {
    if (step.advance > 0) {
      Advance(dialog, step.advance);
    }
    const TavRect r = dialog->GetScreenRect();
    EXPECT_EQ(r.Width(), rest.Width() + step.dw) << step.percent;
    EXPECT_EQ(r.Height(), rest.Height() + step.dh) << step.percent;
    // At 100 % the animation has finished, so the window checks run only on running frames.
    if (step.percent < 100) {
      const QRect window = dialog->WindowHandle()->geometry();
      EXPECT_TRUE(window.contains(r.ToQRect()) && window.contains(held)) << step.percent;
      held = window;
      // What the window paints at the frame's place is the frame.
      const QImage painted = dialog->WindowHandle()->grab().toImage();
      const QImage shown = dialog->ShownPicture();
      // The frame's offset inside the window is multiplied by the grab's device pixel ratio, and
      // the crop is as large as the shown picture.
      const QImage atFrame = painted.copy(QRect(
          (r.ToQRect().topLeft() - window.topLeft()) * painted.devicePixelRatio(), shown.size()));
      const TavPictureDiff painting = tavComparePictures(atFrame.convertToFormat(shown.format()),
                                                         shown, {.maxChannelDelta = 2});
      EXPECT_TRUE(painting.matches) << step.percent << ": " << painting.message.toStdString();
    }
    const QString name = QString("show-%1.png").arg(step.percent);
    const TavPictureDiff diff =
        tavCheckPicture(dialog->ShownPicture(), QString(TAV_REFERENCE_DIR) + "/" + name, tolerance,
                        QString(TAV_OUTPUT_DIR));
    EXPECT_TRUE(diff.matches) << name.toStdString() << ": " << diff.message.toStdString();
  }
  // After the last step, the dialog and its window are back at rest, the timer is off and the
  // window is still shown.
  EXPECT_EQ(dialog->GetScreenRect(), rest);
  EXPECT_EQ(dialog->WindowHandle()->geometry(), rest.ToQRect());
  EXPECT_EQ(dialog->IsAnimationTimerActive(), 0);
  EXPECT_TRUE(dialog->WindowHandle()->isVisible());
  dialog->DestroyTavDialog(0);
}

}  // namespace
}  // namespace tav
