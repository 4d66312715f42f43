// Image sets of the widget kinds: one image per widget state (normal, hover, pressed,
// disabled) and the image description records the kinds take. All images come from "PNG"
// resources through the shared image cache; state images are views into the decoded image.
//
// UI thread only.

#pragma once

#include <array>

#include "KesString.h"
#include "TavExport.h"
#include "TavResources.h"
#include "TavSharedBitmap.h"
#include "TavTypes.h"

namespace tav {

// One image per TavWidgetState plus an optional switched-on image.
struct TAV_EXPORT TavStateImages {
  std::array<TavSharedBitmap, 4> state;
  TavSharedBitmap switchedOn;

  // The image of |state| (0..3); an empty bitmap for anything else.
  const TavSharedBitmap& Of(int widgetState) const;
  void Clear();
};

// The four state images (and a fifth, switched-on, image unless its rectangle is all zero)
// cut from one PNG.
struct TavButtonImageFromSingleResource {
  TavModuleHandle module = nullptr;
  int resourceId = 0;
  TavRect normal, hover, pressed, disabled, switchedOn;
};

// One PNG per state; the switched-on PNG is used only when its id is greater than 0.
struct TavButtonImageFromMultipleResources {
  TavModuleHandle module = nullptr;
  int normal = 0, hover = 0, pressed = 0, disabled = 0, switchedOn = 0;
};

// One PNG cut into equal vertical slices named by the letters N, H, P, D, S.
struct TavButtonAutoCutImageResource {
  TavModuleHandle module = nullptr;
  int resourceId = 0;
  kes::KesString cut;
};

// The XML form: one resource per state, each given as module and id (0: absent).
struct TavButtonImageNamedMultiResource {
  TavModuleHandle module = nullptr;
  int normal = 0, hover = 0, pressed = 0, disabled = 0, switchedOn = 0;
};

// The unchecked and the checked image sets, each four state rectangles of one PNG.
struct TavCheckBoxDoubleResources {
  TavModuleHandle module = nullptr;
  int uncheckedId = 0;
  std::array<TavRect, 4> uncheckedRects;
  int checkedId = 0;
  std::array<TavRect, 4> checkedRects;
};
using TavComboImagesFromDoubleResources = TavCheckBoxDoubleResources;

// The automatic-cut form of the double resources: letters n, h, p, d name the slices.
struct TavCheckBoxAutoCutDoubleResources {
  TavModuleHandle module = nullptr;
  int uncheckedId = 0;
  kes::KesString uncheckedCut;
  int checkedId = 0;
  kes::KesString checkedCut;
};

// Loads |rects| (normal, hover, pressed, disabled) of resource |id|; returns 1 when the PNG
// could be loaded.
TAV_EXPORT int tavLoadStateImages(TavModuleHandle module,
                                  int id,
                                  const std::array<TavRect, 4>& rects,
                                  TavStateImages& out);
// Cuts the image into |cut|.GetLength() equal slices (width / n, integer division, full
// height); letter i (upper-cased) names slice i: N, H, P, D state images, S the switched-on
// image; other letters leave their slice unused. Returns 1 when the PNG could be loaded.
TAV_EXPORT int tavLoadAutoCutImages(TavModuleHandle module,
                                    int id,
                                    const kes::KesString& cut,
                                    TavStateImages& out);
// The same cut applied to an image already loaded.
TAV_EXPORT void tavAutoCutImages(const TavSharedBitmap& image,
                                 const kes::KesString& cut,
                                 TavStateImages& out);

// Draws a dotted focus rectangle just inside |rect|.
TAV_EXPORT void tavDrawFocusRect(TavGraphics& graphics, const TavRect& rect);

}  // namespace tav
