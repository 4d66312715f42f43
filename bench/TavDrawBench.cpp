// Full redraw of a 360 x 250 dialog (nine-piece background, five containers, text) by the
// toolkit, against a hand-written QPainter scene that draws the same pixels. Runs on Qt's
// offscreen platform; checks that both pictures are the same and prints the ratio of the
// CPU times (goal <= 1.3; the machine is shared, so elapsed times are noisy).

#include <QFont>
#include <QImage>
#include <QPainter>
#include <cstdio>
#include <cstdlib>

#include <benchmark/benchmark.h>

#include "KesBenchRatio.h"
#include "TavModule.h"
#include "TavPictureCheck.h"
#include "TavResources.h"
#include "TavSampleDialogs.h"
#include "TavSharedFont.h"
#include "TavSharedManager.h"

namespace {

// The toolkit's sample dialog whose RenderPicture is timed. main creates it before the pixel check
// and the benchmarks, and destroys it after them.
tav::samples::TavSampleDialog* gDialog = nullptr;

// The same picture, written out by hand.
struct HandScene {
  // Source of the dialog's nine-piece background. It is loaded once and converted to the target
  // image's premultiplied format.
  QImage panel;
  // The container frame. Frame reads 4-pixel corners and a 2-pixel middle from it, at offsets 0, 4
  // and 8.
  QImage frame;
  QFont title;
  QFont text;

  HandScene() {
    panel.loadFromData(bytesOf(tav::samples::kPanelImage));
    panel = panel.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    frame.loadFromData(bytesOf(tav::samples::kFrameImage));
    frame = frame.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // Both fonts use the toolkit's shared default family, so the text is drawn with the same
    // family as the dialog. Title is 16 px bold, body text is 13 px.
    const QString family =
        QString::fromUtf16(tav::TavSharedManager::DefaultFontFamily().GetString());
    title = QFont(family);
    title.setPixelSize(16);
    title.setBold(true);
    text = QFont(family);
    text.setPixelSize(13);
  }

  // Looks up resource |id| of type PNG in the current module and copies its bytes into a
  // QByteArray for QImage::loadFromData.
  static QByteArray bytesOf(int id) {
    tav::TavResourceData data;
    tav::tavFindResource(tavCurrentModule(), id, u"PNG", data);
    return QByteArray(reinterpret_cast<const char*>(data.data), static_cast<int>(data.size));
  }

  // A container's frame: the 2-pixel pieces of the 12 x 12 frame stretched into the nine parts.
  void Frame(QPainter& p, int x, int y, int w, int h) const {
    // For w = 104: xs = {0, 4, 100, 104}, giving columns 4, 96 and 4 wide. The 4-pixel corners are
    // copied unscaled and the 2-pixel middle strip is stretched to 96.
    const int xs[4] = {0, 4, w - 4, w};
    const int ys[4] = {0, 4, h - 4, h};
    const int sx[3] = {0, 4, 8};
    const int sw[3] = {4, 2, 4};
    for (int row = 0; row < 3; ++row) {
      for (int col = 0; col < 3; ++col) {
        // The source rectangle uses sx/sw for both axes, because the frame's pieces sit at the
        // same offsets across and down.
        p.drawImage(QRect(x + xs[col], y + ys[row], xs[col + 1] - xs[col], ys[row + 1] - ys[row]),
                    frame, QRect(sx[col], sx[row], sw[col], sw[row]));
      }
    }
  }

