/*
 * Splits the destination into a 3 by 3 grid from the four border sizes and draws the nine pieces,
 * in row order, into those cells.
 */
#include "TavNinePieces.h"

namespace tav {

void tavDrawNinePieces(TavGraphics& graphics,
                       const std::vector<TavSharedBitmap>& pieces,
                       const TavImageStretching& stretching,
                       const TavRect& destination) {
  if (pieces.size() != 9) {
    return;
  }
  const int l = stretching.left ? stretching.left.Value() : 0;
  const int t = stretching.top ? stretching.top.Value() : 0;
  const int r = stretching.right ? stretching.right.Value() : 0;
  const int b = stretching.bottom ? stretching.bottom.Value() : 0;
  const int w = destination.Width();
  const int h = destination.Height();
  // Borders of 6 on a 118 by 139 destination give columns 0-6, 6-112, 112-118 and rows 0-6, 6-133,
  // 133-139, shifted below by the destination's corner.
  const TavRect parts[9] = {
      {0, 0, l, t},     {l, 0, w - r, t},     {w - r, 0, w, t},
      {0, t, l, h - b}, {l, t, w - r, h - b}, {w - r, t, w, h - b},
      {0, h - b, l, h}, {l, h - b, w - r, h}, {w - r, h - b, w, h},
  };
  for (int i = 0; i < 9; ++i) {
    pieces[i].DrawOnGraphics(graphics, parts[i].Offset(destination.left, destination.top));
  }
}

}  // namespace tav
