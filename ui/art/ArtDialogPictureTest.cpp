// A message dialog put together from the program's own artwork, drawn at 2x: the images come
// from their 2x twins pixel for pixel, the nine-piece background keeps its corners, and the
// picture is written beside the build for a person to look at.

#include <QDir>
#include <QImage>

#include <gtest/gtest.h>

#include "TavButton.h"
#include "TavDialog.h"
#include "TavPictureBox.h"
#include "TavResources.h"
#include "TavSharedManager.h"
#include "TavStaticText.h"

namespace tav {
namespace {

TavLayout layoutOf(const char16_t* code, std::initializer_list<unsigned int> values) {
  const std::vector<unsigned int> list(values);
  return TavLayout::FromCode(code, list.data(), list.size());
}

constexpr int kBackground = 300;  // 64 x 160, nine 20, 120, 20, 20
constexpr int kExclaim = 301;     // 44 x 44
constexpr int kClose = 310;       // 4 x 34 x 17, nhpd
constexpr int kButton = 321;      // 80 x 25

class MessageDialog : public TavDialog {
 public:
  MessageDialog() : TavDialog(nullptr) {
    SetDialogLayout(layoutOf(u"wh", {360, 250}));
    TavImageStretching s;
    s.left = 20;
    s.top = 120;
    s.right = 20;
    s.bottom = 20;
    LoadBackgroundImage(tavCurrentModule(), kBackground, s);
  }

 protected:
  void OnTavCreate() override {
    auto* title = new TavStaticText();
    title->SetWidgetText(u"Quillon");
    title->SetWidgetLayout(layoutOf(u"ltwh", {17, 15, 200, 18}));
    TavTextStyle bold;
    bold.fontSize = 13u;
    bold.fontStyle = static_cast<unsigned int>(TavTextStyle::FontStyleBold);
    title->SetWidgetTextStyle(bold);
    title->SetWidgetTextColorRGB(0xFFFFFFu);
    AddWidget(title);

    auto* exclaim = new TavPictureBox();
    exclaim->SetWidgetLayout(layoutOf(u"ltwh", {37, 80, 44, 44}));
    exclaim->SetPictureSingleImage(TavPictureBoxSingleImageResource{tavCurrentModule(), kExclaim});
    AddWidget(exclaim);

    auto* message = new TavStaticText();
    message->SetWidgetText(u"文件已被另一个窗口打开，请关闭后重试。");
    message->SetWidgetLayout(layoutOf(u"ltwh", {100, 90, 230, 40}));
    AddWidget(message);

    auto* close = new TavButton();
    close->SetWidgetLayout(layoutOf(u"rtwh", {12, 12, 34, 17}));
    close->SetButtonImages(TavButtonAutoCutImageResource{tavCurrentModule(), kClose, u"NHPD"});
    AddWidget(close);

    auto* ok = new TavButton();
    ok->SetWidgetText(u"OK");
    ok->SetWidgetLayout(layoutOf(u"rbwh", {24, 20, 80, 25}));
    ok->SetWidgetTextColorRGB(0xFFFFFFu);
    ok->SetButtonImages(TavButtonImageFromMultipleResources{tavCurrentModule(), kButton, kButton,
                                                            kButton, kButton, 0});
    AddWidget(ok);
  }
};

// Every opaque pixel of |image| (the 2x twin) must be in |picture| at |at| as it is.
void expectOpaquePixelsAt(const QImage& picture, const QImage& image, QRect from, QPoint at) {
  int opaque = 0;
  for (int y = 0; y < from.height(); ++y) {
    for (int x = 0; x < from.width(); ++x) {
      const QRgb want = image.pixel(from.x() + x, from.y() + y);
      if (qAlpha(want) != 255) {
        continue;
      }
      ++opaque;
      ASSERT_EQ(picture.pixel(at.x() + x, at.y() + y), want) << x << ", " << y;
    }
  }
  EXPECT_GT(opaque, 0);
}

TEST(ArtDialogPictureTest, MessageDialogAt2xDrawsTheArtworksTwinsPixelForPixel) {
  auto* dialog = new MessageDialog();
  ASSERT_EQ(dialog->CreateTavWindow(0), 1);
  const QImage picture = dialog->RenderPicture(2.0);
  ASSERT_EQ(picture.size(), QSize(720, 500));
  QDir().mkpath(QStringLiteral(ART_OUTPUT_DIR));
  picture.save(QStringLiteral(ART_OUTPUT_DIR "/message-dialog@2x.png"));
  dialog->RenderPicture(1.0).save(QStringLiteral(ART_OUTPUT_DIR "/message-dialog.png"));

  const auto exclaim = TavSharedManager::LoadDoubleImage(tavCurrentModule(), kExclaim);
  const auto close = TavSharedManager::LoadDoubleImage(tavCurrentModule(), kClose);
  const auto background = TavSharedManager::LoadDoubleImage(tavCurrentModule(), kBackground);
  ASSERT_TRUE(exclaim && close && background);
  expectOpaquePixelsAt(picture, *exclaim, exclaim->rect(), {74, 160});
  // The close button's normal slice, top 12 and right 12 in logical pixels.
  expectOpaquePixelsAt(picture, *close, {0, 0, 68, 34}, {720 - 24 - 68, 24});
  // The background's top-left corner piece (40 x 240) above and below the title, and its
  // bottom-right corner piece (40 x 40).
  expectOpaquePixelsAt(picture, *background, {0, 0, 40, 30}, {0, 0});
  expectOpaquePixelsAt(picture, *background, {0, 66, 40, 174}, {0, 66});
  expectOpaquePixelsAt(picture, *background, {88, 280, 40, 40}, {680, 460});
  dialog->DestroyTavDialog(0);
}

}  // namespace
}  // namespace tav
