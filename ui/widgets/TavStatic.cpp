/*
 * Registers TavStatic with line spacing, background colour and text properties, and draws its text
 * in one of two ways. With no spacing, or when the text fits on one line of the widget width, it
 * fills the optional background and word-wraps the text directly. Otherwise it wraps the text onto
 * a transparent offscreen surface and copies it back line by line, moving each line down by the
 * spacing; that path paints no background.
 */
#include "TavStatic.h"

#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <algorithm>

#include "TavQt.h"
#include "TavSharedFont.h"

namespace tav {

namespace {

TavStatic& stat(TavWidget& w) {
  return static_cast<TavStatic&>(w);
}

int applyLineSpacing(TavWidget& w, const TavPropertyArgs& args) {
  TavPropertyReader in(args);
  const int64_t spacing = in.NextNumber();
  if (!in.Ok()) {
    return 0;
  }
  stat(w).SetLineSpacing(static_cast<int>(spacing));
  return 1;
}

int applyBackground(TavWidget& w, const TavPropertyArgs& args) {
  TavPropertyReader in(args);
  const int64_t r = in.NextNumber();
  const int64_t g = in.NextNumber();
  const int64_t b = in.NextNumber();
  if (!in.Ok()) {
    return 0;
  }
  stat(w).SetBackgroundColor(static_cast<unsigned int>(r), static_cast<unsigned int>(g),
                             static_cast<unsigned int>(b));
  return 1;
}

int applyText(TavWidget& w, const TavPropertyArgs& args) {
  TavPropertyReader in(args);
  const kes::KesString text = in.NextText();
  if (!in.Ok()) {
    return 0;
  }
  stat(w).ChangeStaticText(text);
  return 1;
}

const TavWidgetProperty kProperties[] = {
    {{u"LineSpacing"}, u"pixels", applyLineSpacing},
    {{u"BackgroundColor"}, u"r, g, b", applyBackground},
    {{u"ChangeStaticText"}, u"text", applyText},
};

const TavWidgetKind kKind{u"TavStatic", [] { return static_cast<TavWidget*>(new TavStatic); },
                          kProperties, tavWidgetIs<TavStatic>};

}  // namespace

const TavWidgetKind& TavStatic::Kind() {
  return kKind;
}

void TavStatic::ChangeStaticText(const kes::KesString& text) {
  SetWidgetText(text);
  TavRedraw();
}

void TavStatic::SetBackgroundColor(unsigned int r, unsigned int g, unsigned int b) {
  // Each channel keeps its low 8 bits and alpha is forced opaque; e.g. 255, 128, 0 gives
  // 0xFFFF8000.
  background_ = 0xFF000000u | ((r & 0xFF) << 16) | ((g & 0xFF) << 8) | (b & 0xFF);
  hasBackground_ = 1;
}

int TavStatic::IsTavClientArea() {
  return 0;
}

void TavStatic::OnTavDraw(TavGraphics& graphics) {
  const TavRect& rect = GetWidgetRect();
  QPainter* painter = graphics.GetNativeDC();
  if (painter == nullptr || rect.IsEmpty()) {
    return;
  }
  const TavSharedFont font = TavSharedFont::Make(GetWidgetTextStyle());
  const kes::KesString& text = GetWidgetText();
  // An empty text counts as width 0, so it always takes the direct path.
  const int oneLine = text.IsEmpty() ? 0 : font.MeasureText(text).cx;
  if (lineSpacing_ == 0 || oneLine <= rect.Width()) {
    if (hasBackground_) {
      painter->fillRect(rect.ToQRect(), QColor::fromRgba(background_));
    }
    if (!text.IsEmpty()) {
      font.DrawText(graphics, rect, text, TavTextWordWrap);
    }
    return;
  }
  // Wrapped into a transparent surface first, then copied back one line at a time with the
  // spacing between the lines.
  const qreal ratio = painter->device()->devicePixelRatioF();
  // The surface is in device pixels, e.g. 200×240 for a 100×120 widget at ratio 2;
  // setDevicePixelRatio lets the painter below draw in widget units.
  QImage surface(QSize(rect.Width(), rect.Height()) * ratio, QImage::Format_ARGB32_Premultiplied);
  surface.setDevicePixelRatio(ratio);
  surface.fill(Qt::transparent);
  {
    QPainter lines(&surface);
    lines.setFont(*font.Font());
    lines.setPen(font.Color());
    lines.drawText(QRect(0, 0, rect.Width(), rect.Height()),
                   Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, toQString(text));
  }
  const int lineHeight = QFontMetrics(*font.Font()).height();
  // The loop below steps by lineHeight and would never advance with 0.
  if (lineHeight <= 0) {
    return;
  }
  for (int i = 0; i * lineHeight < rect.Height(); ++i) {
    const int top = rect.top + i * (lineHeight + lineSpacing_);
    // Lines pushed past the bottom by the spacing are dropped.
    if (top >= rect.bottom) {
      break;
    }
    // The last visible line is clipped at the rectangle's bottom.
    const int height = std::min(lineHeight, rect.bottom - top);
    // Source coordinates are in device pixels, hence each is scaled by ratio.
    const QRectF source(0, i * lineHeight * ratio, rect.Width() * ratio, height * ratio);
    painter->drawImage(QRectF(rect.left, top, rect.Width(), height), surface, source);
  }
}

}  // namespace tav
