/*
 * Builds fonts from text styles and draws or measures text with them. A style's family, size,
 * style bits and colour fall back to defaults when unset, then come from TavSharedManager's font
 * and colour caches into one immutable record that copies share. Drawing and measuring both turn
 * TavTextFlags into Qt flags through qtFlags, and measuring widens results drawn in the default
 * family.
 */
#include "TavSharedFont.h"

#include <QFontMetrics>
#include <QPainter>

#include "TavQt.h"
#include "TavSharedManager.h"

namespace tav {

namespace {

constexpr unsigned int kDefaultFontSize = 12;
constexpr uint32_t kDefaultTextColor = 0xFE000000u;

// When both are set, HCenter wins over Right and VCenter wins over Bottom. SingleLine turns word
// wrap off: flags 16 | 32 give Qt::TextSingleLine with AlignLeft | AlignTop.
int qtFlags(unsigned int flags) {
  int q = 0;
  q |= (flags & TavTextHCenter) ? Qt::AlignHCenter
       : (flags & TavTextRight) ? Qt::AlignRight
                                : Qt::AlignLeft;
  q |= (flags & TavTextVCenter)  ? Qt::AlignVCenter
       : (flags & TavTextBottom) ? Qt::AlignBottom
                                 : Qt::AlignTop;
  if ((flags & TavTextWordWrap) != 0 && (flags & TavTextSingleLine) == 0) {
    q |= Qt::TextWordWrap;
  }
  if ((flags & TavTextSingleLine) != 0) {
    q |= Qt::TextSingleLine;
  }
  return q;
}

}  // namespace

kes::KesString tavResolveFontFamily(const kes::KesString& family) {
  if (!family.IsEmpty() && TavSharedManager::IsFamilyInstalled(family)) {
    return family;
  }
  return TavSharedManager::DefaultFontFamily();
}

void TavSharedFont::FromTextStyle(const TavTextStyle& style) {
  Record record;
  record.family = tavResolveFontFamily(style.fontFamily);
  record.size = style.fontSize ? style.fontSize.Value() : kDefaultFontSize;
  const unsigned int bits = style.fontStyle ? style.fontStyle.Value() : 0;
  record.font = TavSharedManager::GetFont(record.family, record.size, bits);
  record.color =
      TavSharedManager::GetColor(style.textColor ? style.textColor.Value() : kDefaultTextColor);
  record_ = std::make_shared<const Record>(std::move(record));
}

TavSharedFont TavSharedFont::Make(const TavTextStyle& style) {
  TavSharedFont font;
  font.FromTextStyle(style);
  return font;
}

const kes::KesString& TavSharedFont::Family() const {
  // A static empty string lets an empty font still return a reference.
  static const kes::KesString empty;
  return record_ ? record_->family : empty;
}

void TavSharedFont::DrawOnGraphics(TavGraphics& graphics,
                                   const TavRect& rect,
                                   const kes::KesString& text) const {
  DrawText(graphics, rect, text, TavTextLeftTop | TavTextWordWrap);
}

void TavSharedFont::DrawText(TavGraphics& graphics,
                             const TavRect& rect,
                             const kes::KesString& text,
                             unsigned int flags) const {
  QPainter* painter = graphics.GetNativeDC();
  if (painter == nullptr || !record_ || rect.IsEmpty() || text.IsEmpty()) {
    return;
  }
  painter->setFont(*record_->font);
  painter->setPen(*record_->color);
  QString q = toQString(text);
  // Eliding happens before drawing and cuts the text to the rectangle's width, with the ellipsis
  // at the right end.
  if ((flags & TavTextEllipsis) != 0) {
    q = QFontMetrics(*record_->font).elidedText(q, Qt::ElideRight, rect.Width());
  }
  painter->drawText(rect.ToQRect(), qtFlags(flags), q);
}

TavSize TavSharedFont::MeasureText(const kes::KesString& text,
                                   unsigned int flags,
                                   int maxWidth) const {
  if (!record_) {
    return {};
  }
  const QFontMetrics metrics(*record_->font);
  const QString q = toQString(text);
  QRect bounds;
  // Wrapped measuring lays the text out in a rectangle 1 << 20 pixels tall so that height never
  // limits the bounds; otherwise the size is one line's advance by the font's line height.
  if ((flags & TavTextWordWrap) != 0 && maxWidth > 0) {
    bounds = metrics.boundingRect(QRect(0, 0, maxWidth, 1 << 20), qtFlags(flags), q);
  } else {
    bounds = QRect(0, 0, metrics.horizontalAdvance(q), metrics.height());
  }
  TavSize size{bounds.width(), bounds.height()};
  // Only the width changes. Ten characters at size 12 add 10 / 2 + 12 / 3 = 9 pixels, and empty
  // text still adds 4.
  if (record_->family.Compare(TavSharedManager::DefaultFontFamily()) == 0) {
    size.cx += text.GetLength() / 2 + static_cast<int>(record_->size) / 3;
  }
  return size;
}

}  // namespace tav
