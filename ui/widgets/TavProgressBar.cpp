/*
 * Registers the progress bar kind with two properties, the second under two names, each applied
 * only when its numbers read without error. Images come from two PNG resources of one module. The
 * position is stored as given, and OnTavDraw decides how much bar it shows.
 */
#include "TavProgressBar.h"

namespace tav {

namespace {

TavProgressBar& bar(TavWidget& w) {
  return static_cast<TavProgressBar&>(w);
}

int applyImages(TavWidget& w, const TavPropertyArgs& args) {
  TavPropertyReader in(args);
  TavPorgressImageFromSingleResource images;
  images.module = in.NextModule();
  images.backgroundId = static_cast<int>(in.NextNumber());
  images.barId = static_cast<int>(in.NextNumber());
  if (!in.Ok()) {
    return 0;
  }
  bar(w).SetProgressBarImages(images);
  return 1;
}

int applyPos(TavWidget& w, const TavPropertyArgs& args) {
  TavPropertyReader in(args);
  const int64_t pos = in.NextNumber();
  if (!in.Ok()) {
    return 0;
  }
  bar(w).SetPogressPos(static_cast<int>(pos));
  return 1;
}

const TavWidgetProperty kProperties[] = {
    {{u"SetProgressBarImages"}, u"module, backgroundId, barId", applyImages},
    {{u"ProgressPos", u"SetPogressPos"}, u"position 0..100", applyPos},
};

const TavWidgetKind kKind{u"TavProgressBar",
                          [] { return static_cast<TavWidget*>(new TavProgressBar); }, kProperties,
                          tavWidgetIs<TavProgressBar>};

}  // namespace

const TavWidgetKind& TavProgressBar::Kind() {
  return kKind;
}

void TavProgressBar::SetProgressBarImages(const TavPorgressImageFromSingleResource& images) {
  // Both bitmaps are reset first, so an earlier image does not survive a load that fails.
  background_ = TavSharedBitmap();
  bar_ = TavSharedBitmap();
  background_.LoadFrom(images.module, images.backgroundId, u"PNG");
  bar_.LoadFrom(images.module, images.barId, u"PNG");
}

void TavProgressBar::SetPogressPos(int position) {
  // No clamping: an out-of-range position is kept and simply draws no bar.
  position_ = position;
  TavRedraw();
}

void TavProgressBar::OnTavDraw(TavGraphics& graphics) {
  const TavRect& rect = GetWidgetRect();
  background_.DrawOnGraphics(graphics, rect);
  if (position_ > 0 && position_ <= 100) {
    // Multiplying before dividing keeps precision: a 250-pixel bar at 40 is 250*40/100 = 100
    // pixels wide.
    const int width = rect.Width() * position_ / 100;
    bar_.DrawOnGraphics(graphics, TavRect{rect.left, rect.top, rect.left + width, rect.bottom});
  }
}

}  // namespace tav
