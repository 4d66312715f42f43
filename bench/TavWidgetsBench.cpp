// A dialog of 60 image buttons with texts: a hover change (hit test, leave and enter events)
// followed by a full redraw, against a hand-written QPainter scene of the same picture. Runs
// on Qt's offscreen platform; checks that both pictures are the same and prints the ratio of
// the CPU times (goal <= 1.3).

#include <QFont>
#include <QImage>
#include <QPainter>
#include <cstdio>
#include <cstdlib>

#include <benchmark/benchmark.h>

#include "KesBenchRatio.h"
#include "KesString.h"
#include "TavButton.h"
#include "TavDialog.h"
#include "TavModule.h"
#include "TavPictureCheck.h"
#include "TavResources.h"
#include "TavSharedManager.h"

namespace {

// A 10 x 6 grid of 60 x 30 buttons fills a 600 x 180 dialog.
constexpr int kColumns = 10;
constexpr int kRows = 6;
constexpr int kWidth = 60;
constexpr int kHeight = 30;

class GridDialog : public tav::TavDialog {
 public:
  GridDialog() : tav::TavDialog(nullptr) {
    tav::TavLayout layout;
    layout.L = 0u;
    layout.T = 0u;
    layout.W = static_cast<unsigned int>(kColumns * kWidth);
    layout.H = static_cast<unsigned int>(kRows * kHeight);
    SetDialogLayout(layout);
  }
  // Adds 60 buttons named b0..b59 with texts B0..B59, all cut from image resource 105. Button 13,
  // for example, gets column 3 and row 1, so L = 180 and T = 30.
  void OnTavCreate() override {
    for (int i = 0; i < kColumns * kRows; ++i) {
      auto* button = new tav::TavButton;
      button->SetWidgetName(kes::KesString::FormatString(u"b%d", i));
      button->SetWidgetText(kes::KesString::FormatString(u"B%d", i));
      button->SetButtonImages(
          tav::TavButtonAutoCutImageResource{tavCurrentModule(), 105, u"NHPDS"});
      tav::TavLayout layout;
      layout.L = static_cast<unsigned int>((i % kColumns) * kWidth);
      layout.T = static_cast<unsigned int>((i / kColumns) * kHeight);
      layout.W = static_cast<unsigned int>(kWidth);
      layout.H = static_cast<unsigned int>(kHeight);
      button->SetWidgetLayout(layout);
      AddWidget(button);
    }
  }
  // A hover change as the window delivers it, drawn once.
  QImage HoverAndDraw(const tav::TavPoint& point) {
    SuspendRedraw();
    // The move is delivered as a window mouse move, so the hit test, leave and enter all happen
    // before the picture is rendered at scale 1.0.
    OnWmMouseMove(point, 0);
    QImage picture = RenderPicture(1.0);
    return picture;
  }
};

GridDialog* gDialog = nullptr;

struct HandScene {
  QImage strip;
  QFont font;
  // Alpha 0xFE, matching the pen the buttons' text is drawn with; any difference fails the pixel
  // check.
  QColor colour = QColor::fromRgba(0xFE000000u);

  HandScene() {
    tav::TavResourceData data;
    tav::tavFindResource(tavCurrentModule(), 105, u"PNG", data);
    strip.loadFromData(data.data, static_cast<int>(data.size));
    strip = strip.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    font = QFont(QString::fromUtf16(tav::TavSharedManager::DefaultFontFamily().GetString()));
    font.setPixelSize(12);
  }

  // Button |hovered| in its hover image, the others normal.
  QImage Draw(int hovered) const {
    QImage image(kColumns * kWidth, kRows * kHeight, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    // Nearest-pixel scaling of each 50 x 20 piece into a 60 x 30 cell. This must match the
    // toolkit's drawing for the pixel check.
    p.setRenderHint(QPainter::SmoothPixmapTransform, false);
    p.setRenderHint(QPainter::TextAntialiasing, true);
    p.setFont(font);
    p.setPen(colour);
    for (int i = 0; i < kColumns * kRows; ++i) {
      const QRect r((i % kColumns) * kWidth, (i / kColumns) * kHeight, kWidth, kHeight);
      // The hovered button takes the strip's second 50 x 20 piece, at x = 50; every other button
      // takes the first, at x = 0.
      p.drawImage(r, strip, QRect(i == hovered ? 50 : 0, 0, 50, 20));
      p.drawText(r, Qt::AlignHCenter | Qt::AlignVCenter | Qt::TextSingleLine,
                 QStringLiteral("B%1").arg(i));
    }
    p.end();
    return image;
  }
};

HandScene* gScene = nullptr;

tav::TavPoint centreOf(int i) {
  // For example, centreOf(13) = (3 * 60 + 30, 1 * 30 + 15) = (210, 45).
  return {(i % kColumns) * kWidth + kWidth / 2, (i / kColumns) * kHeight + kHeight / 2};
}

void BM_TavHoverAndRedraw(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    QImage picture = gDialog->HoverAndDraw(centreOf(i));
    benchmark::DoNotOptimize(picture.constBits());
    // A step of 7 shares no factor with 60. The index therefore visits every button before
    // repeating, and each iteration moves to a different button, causing one leave and one enter.
    i = (i + 7) % (kColumns * kRows);
  }
}
BENCHMARK(BM_TavHoverAndRedraw)->MinTime(1.0);

void BM_HandWrittenScene(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    QImage picture = gScene->Draw(i);
    benchmark::DoNotOptimize(picture.constBits());
    i = (i + 7) % (kColumns * kRows);
  }
}
BENCHMARK(BM_HandWrittenScene)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  tav::tavModuleInitialize(tavCurrentModule());
  gDialog = new GridDialog();
  gDialog->CreateTavWindow(0);
  gScene = new HandScene();

  const tav::TavPictureDiff same =
      tav::tavComparePictures(gDialog->HoverAndDraw(centreOf(13)), gScene->Draw(13), {});
  std::printf("same pixels as the hand-written scene: %s (%s)\n", same.matches ? "yes" : "NO",
              same.message.toUtf8().constData());

  benchmark::Initialize(&argc, argv);
  kes::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The names must match the "/min_time:1.000" suffix from registration. The ratio uses CPU times.
  reporter.PrintRatio("hover change and redraw of 60 buttons / hand-written QPainter scene",
                      "BM_TavHoverAndRedraw/min_time:1.000", "BM_HandWrittenScene/min_time:1.000",
                      1.3, /*cpu=*/true);
  benchmark::Shutdown();

  // The dialog is destroyed and one pass of module work runs before the scene is freed and the
  // module terminated.
  gDialog->DestroyTavDialog(0);
  tav::tavModuleWorkOnce();
  delete gScene;
  tav::tavModuleTerminate();
  return same.matches ? 0 : 1;
}