  QImage Draw() const {
    QImage image(360, 250, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    // Dialog background: corners as they are, edges and centre from single pixel rows/columns.
    p.drawImage(QRect(0, 0, 10, 10), panel, QRect(0, 0, 10, 10));
    // The right and bottom corners are read from offset 14 of the panel. The left and top corners
    // are read from offset 0.
    p.drawImage(QRect(350, 0, 10, 10), panel, QRect(14, 0, 10, 10));
    p.drawImage(QRect(0, 240, 10, 10), panel, QRect(0, 14, 10, 10));
    p.drawImage(QRect(350, 240, 10, 10), panel, QRect(14, 14, 10, 10));
    p.drawImage(QRect(10, 0, 340, 10), panel, QRect(10, 0, 1, 10));
    p.drawImage(QRect(10, 240, 340, 10), panel, QRect(10, 14, 1, 10));
    p.drawImage(QRect(0, 10, 10, 230), panel, QRect(0, 10, 10, 1));
    p.drawImage(QRect(350, 10, 10, 230), panel, QRect(14, 10, 10, 1));
    // One panel pixel, at (10, 10), is stretched over the whole 340 x 230 centre.
    p.drawImage(QRect(10, 10, 340, 230), panel, QRect(10, 10, 1, 1));

    p.setFont(title);
    p.setPen(QColor::fromRgba(0xFF26384Eu));
    p.drawText(QRect(18, 14, 324, 24), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap,
               QStringLiteral("Quillon 工作台"));

    Frame(p, 16, 46, 328, 128);
    p.setFont(text);
    p.drawText(QRect(28, 58, 304, 20), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap,
               QStringLiteral("3 条新消息，2 个待办"));
    // The alpha byte here is 0xFE, not the title's 0xFF. Colours must match the dialog exactly, or
    // the pixel check fails.
    p.setPen(QColor::fromRgba(0xFE5A6B80u));
    p.drawText(QRect(28, 86, 304, 40), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap,
               QStringLiteral("Reminders are checked every 25 seconds."));

    const QString captions[3] = {QStringLiteral("Messages"), QStringLiteral("To-dos"),
                                 QStringLiteral("Settings")};
    for (int i = 0; i < 3; ++i) {
      // The captions are 104 wide and 112 apart, at x = 16, 128 and 240. The last one ends at 344,
      // the same right edge as the container above (16 + 328).
      const int x = 16 + i * 112;
      Frame(p, x, 190, 104, 40);
      p.setPen(QColor::fromRgba(0xFF26384Eu));
      p.drawText(QRect(x, 190, 104, 40), Qt::AlignHCenter | Qt::AlignVCenter | Qt::TextSingleLine,
                 captions[i]);
    }
    p.end();
    return image;
  }
};

HandScene* gScene = nullptr;

void BM_TavDialogRedraw(benchmark::State& state) {
  for (auto _ : state) {
    QImage picture = gDialog->RenderPicture();
    // Marks the pixels as used, so the render is not optimised away.
    benchmark::DoNotOptimize(picture.constBits());
  }
}
BENCHMARK(BM_TavDialogRedraw)->MinTime(1.0);

void BM_HandWrittenScene(benchmark::State& state) {
  for (auto _ : state) {
    QImage picture = gScene->Draw();
    benchmark::DoNotOptimize(picture.constBits());
  }
}
BENCHMARK(BM_HandWrittenScene)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  tav::tavModuleInitialize(tavCurrentModule());
  gDialog = new tav::samples::TavSampleDialog(tavCurrentModule());
  gDialog->CreateTavWindow(0);
  gScene = new HandScene();

  // The pixel check runs once, before timing. Its result only sets the exit code, so the
  // benchmarks run even when the pictures differ.
  const tav::TavPictureDiff same =
      tav::tavComparePictures(gDialog->RenderPicture(), gScene->Draw(), {});
  std::printf("same pixels as the hand-written scene: %s (%s)\n", same.matches ? "yes" : "NO",
              same.message.toUtf8().constData());

  benchmark::Initialize(&argc, argv);
  kes::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The run names carry the "/min_time:1.000" suffix that MinTime(1.0) adds; both must change
  // together. cpu=true compares CPU time rather than elapsed time.
  reporter.PrintRatio("dialog redraw / hand-written QPainter scene",
                      "BM_TavDialogRedraw/min_time:1.000", "BM_HandWrittenScene/min_time:1.000",
                      1.3, /*cpu=*/true);
  benchmark::Shutdown();

  // Teardown order: destroy the dialog, run one pass of module work, free the scene, then
  // terminate the module.
  gDialog->DestroyTavDialog(0);
  tav::tavModuleWorkOnce();
  delete gScene;
  tav::tavModuleTerminate();
  return same.matches ? 0 : 1;
}
