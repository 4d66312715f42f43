// TavProgressBar: a background image over the whole rectangle and a bar image over the left
// p/100 of it for a position 0 < p <= 100.
//
// UI thread only.

#pragma once

#include "TavSharedBitmap.h"
#include "TavWidget.h"
#include "TavWidgetKinds.h"

namespace tav {

struct TavPorgressImageFromSingleResource {
  TavModuleHandle module = nullptr;
  int backgroundId = 0;
  int barId = 0;
};

class TAV_EXPORT TavProgressBar : public TavWidget {
 public:
  static const TavWidgetKind& Kind();

  void SetProgressBarImages(const TavPorgressImageFromSingleResource& images);
  // Stores the position and redraws.
  void SetPogressPos(int position);
  int ProgressPos() const { return position_; }

  void OnTavDraw(TavGraphics& graphics) override;

 private:
  TavSharedBitmap background_;
  TavSharedBitmap bar_;
  int position_ = 0;
};

}  // namespace tav
