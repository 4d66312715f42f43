/*
 * Paints mock-ups of several screens onto one picture, using the artwork modules' images at fixed
 * positions. tavRenderArtScreens finds the app, sign-in and communication modules from the
 * catalogue paths and fills a canvas sized for the given scale. For each screen it opens a Screen,
 * which saves the painter, scales it and moves its origin to the screen's slot. The draw functions
 * then place images, nine-piece backgrounds and texts through that Screen in logical pixels. The
 * Screen's destructor restores the painter before the next screen begins. Screen loads "PNG" or
 * "PNG2X" images through TavSharedManager, so an id that is used again is decoded only once.
 */
#include "TavArtScreens.h"

#include <QPainter>
#include <array>

#include "TavQt.h"
#include "TavSharedManager.h"

namespace tav::preview {

namespace {

const QColor kDesk(0xE3, 0xE8, 0xEE);
const QColor kInk(50, 50, 50);
const QColor kPrompt(0x99, 0xA3, 0xB1);
const QColor kLink(0x2F, 0x80, 0xED);
const QColor kWhite(0xFF, 0xFF, 0xFF);

// Draws images and texts of one screen in logical pixels; at scale 2 it takes the 2x images
// and draws them on a painter scaled by 2, so each image pixel lands on one device pixel.
class Screen {
 public:
  // The painter is scaled before it is translated, so origin is in logical pixels: at scale 2, an
  // origin of (408, 24) lands at device (816, 48).
  Screen(QPainter& painter, int scale, QPoint origin) : painter_(painter), scale_(scale) {
    painter_.save();
    painter_.scale(scale, scale);
    painter_.translate(origin);
  }
  // Restoring undoes the scale and translation, so each Screen must be destroyed before the next
  // one is made on the same painter; the scoped blocks in tavRenderArtScreens make sure of this.
  ~Screen() { painter_.restore(); }

  // Slice |slice| of |count| equal vertical slices of the image, stretched over |to|.
  void Image(TavModuleHandle module, int id, const QRect& to, int slice = 0, int count = 1) {
    const std::shared_ptr<const QImage> image = Load(module, id);
    if (!image) {
      // A missing image becomes a solid fill over its box, so the gap can be seen in the picture.
      painter_.fillRect(to, QColor(0xE5, 0x48, 0x4D));
      return;
    }
    // Slices are equal cuts of the whole width: a 136-pixel strip with count 4 gives 34-pixel
    // slices, and slice 3 starts at x 102.
    const int width = image->width() / count;
    painter_.drawImage(QRectF(to), *image, QRectF(slice * width, 0, width, image->height()));
  }

  // The slice cut into nine pieces with |borders| (logical pixels) and stretched over |to| the
  // way a dialog background is drawn.
  void Nine(TavModuleHandle module,
            int id,
            const std::array<int, 4>& borders,
            const QRect& to,
            int slice = 0,
            int count = 1) {
    const std::shared_ptr<const QImage> image = Load(module, id);
    if (!image) {
      painter_.fillRect(to, QColor(0xE5, 0x48, 0x4D));
      return;
    }
    // Borders are logical pixels and source rectangles are image pixels, so each border is
    // multiplied by the scale: at scale 2, a left border of 20 reads 40 image columns.
    const int s = scale_;
    const int sw = image->width() / count;
    const int sh = image->height();
    const int sx = slice * sw;
    const auto [l, t, r, b] = borders;
    const int w = to.width();
    const int h = to.height();
    // Destination (logical) and source (image pixels) of each piece; edges and the centre
    // take one column, row or pixel of their piece.
    const std::array<std::pair<QRect, QRect>, 9> parts = {{
        {QRect(0, 0, l, t), QRect(sx, 0, l * s, t * s)},
        {QRect(w - r, 0, r, t), QRect(sx + sw - r * s, 0, r * s, t * s)},
        {QRect(0, h - b, l, b), QRect(sx, sh - b * s, l * s, b * s)},
        {QRect(w - r, h - b, r, b), QRect(sx + sw - r * s, sh - b * s, r * s, b * s)},
        {QRect(l, 0, w - l - r, t), QRect(sx + l * s, 0, 1, t * s)},
        {QRect(l, h - b, w - l - r, b), QRect(sx + l * s, sh - b * s, 1, b * s)},
        {QRect(0, t, l, h - t - b), QRect(sx, t * s, l * s, 1)},
        {QRect(w - r, t, r, h - t - b), QRect(sx + sw - r * s, t * s, r * s, 1)},
        {QRect(l, t, w - l - r, h - t - b), QRect(sx + l * s, t * s, 1, 1)},
    }};
    // A piece with no area is skipped, for example the middle column when the box is no wider than
    // l + r; each kept piece is moved by the box's top-left corner.
    for (const auto& [destination, source] : parts) {
      if (!destination.isEmpty() && !source.isEmpty()) {
        painter_.drawImage(QRectF(destination.translated(to.topLeft())), *image, QRectF(source));
      }
    }
  }

