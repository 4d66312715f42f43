/*
 * Keeps process-wide maps from string or ARGB keys to shared immutable images, fonts and colours,
 * plus a set of installed font family names, all in one Caches object created on first use. Each
 * getter builds a key, returns the stored pointer on a hit, and otherwise builds the object,
 * stores it and returns it, so all callers of one key share one instance. LoadDoubleImage adds a
 * record of missing "PNG2X" variants on top of LoadImage. IsFamilyInstalled collects the family
 * list the first time it is asked, and DefaultFontFamily chooses from that list once. ClearCaches
 * empties the images, the missing variants, the fonts and the colours, but leaves the family set
 * as it is.
 */
#include "TavSharedManager.h"

#include <QFontDatabase>
#include <map>
#include <set>
#include <string>

#include "KesLogger.h"
#include "TavImageDecode.h"
#include "TavModule.h"
#include "TavQt.h"

namespace tav {

namespace {

// The string keys are the formatted keys that the getters build; entries stay until ClearCaches.
struct Caches {
  std::map<std::u16string, std::shared_ptr<const QImage>> images;
  // Keys of "PNG2X" variants looked for and not found (or not decoded).
  std::set<std::u16string> missingVariants;
  std::map<std::u16string, std::shared_ptr<const QFont>> fonts;
  std::map<uint32_t, std::shared_ptr<const QColor>> colors;
  // The set is only read once familiesCollected is true, and IsFamilyInstalled uses that flag to
  // collect lazily.
  std::set<std::u16string> families;
  bool familiesCollected = false;
};

Caches& caches() {
  // The object is never deleted, so the caches never go through destruction order at exit, and
  // shared pointers that statics still hold stay valid.
  static Caches* instance = new Caches();
  return *instance;
}

}  // namespace

std::shared_ptr<const QImage> TavSharedManager::LoadImage(TavModuleHandle module,
                                                          int id,
                                                          const char16_t* type) {
  TAV_DCHECK_UI_THREAD();
  // The handle is a pointer: printed in full so that two modules never share a key.
  const kes::KesString key = kes::KesString::FormatString(
      u"BM-%I64d-%d-%s", static_cast<int64_t>(reinterpret_cast<intptr_t>(module)), id,
      type == nullptr ? u"" : type);
  auto& images = caches().images;
  const auto it = images.find(key.Str());
  if (it != images.end()) {
    return it->second;
  }
  TavResourceData data;
  // A zero result is logged and not cached, so each later call for the same id retries the lookup
  // and logs again.
  if (tavFindResource(module, id, type, data) == 0) {
    kes::Logger entry = KES_LOG(kes::KesLogLevelWarn);
    entry.message.Format(u"Resource Id Not Found: %d With Type: %s", id,
                         type == nullptr ? u"" : type);
    entry >> kes::KesFlushLogNow;
    return nullptr;
  }
  QImage decoded;
  if (!tavDecodeImage(decoded, data.data, data.size)) {
    kes::Logger entry = KES_LOG(kes::KesLogLevelWarn);
    entry.message.Format(u"Resource Not Decoded: %d With Type: %s", id,
                         type == nullptr ? u"" : type);
    entry >> kes::KesFlushLogNow;
    return nullptr;
  }
  // Converting once means every cached image has the same pixel format, whatever the decoder
  // produced.
  auto image =
      std::make_shared<const QImage>(decoded.convertToFormat(QImage::Format_ARGB32_Premultiplied));
  images.emplace(key.Str(), image);
  return image;
}

std::shared_ptr<const QImage> TavSharedManager::LoadDoubleImage(TavModuleHandle module, int id) {
  TAV_DCHECK_UI_THREAD();
  const kes::KesString key = kes::KesString::FormatString(
      u"BM-%I64d-%d-%s", static_cast<int64_t>(reinterpret_cast<intptr_t>(module)), id, u"PNG2X");
  Caches& c = caches();
  const auto it = c.images.find(key.Str());
  if (it != c.images.end()) {
    return it->second;
  }
  // A key already recorded as missing returns null without asking the module again.
  if (c.missingVariants.count(key.Str()) != 0) {
    return nullptr;
  }
  TavResourceData data;
  std::shared_ptr<const QImage> image;
  // A variant the module does carry but cannot be decoded is logged by LoadImage.
  if (tavFindResource(module, id, u"PNG2X", data) != 0) {
    image = LoadImage(module, id, u"PNG2X");
  }
  // Both absent and undecodable variants are recorded, so each one is tried only once until
  // ClearCaches.
  if (!image) {
    c.missingVariants.insert(key.Str());
  }
  return image;
}

std::shared_ptr<const QFont> TavSharedManager::GetFont(const kes::KesString& family,
                                                       unsigned int pixelSize,
                                                       unsigned int style) {
  TAV_DCHECK_UI_THREAD();
  // For example, family "Sans", size 12 and style 3 give the key "Sans ( 12 ) ( 3 )".
  const kes::KesString key =
      kes::KesString::FormatString(u"%s ( %d ) ( %d )", family.GetString(),
                                   static_cast<int>(pixelSize), static_cast<int>(style));
  auto& fonts = caches().fonts;
  const auto it = fonts.find(key.Str());
  if (it != fonts.end()) {
    return it->second;
  }
  QFont font(toQString(family));
  // A size of 0 becomes 1 pixel, but the key keeps the 0, so sizes 0 and 1 are cached as two
  // fonts.
  font.setPixelSize(pixelSize == 0 ? 1 : static_cast<int>(pixelSize));
  // The bits match TavTextStyle::FontStyle (1 bold, 2 italic, 4 underline, 8 strikeout); any other
  // bit only changes the key.
  font.setBold((style & 1) != 0);
  font.setItalic((style & 2) != 0);
  font.setUnderline((style & 4) != 0);
  font.setStrikeOut((style & 8) != 0);
  auto shared = std::make_shared<const QFont>(font);
  fonts.emplace(key.Str(), shared);
  return shared;
}

std::shared_ptr<const QColor> TavSharedManager::GetColor(uint32_t argb) {
  TAV_DCHECK_UI_THREAD();
  auto& colors = caches().colors;
  const auto it = colors.find(argb);
  if (it != colors.end()) {
    return it->second;
  }
  // fromRgba takes alpha from the top eight bits and red, green and blue from the three lower
  // bytes.
  auto color = std::make_shared<const QColor>(QColor::fromRgba(argb));
  colors.emplace(argb, color);
  return color;
}

void TavSharedManager::CollectInstalledFamilies() {
  TAV_DCHECK_UI_THREAD();
  Caches& c = caches();
  // Clearing first lets a second call replace the set instead of adding to it.
  c.families.clear();
  for (const QString& family : QFontDatabase::families()) {
    c.families.insert(fromQString(family).Str());
  }
  c.familiesCollected = true;
}

bool TavSharedManager::IsFamilyInstalled(const kes::KesString& family) {
  Caches& c = caches();
  // The names are compared exactly as Qt reports them, so a different case or spelling counts as
  // not installed.
  if (!c.familiesCollected) {
    CollectInstalledFamilies();
  }
  return c.families.count(family.Str()) != 0;
}

const kes::KesString& TavSharedManager::DefaultFontFamily() {
  TAV_DCHECK_UI_THREAD();
  // The lambda runs only on the first call; later calls return the same string even after
  // ClearCaches.
  static const kes::KesString family = [] {
    for (const char16_t* candidate : {u"Noto Sans CJK SC", u"WenQuanYi Micro Hei"}) {
      if (IsFamilyInstalled(candidate)) {
        return kes::KesString(candidate);
      }
    }
    // defaultFamily gives the family that Qt maps the SansSerif hint to on this system.
    QFont sans;
    sans.setStyleHint(QFont::SansSerif);
    return fromQString(sans.defaultFamily());
  }();
  return family;
}

void TavSharedManager::ClearCaches() {
  TAV_DCHECK_UI_THREAD();
  Caches& c = caches();
  c.images.clear();
  c.missingVariants.clear();
  c.fonts.clear();
  c.colors.clear();
}

size_t TavSharedManager::CachedImageCount() {
  return caches().images.size();
}

}  // namespace tav
