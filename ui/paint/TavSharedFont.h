// TavSharedFont: a font and its text colour from the shared caches, made from a text style
// (family when installed, else the default family; 12 pixels and regular when unset; colour
// 0xFE000000 when unset). Copies share one record.
//
// Text measuring (bubbles, menus): the width of a line in the default family, which stands
// for the wide CJK family the layouts were made for, grows by (characters / 2) + (size / 3)
// so that texts measured for that family keep their room.
//
// UI thread only.

#pragma once

#include <QColor>
#include <QFont>
#include <memory>

#include "KesString.h"
#include "TavExport.h"
#include "TavGraphics.h"
#include "TavTextStyle.h"
#include "TavTypes.h"

namespace tav {

// Text flags of DrawText and MeasureText (bit set).
enum TavTextFlags : unsigned int {
  TavTextLeftTop = 0,
  TavTextHCenter = 1,
  TavTextRight = 2,
  TavTextVCenter = 4,
  TavTextBottom = 8,
  TavTextWordWrap = 16,
  TavTextSingleLine = 32,
  TavTextEllipsis = 64,
};

class TAV_EXPORT TavSharedFont {
 public:
  TavSharedFont() = default;

  void FromTextStyle(const TavTextStyle& style);
  static TavSharedFont Make(const TavTextStyle& style);

  // Draws |text| into |rect| with the default format: top-left, wrapping.
  void DrawOnGraphics(TavGraphics& graphics, const TavRect& rect, const kes::KesString& text) const;
  // Draws with the given TavTextFlags.
  void DrawText(TavGraphics& graphics,
                const TavRect& rect,
                const kes::KesString& text,
                unsigned int flags) const;
  // The size |text| needs on one line (with |maxWidth| > 0 and TavTextWordWrap: wrapped to
  // that width), with the default family's width correction.
  TavSize MeasureText(const kes::KesString& text, unsigned int flags = 0, int maxWidth = 0) const;

  bool IsValid() const { return record_ != nullptr; }
  const QFont* Font() const { return record_ ? record_->font.get() : nullptr; }
  QColor Color() const { return record_ ? *record_->color : QColor(); }
  const kes::KesString& Family() const;
  unsigned int Size() const { return record_ ? record_->size : 0; }

 private:
  struct Record {
    std::shared_ptr<const QFont> font;
    std::shared_ptr<const QColor> color;
    kes::KesString family;
    unsigned int size;
  };
  std::shared_ptr<const Record> record_;
};

// The family a style draws with: its own when installed, else the default family.
TAV_EXPORT kes::KesString tavResolveFontFamily(const kes::KesString& family);

}  // namespace tav
