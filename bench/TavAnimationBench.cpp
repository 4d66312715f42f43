// Dialog animations: one frame of a 360 x 250 dialog (the snapshot scaled around its centre
// and faded, then handed to the window) against the same QPainter transform and opacity
// drawn by hand into an image of the frame's size; prints the ratio of the elapsed times of
// the fastest of five repetitions (goal <= 1.5; Qt scales large images on worker threads, so
// the benchmark thread's CPU time would miss that work). Then the idle cost: after its
// animation the dialog must cause no timer wake-up over 10 s (goal 0), counted as the timer events
// Qt delivers on the UI thread.
//
// Usage: TavAnimationBench [benchmark options]; TAV_IDLE_SECONDS changes the idle span.

#include <QCoreApplication>
#include <QEvent>
#include <QImage>
#include <QPainter>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <benchmark/benchmark.h>

#include "KesBenchRatio.h"
#include "KesTickSource.h"
#include "TavAnimation.h"
#include "TavModule.h"
#include "TavSampleDialogs.h"

namespace {

constexpr unsigned long kHourMs = 3600 * 1000;

tav::samples::TavSampleDialog* gDialog = nullptr;
tav::TavAnimation* gAnimation = nullptr;

// Frame sizes as a show animation goes through them: 80 x 50 smaller to 40 x 30 larger.
int growthAt(int step, int range) {
  return -range + (step % 60) * range * 3 / 2 / 60;
}

void BM_TavAnimationFrame(benchmark::State& state) {
  int step = 0;
  for (auto _ : state) {
    gAnimation->UpdateFrame(0, 0, growthAt(step, 80), growthAt(step, 50), 10 + step % 245);
    ++step;
  }
}
BENCHMARK(BM_TavAnimationFrame)->MinTime(0.5)->Repetitions(5);

void BM_HandScaledAndFaded(benchmark::State& state) {
  const QImage snapshot = gAnimation->Snapshot();
  int step = 0;
  for (auto _ : state) {
    const int w = 360 + growthAt(step, 80);
    const int h = 250 + growthAt(step, 50);
    QImage frame(w, h, QImage::Format_ARGB32_Premultiplied);
    frame.fill(Qt::transparent);
    QPainter painter(&frame);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setOpacity((10 + step % 245) / 255.0);
    painter.drawImage(QRectF(0, 0, w, h), snapshot);
    painter.end();
    benchmark::DoNotOptimize(frame.constBits());
    ++step;
  }
}
BENCHMARK(BM_HandScaledAndFaded)->MinTime(0.5)->Repetitions(5);

// Counts the timer events delivered to anything but |except|.
class TimerCounter : public QObject {
 public:
  explicit TimerCounter(QObject* except) : except_(except) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Timer && watched != except_) {
      ++count;
    }
    return false;
  }
  int count = 0;

 private:
  QObject* except_;
};

// Runs a show animation to its end on the real clock, then lets the dialog rest.
int idleTimerWakeups(int seconds) {
  kes::tickSource::useSystemTicks();
  auto* animation = new tav::TavAnimation(gDialog, u"none");
  animation->SetDuration(300);
  gDialog->QueueAnimation(animation);
  while (gDialog->RunningAnimation() != nullptr) {
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  QTimer end;
  end.setSingleShot(true);
  TimerCounter counter(&end);
  QCoreApplication::instance()->installEventFilter(&counter);
  QObject::connect(&end, &QTimer::timeout, [] { QCoreApplication::exit(0); });
  end.start(seconds * 1000);
  QCoreApplication::exec();
  QCoreApplication::instance()->removeEventFilter(&counter);
  return counter.count;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  tav::tavModuleInitialize(tavCurrentModule());
  gDialog = new tav::samples::TavSampleDialog(tavCurrentModule());
  gDialog->CreateTavWindow(0);
  gDialog->ShowTavDialog(tav::TavDialogShowNormal);
  // Frames are measured the way the dialog runs them: inside a running animation (one long
  // enough to outlast the benchmarks; its timer never fires, the loop runs no events).
  gAnimation = new tav::TavAnimation(gDialog, u"none");
  gAnimation->SetDuration(kHourMs);
  gDialog->QueueAnimation(gAnimation);
  gAnimation->DrawMemoryBitmap();
  std::printf("snapshot: %dx%d\n", gAnimation->Snapshot().width(), gAnimation->Snapshot().height());

  // The two benchmarks' repetitions take turns, so that a busy spell of the machine falls on
  // both rather than on one of them.
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int argCount = static_cast<int>(args.size());
  benchmark::Initialize(&argCount, args.data());
  kes::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("animation frame / hand-written scale and fade",
                      "BM_TavAnimationFrame/min_time:0.500/repeats:5",
                      "BM_HandScaledAndFaded/min_time:0.500/repeats:5", 1.5);
  benchmark::Shutdown();
  // The clock jumps past the long animation's end; the dialog ends and frees it.
  kes::tickSource::useManualTicks(kes::tickSource::tickCount64() + 2 * kHourMs);
  gDialog->OnWmAnimationTimer();
  gAnimation = nullptr;

  const char* secondsText = std::getenv("TAV_IDLE_SECONDS");
  const int seconds = secondsText != nullptr ? std::atoi(secondsText) : 10;
  const int wakeups = idleTimerWakeups(seconds);
  std::printf("idle dialog after its animation: %d timer wake-ups in %d s (goal 0) %s\n", wakeups,
              seconds, wakeups == 0 ? "met" : "MISSED");

  gDialog->DestroyTavDialog(0);
  tav::tavModuleWorkOnce();
  tav::tavModuleTerminate();
  return wakeups == 0 ? 0 : 1;
}