  void Text(const QRect& box,
            const QString& text,
            const QColor& color,
            int pixelSize,
            int flags,
            bool bold = false) {
    // Each call builds a new font from the default family; only the size and boldness change from
    // one text to the next.
    QFont font(toQString(TavSharedManager::DefaultFontFamily()));
    font.setPixelSize(pixelSize);
    font.setBold(bold);
    painter_.setFont(font);
    painter_.setPen(color);
    painter_.drawText(box, flags, text);
  }

 private:
  std::shared_ptr<const QImage> Load(TavModuleHandle module, int id) {
    // At scale 2 the 2x image is drawn under the doubled painter, so its pixels map one to one
    // onto device pixels.
    return TavSharedManager::LoadImage(module, id, scale_ == 2 ? u"PNG2X" : u"PNG");
  }

  QPainter& painter_;
  int scale_;
};

constexpr int kCentre = Qt::AlignHCenter | Qt::AlignVCenter;
constexpr int kLeft = Qt::AlignLeft | Qt::AlignVCenter;

// The handles are filled from catalogue paths; all three must be set before any screen is drawn.
struct Modules {
  TavModuleHandle app = nullptr;
  TavModuleHandle signIn = nullptr;
  TavModuleHandle communication = nullptr;
};

void drawMessageDialog(Screen& s, const Modules& m) {
  // With a top border of 120, the upper 120 logical rows of the background keep their own height,
  // and only the rows below are stretched.
  s.Nine(m.app, 300, {20, 120, 20, 20}, QRect(0, 0, 360, 250));
  // 360 - 12 - 34 puts a 34-wide image 12 pixels in from the dialog's right edge; the image drawn
  // is slice 3 of the strip's 4.
  s.Image(m.app, 310, QRect(360 - 12 - 34, 12, 34, 17), 3, 4);
  s.Text(QRect(17, 15, 120, 15), QStringLiteral("Quillon自动升级"), kWhite, 13, kLeft, true);
  s.Image(m.app, 301, QRect(37, 80, 44, 44));
  s.Text(QRect(91, 80, 360 - 37 - 91, 44), QStringLiteral("发现新版本（1.0.2），是否立即升级？"),
         kInk, 13, kLeft | Qt::TextWordWrap);
  // Buttons sit 19 pixels above the bottom edge: 250 - 19 - 25 = 206 is the top of a 25-high
  // button, and its label is drawn over the same box.
  s.Image(m.app, 321, QRect(360 - 105 - 80, 250 - 19 - 25, 80, 25));
  s.Text(QRect(360 - 105 - 80, 250 - 19 - 25, 80, 25), QStringLiteral("暂不升级"), kWhite, 12,
         kCentre);
  s.Image(m.app, 322, QRect(360 - 17 - 80, 250 - 19 - 25, 80, 25));
  s.Text(QRect(360 - 17 - 80, 250 - 19 - 25, 80, 25), QStringLiteral("立即升级"), kWhite, 12,
         kCentre);
}

void drawCloseChoiceDialog(Screen& s, const Modules& m) {
  s.Nine(m.app, 300, {20, 120, 20, 20}, QRect(0, 0, 360, 200));
  s.Image(m.app, 310, QRect(360 - 12 - 34, 12, 34, 17), 3, 4);
  s.Text(QRect(17, 15, 120, 15), QStringLiteral("Quillon提示"), kWhite, 13, kLeft, true);
  s.Text(QRect(37, 60, 280, 18), QStringLiteral("你点击了关闭按钮，你是想："), kInk, 13, kLeft);
  s.Image(m.app, 342, QRect(47, 88, 14, 14), 0, 4);
  s.Text(QRect(66, 86, 260, 18), QStringLiteral("隐藏到任务栏通知区域，不退出程序"), kInk, 12,
         kLeft);
  s.Image(m.app, 341, QRect(47, 112, 14, 14), 1, 4);
  s.Text(QRect(66, 110, 260, 18), QStringLiteral("退出程序"), kInk, 12, kLeft);
  // The checkbox top is 161 and its label box starts at 158, so the 14-high image and the 20-high
  // text line share a centre at 168.
  s.Image(m.app, 331, QRect(17, 200 - 19 - 20, 14, 14), 0, 4);
  s.Text(QRect(36, 200 - 19 - 23, 80, 20), QStringLiteral("不再提示"), kInk, 12, kLeft);
  s.Image(m.app, 323, QRect(360 - 105 - 80, 200 - 19 - 25, 80, 25));
  s.Text(QRect(360 - 105 - 80, 200 - 19 - 25, 80, 25), QStringLiteral("取消"), kWhite, 12, kCentre);
  s.Image(m.app, 321, QRect(360 - 17 - 80, 200 - 19 - 25, 80, 25));
  s.Text(QRect(360 - 17 - 80, 200 - 19 - 25, 80, 25), QStringLiteral("确定"), kWhite, 12, kCentre);
}

void drawSignInDialog(Screen& s, const Modules& m) {
  s.Image(m.signIn, 201, QRect(0, 0, 360, 290));
  s.Image(m.signIn, 127, QRect(23, 22, 64, 64));
  // Drawn after image 127 so that it lies on top, 7 pixels in from each side of that 64-pixel box.
  s.Image(m.app, 200, QRect(30, 29, 50, 50));
  s.Image(m.app, 320, QRect(360 - 46 - 34, 12, 34, 17), 0, 4);
  s.Image(m.app, 310, QRect(360 - 12 - 34, 12, 34, 17), 1, 4);
  struct Field {
    int top;
    int frame;  // n, h, f, d
    const char16_t* text;
    bool prompt;
  };
  const Field fields[3] = {
      {80, 0, u"企业帐号", true}, {112, 2, u"zhangsan", false}, {144, 1, u"密码", true}};
  for (const Field& field : fields) {
    const QRect box(96, field.top, 236, 26);
    // field.frame chooses one of the four slices of image 202, so the three fields show slices 0,
    // 2 and 1.
    s.Nine(m.signIn, 202, {5, 5, 5, 5}, box, field.frame, 4);
    // The text is inset 8 pixels from each side; prompts use kPrompt, and entered values use kInk.
    s.Text(box.adjusted(8, 0, -8, 0), toQString(field.text), field.prompt ? kPrompt : kInk, 12,
           kLeft);
  }
  s.Image(m.signIn, 207, QRect(96, 182, 14, 14), 0, 4);
  s.Text(QRect(115, 180, 80, 18), QStringLiteral("记住密码"), kInk, 12, kLeft);
  s.Image(m.signIn, 206, QRect(232, 182, 14, 14), 1, 4);
  s.Text(QRect(251, 180, 80, 18), QStringLiteral("自动登录"), kInk, 12, kLeft);
  s.Image(m.signIn, 203, QRect(96, 206, 236, 32), 0, 4);
  s.Text(QRect(96, 206, 236, 32), QStringLiteral("登录"), kWhite, 14, kCentre);
  s.Text(QRect(96, 262, 56, 16), QStringLiteral("注册帐号"), kLink, 12, kLeft);
  s.Image(m.signIn, 208, QRect(158, 264, 1, 12));
  s.Text(QRect(166, 262, 110, 16), QStringLiteral("找回帐号或密码"), kLink, 12, kLeft);
}

void drawSignInError(Screen& s, const Modules& m) {
  s.Image(m.signIn, 201, QRect(0, 0, 360, 290));
  s.Image(m.signIn, 127, QRect(23, 22, 64, 64));
  s.Image(m.app, 200, QRect(30, 29, 50, 50));
  s.Image(m.app, 320, QRect(360 - 46 - 34, 12, 34, 17), 0, 4);
  s.Image(m.app, 310, QRect(360 - 12 - 34, 12, 34, 17), 0, 4);
  s.Image(m.signIn, 226, QRect(96, 100, 44, 44));
  s.Text(QRect(150, 96, 180, 52), QStringLiteral("帐号或密码错误，请重新输入"), kInk, 13,
         kLeft | Qt::TextWordWrap);
  s.Image(m.signIn, 205, QRect(236, 196, 96, 30), 1, 4);
  s.Text(QRect(236, 196, 96, 30), QStringLiteral("确定"), kWhite, 13, kCentre);
  s.Image(m.signIn, 204, QRect(132, 196, 96, 30), 0, 4);
  s.Text(QRect(132, 196, 96, 30), QStringLiteral("取消"), kInk, 13, kCentre);
  // The tip bubble under a field, as the form shows it for an empty one.
  s.Image(m.signIn, 210, QRect(96, 160, 20, 20));
  s.Image(m.signIn, 211, QRect(124, 159, 60, 22));
  const QRect bubble(200, 150, 118, 34);
  // Borders {24, 12, 8, 8} keep the bubble's left 24 columns and top 12 rows at their own size
  // while it stretches to 118 x 34.
  s.Nine(m.signIn, 209, {24, 12, 8, 8}, bubble);
  // The text box shrinks to 98 x 18 inside the bubble.
  s.Text(bubble.adjusted(10, 11, -10, -5), QStringLiteral("请填写个人帐号"), kInk, 12, kLeft);
}

// Nothing is drawn for a count of 0 or less. Counts from 10 to 99 use slice 0 of the two-slice
// image, and other counts use slice 1, whose label moves right by roundMargin. Counts of 100 or
// more show "N".
void drawBadge(Screen& s, const Modules& m, int id, QRect box, int count, int roundMargin) {
  if (count <= 0) {
    return;
  }
  const bool wide = count >= 10 && count <= 99;
  s.Image(m.communication, id, box, wide ? 0 : 1, 2);
  const QString text = count >= 100 ? QStringLiteral("N") : QString::number(count);
  s.Text(box.adjusted(wide ? 0 : roundMargin, 0, 0, 0), text, kWhite, 12, kCentre);
}

void drawPanel(Screen& s, const Modules& m) {
  const int width = 342;
  // 93 + 37 = 130, the same height that tavRenderArtScreens gives the second row.
  const int height = 93 + 37;
  s.Nine(m.communication, 300, {90, 50, 60, 20}, QRect(0, 0, width, height));
  s.Image(m.communication, 301, QRect(6, 6, 330, 40));
  s.Image(m.communication, 302, QRect(13, 13, 54, 54));
  s.Image(m.app, 200, QRect(15, 15, 50, 50));
  s.Image(m.communication, 303, QRect(66, 22, 17, 17), 1, 4);
  s.Text(QRect(86, 22, 150, 17), QStringLiteral("张三"), kWhite, 14, kLeft, true);
  s.Image(m.communication, 320, QRect(width - 9 - 56, 9, 28, 22), 0, 4);
  s.Image(m.communication, 310, QRect(width - 9 - 28, 9, 28, 22), 0, 4);
  // The six buttons (N, H, P, S) and their badges.
  const int buttons[6] = {306, 307, 308, 305, 309, 304};
  // Each state chooses one of a button strip's four slices; each count goes to drawBadge, so 0
  // shows no badge, 42 a wide badge and 150 an "N" badge.
  const int states[6] = {0, 1, 3, 0, 0, 2};
  const int counts[6] = {3, 42, 150, 0, 7, 0};
  for (int i = 0; i < 6; ++i) {
    // Buttons are 41 pixels apart starting at x 79; each badge overlaps its button's top right, 18
    // pixels in and 5 pixels above.
    s.Image(m.communication, buttons[i], QRect(79 + 41 * i, 50, 30, 26), states[i], 4);
    drawBadge(s, m, 333, QRect(79 + 18 + 41 * i, 45, 20, 18), counts[i], 0);
  }
  // The drop panel of "at": two buttons and their badges "red2" and "red1".
  const QRect drop(11, 83, width - 22, 31);
  const QRect first(drop.left() + 50, drop.top() + 6, 108, 24);
  // QRect::right() is left + width - 1, hence the + 1: second ends 50 pixels inside the drop
  // panel's right edge, as first starts 50 pixels inside its left edge.
  const QRect second(drop.right() + 1 - 50 - 108, drop.top() + 6, 108, 24);
  s.Image(m.communication, 311, first);
  s.Text(first, QStringLiteral("＠我的工作"), kInk, 12, kCentre);
  s.Image(m.communication, 312, second);
  s.Text(second, QStringLiteral("＠我的回复"), kInk, 12, kCentre);
  drawBadge(s, m, 334, QRect(drop.right() + 1 - 159 - 20, drop.top() + 1, 20, 18), 12, 5);
  drawBadge(s, m, 334, QRect(drop.right() + 1 - 46 - 20, drop.top() + 1, 20, 18), 5, 5);
}

struct MenuItem {
  int icon;  // 0: none
  int checkedIcon;
  const char16_t* text;
};

void drawMenu(Screen& s,
              TavModuleHandle module,
              int background,
              const std::array<int, 4>& borders,
              int topInset,
              const int highlights[3],
              const std::vector<MenuItem>& items,
              size_t highlighted) {
  const int n = static_cast<int>(items.size());
  // The first and last rows are 33 high and any other row is 30; with four items and a topInset of
  // 2, this gives 33 + 33 + 60 + 2 + 2 = 130.
  const int height = 33 + 33 + (n - 2) * 30 + topInset + 2;
  s.Nine(module, background, borders, QRect(0, 0, 118, height));
  int top = topInset;
  for (size_t i = 0; i < items.size(); ++i) {
    const bool first = i == 0;
    const bool last = i + 1 == items.size();
    const int rowHeight = first || last ? 33 : 30;
    const QRect row(2, top, 114, rowHeight);
    const bool lit = i == highlighted;
    if (lit) {
      // The highlight is chosen by the row's position: highlights[0] for the first row, [2] for
      // the last, and [1] for any other.
      s.Image(module, highlights[first ? 0 : last ? 2 : 1], row);
    }
    const QRect icon(16 - 8, top + rowHeight / 2 - 8, 16, 16);
    // Icons have two slices, slice 1 on the lit row and slice 0 elsewhere. When an item has both
    // icons, the plain icon is drawn over the checked one, except on the lit row, where only the
    // checked icon shows.
    if (items[i].checkedIcon != 0) {
      s.Image(module, items[i].checkedIcon, icon, lit ? 1 : 0, 2);
    }
    if (items[i].icon != 0 && !(lit && items[i].checkedIcon != 0)) {
      s.Image(module, items[i].icon, icon, lit ? 1 : 0, 2);
    }
    s.Text(QRect(40, top, 118 - 5 - 40, rowHeight), toQString(items[i].text), lit ? kWhite : kInk,
           12, kLeft);
    top += rowHeight;
  }
}

}  // namespace

QImage tavRenderArtScreens(const std::vector<TavArtCatalog>& catalogs, int scale) {
  Modules m;
  for (const TavArtCatalog& catalog : catalogs) {
    const TavModuleHandle module = &catalog.resources->module;
    // Paths are matched by substring: a path that holds several of these names takes the first
    // branch, and a later catalogue of the same kind replaces an earlier one.
    if (catalog.path.find("app/") != std::string::npos) {
      m.app = module;
    } else if (catalog.path.find("signin/") != std::string::npos) {
      m.signIn = module;
    } else if (catalog.path.find("communication/") != std::string::npos) {
      m.communication = module;
    }
  }
  if (m.app == nullptr || m.signIn == nullptr || m.communication == nullptr) {
    return QImage();
  }
  constexpr int kGap = 24;
  // Two rows: the dialogs, then the panel and the menus.
  const int width = kGap + (360 + kGap) * 4;
  const int height = kGap + 290 + kGap + 130 + kGap;
  QImage picture(width * scale, height * scale, QImage::Format_ARGB32_Premultiplied);
  // The fill stays wherever no screen paints, including the gaps.
  picture.fill(kDesk);
  QPainter painter(&picture);
  painter.setRenderHint(QPainter::TextAntialiasing);
  {
    Screen s(painter, scale, QPoint(kGap, kGap));
    drawMessageDialog(s, m);
  }
  {
    Screen s(painter, scale, QPoint(kGap * 2 + 360, kGap));
    drawSignInDialog(s, m);
  }
  {
    Screen s(painter, scale, QPoint(kGap * 3 + 720, kGap));
    drawSignInError(s, m);
  }
  {
    Screen s(painter, scale, QPoint(kGap * 4 + 1080, kGap));
    drawCloseChoiceDialog(s, m);
  }
  // The second row starts one gap below the 290-high first row, at 338.
  const int second = kGap * 2 + 290;
  {
    Screen s(painter, scale, QPoint(kGap, second));
    drawPanel(s, m);
  }
  {
    Screen s(painter, scale, QPoint(kGap * 2 + 360, second));
    const int highlights[3] = {132, 133, 134};
    drawMenu(
        s, m.signIn, 128, {6, 6, 6, 6}, 2, highlights,
        {{129, 0, u"打开主界面"}, {130, 0, u"切换帐户"}, {0, 0, u"版本信息"}, {131, 0, u"退出"}},
        1);
  }
  {
    // Menus at x 408, 550 and 692 leave a 24-pixel gap after each 118-wide menu.
    Screen s(painter, scale, QPoint(kGap * 3 + 360 + 118, second));
    const int highlights[3] = {128, 129, 130};
    drawMenu(s, m.communication, 127, {76, 12, 12, 8}, 7, highlights,
             {{133, 134, u"始终在前"}, {132, 0, u"切换帐户"}, {136, 0, u"退出"}}, 2);
  }
  {
    Screen s(painter, scale, QPoint(kGap * 4 + 360 + 236, second));
    const int highlights[3] = {128, 129, 130};
    // This is the same menu as the one before it, but with the first row highlighted instead of
    // the last, so both end highlights are shown.
    drawMenu(s, m.communication, 127, {76, 12, 12, 8}, 7, highlights,
             {{133, 134, u"始终在前"}, {132, 0, u"切换帐户"}, {136, 0, u"退出"}}, 0);
  }
  painter.end();
  return picture;
}

}  // namespace tav::preview
