// TavBubble: a callout whose size follows its text. Its layout's L or R and T or B are the
// absolute position, in the dialog, of one of its corners (L,T top-left; L,B bottom-left; R,T
// top-right; R,B bottom-right); W and H are not used. It draws a nine-piece image stretched
// to its rectangle and the text inside the margins.
//
// UI thread only.

#pragma once

#include <vector>

#include "TavSharedBitmap.h"
#include "TavWidget.h"
#include "TavWidgetKinds.h"

namespace tav {

struct TavBubbleImageSingleResource {
  TavModuleHandle module = nullptr;
  int resourceId = 0;
  TavImageStretching stretching;
};

class TAV_EXPORT TavBubble : public TavWidget {
 public:
  static const TavWidgetKind& Kind();

  void SetBubbleImage(const TavBubbleImageSingleResource& image);
  void SetTextMargin(int left, int top, int right, int bottom);

  void OnTavMeasureRect(const TavRect& parent, TavRect& out) override;
  void OnTavDraw(TavGraphics& graphics) override;

 private:
  std::vector<TavSharedBitmap> pieces_;
  TavImageStretching stretching_;
  TavRect margin_;
};

}  // namespace tav
