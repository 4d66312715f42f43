// Drawing a nine-piece background (TavSharedBitmap::LoadNinePieces) over a rectangle: the
// corners at their border sizes, the edges stretched along their side and the centre over the
// rest, each piece stretched whole into its part (the containers' rule).
//
//   tavDrawNinePieces(graphics, pieces_, stretching_, TavRect{0, 0, width, height});
//
// UI thread only.

#pragma once

#include <vector>

#include "TavExport.h"
#include "TavGraphics.h"
#include "TavSharedBitmap.h"
#include "TavTypes.h"

namespace tav {

// Nothing is drawn unless |pieces| holds nine bitmaps; unset borders count as 0.
TAV_EXPORT void tavDrawNinePieces(TavGraphics& graphics,
                                  const std::vector<TavSharedBitmap>& pieces,
                                  const TavImageStretching& stretching,
                                  const TavRect& destination);

}  // namespace tav
