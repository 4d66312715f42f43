// Screens put together from the product's artwork at the places ui/art/README.md gives (the
// message dialog, the sign-in dialog, the floating panel with a drop panel open, the tray
// menu and the panel's menu), so that the contact sheet shows the images the way a person
// meets them, side by side with their neighbours. Only images, texts and their positions:
// the screens are drawn directly, not by the dialogs of the modules.
//
// UI thread only.

#pragma once

#include <QImage>
#include <vector>

#include "TavContactSheet.h"

namespace tav::preview {

// The screens side by side at |scale| (1 or 2: the 2x images on a painter scaled by 2, as on
// a 2x screen); a null image when one of the three catalogues is missing.
QImage tavRenderArtScreens(const std::vector<TavArtCatalog>& catalogs, int scale);

}  // namespace tav::preview
