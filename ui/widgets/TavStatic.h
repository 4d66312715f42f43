// TavStatic: a multi-line text with an optional line spacing and background colour. Its area
// drags the dialog (it is not a client area).
//
// UI thread only.

#pragma once

#include <cstdint>

#include "TavWidget.h"
#include "TavWidgetKinds.h"

namespace tav {

class TAV_EXPORT TavStatic : public TavWidget {
 public:
  static const TavWidgetKind& Kind();

  // Replaces the text and redraws.
  void ChangeStaticText(const kes::KesString& text);
  void SetLineSpacing(int spacing) { lineSpacing_ = spacing; }
  int LineSpacing() const { return lineSpacing_; }
  void SetBackgroundColor(unsigned int r, unsigned int g, unsigned int b);
  // ARGB; 0 when no background colour is set.
  uint32_t BackgroundColor() const { return background_; }

  int IsTavClientArea() override;
  void OnTavDraw(TavGraphics& graphics) override;

 private:
  int lineSpacing_ = 0;
  uint32_t background_ = 0;
  int hasBackground_ = 0;
};

}  // namespace tav
