// TavStaticText: a text in the widget rectangle, placed by its flags. Its area drags the
// dialog (it is not a client area).
//
// UI thread only.

#pragma once

#include "TavWidget.h"
#include "TavWidgetKinds.h"

namespace tav {

enum TavStaticTextFlag : unsigned int {
  TavStaticTextNoWrap = 1,
  TavStaticTextCenter = 2,
  TavStaticTextLineCenter = 4,
  TavStaticTextReverse = 8,
  TavStaticTextLineReverse = 16,
};

// The bit of flag |name| ("NoWrap", "Center", "LineCenter", "Reverse", "LineReverse"), 0 for
// any other name.
TAV_EXPORT unsigned int tavStaticTextFlagOf(const kes::KesString& name);

class TAV_EXPORT TavStaticText : public TavWidget {
 public:
  static const TavWidgetKind& Kind();

  void SetTextFlag(unsigned int flags) { flags_ = flags; }
  unsigned int TextFlag() const { return flags_; }
  // The TavTextFlags the flags stand for.
  unsigned int DrawFlags() const;

  int IsTavClientArea() override;
  void OnTavDraw(TavGraphics& graphics) override;

 private:
  unsigned int flags_ = 0;
};

}  // namespace tav
