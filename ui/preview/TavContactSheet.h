// The contact sheet of the product's artwork: one picture showing every image of the given
// art catalogues in each of its states, at 1x and at 2x, cut and stretched the way the toolkit
// cuts and stretches them, so that a person can judge the whole family at once.
//
// A catalogue is an owner's art/catalog.txt; one line per image:
//   <type> <id> <name> <cut> <backdrop> <use...>
// with <type> "PNG" or "ICON", <cut> one of
//   single | fit | states:<letters> | slices:<n> | nine:<l>,<t>,<r>,<b>@<w>x<h> |
//   frame:<letters>:<l>,<t>,<r>,<b>@<w>x<h> | icon:<px>
// and <backdrop> "desk" (a window's own background, drawn over the desktop), "white" (drawn
// on a white card) or "blue" (drawn on a blue banner or header). The images
// themselves are read through the owner's manifest (resources.txt beside art/): the sheet
// loads them by id as the program does, "PNG" for 1x and "PNG2X" for 2x, so an entry whose
// manifest line is missing shows up as a red cell.
//
//   std::vector<TavArtCatalog> catalogs(1);
//   std::string error;
//   if (tavReadArtCatalog("app/ui/art/catalog.txt", catalogs[0], error)) {
//     QImage sheet = tavRenderContactSheet(catalogs);
//   }
//
// UI thread only (it draws with the toolkit's bitmaps).

#pragma once

#include <QImage>
#include <memory>
#include <string>
#include <vector>

#include "TavResources.h"

namespace tav::preview {

struct TavArtEntry {
  std::string type;
  int id = 0;
  std::string name;
  std::string cut;
  std::string backdrop;
  std::string use;
};

// The owner's manifest as a module table, built at run time from the files it names.
struct TavArtResources {
  std::vector<std::unique_ptr<std::string>> types;
  std::vector<std::unique_ptr<std::vector<unsigned char>>> blobs;
  std::vector<TavResourceItem> items;
  std::string name;
  TavModule module{};
};

struct TavArtCatalog {
  TavArtCatalog();
  ~TavArtCatalog();
  TavArtCatalog(TavArtCatalog&&) noexcept;
  TavArtCatalog& operator=(TavArtCatalog&&) noexcept;

  std::string path;
  std::vector<TavArtEntry> entries;
  // The owner's manifest, loaded as a module table.
  std::unique_ptr<TavArtResources> resources;
};

// Reads the catalogue at |path| and the manifest beside its folder. Returns false with a
// message in |error| for an unreadable file or a malformed line.
bool tavReadArtCatalog(const std::string& path, TavArtCatalog& out, std::string& error);

// Draws the sheet; a null image when there is nothing to draw.
QImage tavRenderContactSheet(const std::vector<TavArtCatalog>& catalogs);

}  // namespace tav::preview
