// The toolkit's process-wide caches of decoded images, fonts and colours, and the installed
// font families. Entries are never evicted while the process runs; tavModuleTerminate empties
// the caches.
//
// UI thread only; nothing here is locked.

#pragma once

#include <QColor>
#include <QFont>
#include <QImage>
#include <memory>

#include "KesString.h"
#include "TavExport.h"
#include "TavResources.h"

namespace tav {

class TAV_EXPORT TavSharedManager {
 public:
  TavSharedManager() = delete;

  // The decoded image of a resource, cached under "BM-<module>-<id>-<type>"; null when the
  // resource is missing (logged) or cannot be decoded.
  static std::shared_ptr<const QImage> LoadImage(TavModuleHandle module,
                                                 int id,
                                                 const char16_t* type);
  // The "PNG2X" variant of "PNG" resource |id| (the same picture at twice the width and
  // height), cached beside the "PNG" image; null when the module carries none, which is
  // remembered and not logged: most images may have no variant.
  static std::shared_ptr<const QImage> LoadDoubleImage(TavModuleHandle module, int id);
  // The font of |family|, |pixelSize| and style bits, cached under "%s ( %d ) ( %d )".
  static std::shared_ptr<const QFont> GetFont(const kes::KesString& family,
                                              unsigned int pixelSize,
                                              unsigned int style);
  static std::shared_ptr<const QColor> GetColor(uint32_t argb);

  // Collects the installed families (tavModuleInitialize does it once).
  static void CollectInstalledFamilies();
  static bool IsFamilyInstalled(const kes::KesString& family);
  // The first installed of "Noto Sans CJK SC" and "WenQuanYi Micro Hei", else Qt's default
  // sans serif family; computed once.
  static const kes::KesString& DefaultFontFamily();

  static void ClearCaches();
  static size_t CachedImageCount();
};

}  // namespace tav
