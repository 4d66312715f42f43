/*
 * Builds a contact-sheet picture of artwork from text catalogues. tavReadArtCatalog parses one
 * catalogue's entries and loads the manifest next to its folder into an in-memory module, whose
 * items point into type strings and byte blobs that the catalogue owns. tavRenderContactSheet
 * loads each entry's 1x and 2x images from that module and turns them into cells according to the
 * entry's cut. The cut can give states, slices, nine-piece samples, frames or icon sizes. It then
 * measures every row and paints a title, the screens from tavRenderArtScreens, a heading for each
 * catalogue, and one labelled row per entry, with the 1x line above the 2x line.
 */
#include "TavContactSheet.h"

#include <QFile>
#include <QFileInfo>
#include <QPainter>
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "TavArtScreens.h"
#include "TavBitmapDC.h"
#include "TavGraphics.h"
#include "TavQt.h"
#include "TavResources.h"
#include "TavSharedBitmap.h"
#include "TavSharedManager.h"

namespace tav::preview {

TavArtCatalog::TavArtCatalog() = default;
TavArtCatalog::~TavArtCatalog() = default;
TavArtCatalog::TavArtCatalog(TavArtCatalog&&) noexcept = default;
TavArtCatalog& TavArtCatalog::operator=(TavArtCatalog&&) noexcept = default;

namespace {

constexpr int kMargin = 24;
constexpr int kLabelWidth = 300;
constexpr int kGap = 16;
constexpr int kPad = 6;
constexpr int kCaptionHeight = 16;
const QColor kSheetColor(0xF7, 0xF8, 0xFA);
const QColor kDeskBackdrop(0xE3, 0xE8, 0xEE);
const QColor kWhiteBackdrop(0xFF, 0xFF, 0xFF);
const QColor kBlueBackdrop(0x2F, 0x7B, 0xE5);
const QColor kHighlightBackdrop(0x2F, 0x80, 0xED);
const QColor kInkColor(0x2B, 0x34, 0x41);
const QColor kQuietInk(0x7A, 0x86, 0x96);

// Returns false only when the file cannot be opened; lines are added to the vector, which is not
// cleared first.
bool readLines(const std::string& path, std::vector<std::string>& lines) {
  std::ifstream in(path);
  if (!in) {
    return false;
  }
  std::string line;
  while (std::getline(in, line)) {
    lines.push_back(line);
  }
  return true;
}

// Both parsers skip lines that hold only spaces, tabs or carriage returns, and lines whose first
// other character is #.
bool isBlankOrComment(const std::string& line) {
  const size_t first = line.find_first_not_of(" \t\r");
  return first == std::string::npos || line[first] == '#';
}

// Each line is "type id file", with the file named relative to the manifest's folder; parsing
// stops at the first bad line or unreadable file, and any items added before it stay in out.
bool loadManifest(const std::string& path, TavArtResources& out, std::string& error) {
  std::vector<std::string> lines;
  if (!readLines(path, lines)) {
    error = "cannot read " + path;
    return false;
  }
  const std::string base = QFileInfo(QString::fromStdString(path)).absolutePath().toStdString();
  for (const std::string& line : lines) {
    if (isBlankOrComment(line)) {
      continue;
    }
    std::istringstream fields(line);
    std::string type;
    int id = 0;
    std::string file;
    if (!(fields >> type >> id >> file)) {
      error = path + ": bad line '" + line + "'";
      return false;
    }
    QFile bytes(QString::fromStdString(base + "/" + file));
    if (!bytes.open(QIODevice::ReadOnly)) {
      error = path + ": cannot read " + file;
      return false;
    }
    const QByteArray data = bytes.readAll();
    // Types and blobs are held through unique_ptr, so growing these vectors never moves the
    // strings and bytes that earlier items already point to.
    out.types.push_back(std::make_unique<std::string>(type));
    out.blobs.push_back(std::make_unique<std::vector<unsigned char>>(data.begin(), data.end()));
    const std::vector<unsigned char>& blob = *out.blobs.back();
    out.items.push_back(
        TavResourceItem{out.types.back()->c_str(), id, blob.data(), blob.data() + blob.size()});
  }
  out.name = path;
  // The module points into name and items, so no item may be added after this; a push_back could
  // reallocate the array the module refers to.
  out.module = TavModule{out.name.c_str(), out.items.data(), out.items.size()};
  return true;
}

// Draws |view| stretched over a new transparent picture of |width| x |height|.
QImage drawView(const TavSharedBitmap& view, int width, int height) {
  // Create returns 0 on failure, which gives a null image.
  TavBitmapDC surface;
  if (surface.Create(width, height) == 0) {
    return QImage();
  }
  TavGraphics graphics;
  graphics.Attach(&surface);
  view.DrawOnGraphics(graphics, TavRect{0, 0, width, height});
  graphics.Detach();
  // copy() takes a deep copy of the pixels before surface goes out of scope.
  return surface.Image().copy();
}

// Cuts |source| into nine pieces and stretches them over |width| x |height| the way a dialog
// background is drawn: corners at their size, edges and centre from one column, row or pixel.
QImage drawNinePieces(const TavSharedBitmap& source,
                      const std::array<int, 4>& borders,
                      int width,
                      int height) {
  TavBitmapDC surface;
  if (surface.Create(width, height) == 0) {
    return QImage();
  }
  const auto [l, t, r, b] = borders;
  // Pieces are numbered row by row, from 0 at the top left to 8 at the bottom right, as the parts
  // table uses them.
  const std::array<TavSharedBitmap, 9> pieces = source.CutNinePieces(l, t, r, b);
  struct Part {
    int piece;
    QRect destination;
    bool oneColumn;
    bool oneRow;
  };
  const int w = width;
  const int h = height;
  const Part parts[9] = {
      {0, QRect(0, 0, l, t), false, false},
      {2, QRect(w - r, 0, r, t), false, false},
      {6, QRect(0, h - b, l, b), false, false},
      {8, QRect(w - r, h - b, r, b), false, false},
      {1, QRect(l, 0, w - r - l, t), true, false},
      {7, QRect(l, h - b, w - r - l, b), true, false},
      {3, QRect(0, t, l, h - b - t), false, true},
      {5, QRect(w - r, t, r, h - b - t), false, true},
      {4, QRect(l, t, w - r - l, h - b - t), true, true},
  };
  TavGraphics graphics;
  graphics.Attach(&surface);
  QPainter* painter = graphics.GetNativeDC();
  for (const Part& part : parts) {
    const TavSharedBitmap& piece = pieces[part.piece];
    const TavRect valid = piece.GetValidRect();
    // A piece is skipped when it has no image, an empty valid rectangle or a destination with no
    // area, as with a zero border.
    if (piece.SharedImage() == nullptr || valid.IsEmpty() || part.destination.isEmpty()) {
      continue;
    }
    // Edges read only their first column or row, and the centre reads only its top-left pixel;
    // drawImage then stretches that over the destination. Corners read their whole valid
    // rectangle.
    const QRect from(valid.left, valid.top, part.oneColumn ? 1 : valid.Width(),
                     part.oneRow ? 1 : valid.Height());
    painter->drawImage(part.destination, *piece.SharedImage(), from);
  }
  graphics.Detach();
  return surface.Image().copy();
}

struct Cell {
  QImage picture;
  QString caption;
  QColor backdrop;  // when valid, instead of the image's own backdrop
};

// Parses "l,t,r,b@WxH".
bool parseStretch(const std::string& text, std::array<int, 4>& borders, int& width, int& height) {
  // All six numbers must parse: "20,120,20,20@360x250" gives borders {20, 120, 20, 20} and a 360 x
  // 250 sample.
  return std::sscanf(text.c_str(), "%d,%d,%d,%d@%dx%d", &borders[0], &borders[1], &borders[2],
                     &borders[3], &width, &height) == 6;
}

QImage missingPicture() {
  QImage image(48, 24, QImage::Format_ARGB32_Premultiplied);
  image.fill(QColor(0xE5, 0x48, 0x4D));
  return image;
}

// The cells of one image at |scale| (1 or 2): one per state, slice or stretched sample.
std::vector<Cell> cellsOf(const TavArtEntry& entry, const TavSharedBitmap& image, int scale) {
  if (!image.IsBitmapValid()) {
    return {Cell{missingPicture(), QStringLiteral("missing")}};
  }
  const int width = image.GetValidWidth();
  const int height = image.GetValidHeight();
  const std::string& cut = entry.cut;
  std::vector<Cell> cells;
  // Cuts count equal-width slices and drops any leftover columns: a width of 50 with 3 slices
  // gives three 16-pixel slices, and a count of 0 gives no cells.
  auto slicesOf = [&](int count, auto captionOf) {
    const int sliceWidth = count > 0 ? width / count : width;
    for (int i = 0; i < count; ++i) {
      TavSharedBitmap slice;
      slice.FromPartialOf(&image, TavRect{i * sliceWidth, 0, (i + 1) * sliceWidth, height});
      cells.push_back(Cell{drawView(slice, sliceWidth, height), captionOf(i)});
    }
  };
  // rfind with position 0 matches only at the start, so it tests for a prefix; "states:nhps" gives
  // four slices captioned n, h, p and s.
  if (cut.rfind("states:", 0) == 0) {
    const std::string letters = cut.substr(7);
    slicesOf(static_cast<int>(letters.size()),
             [&](int i) { return QString(QChar(letters[static_cast<size_t>(i)])); });
    // A menu icon's "s" slice is drawn on the menu's highlight row.
    for (size_t i = 0; i < cells.size() && i < letters.size(); ++i) {
      if (letters[i] == 's') {
        cells[i].backdrop = kHighlightBackdrop;
      }
    }
  } else if (cut.rfind("slices:", 0) == 0) {
    slicesOf(std::atoi(cut.c_str() + 7), [](int i) { return QString::number(i); });
  } else if (cut.rfind("nine:", 0) == 0) {
    std::array<int, 4> borders{};
    int sampleWidth = 0;
    int sampleHeight = 0;
    cells.push_back(Cell{drawView(image, width, height), QStringLiteral("image")});
    // Borders and sample size are logical pixels and double at scale 2; if parsing fails, only the
    // "image" cell is left.
    if (parseStretch(cut.substr(5), borders, sampleWidth, sampleHeight)) {
      for (int& border : borders) {
        border *= scale;
      }
      cells.push_back(
          Cell{drawNinePieces(image, borders, sampleWidth * scale, sampleHeight * scale),
               QStringLiteral("nine pieces, %1 x %2").arg(sampleWidth).arg(sampleHeight)});
    }
  } else if (cut.rfind("frame:", 0) == 0) {
    // The form is "frame:LETTERS:l,t,r,b@WxH", which stretches one slice per letter as nine
    // pieces; a missing second colon, no letters or bad sizes give no cells.
    const size_t colon = cut.find(':', 6);
    const std::string letters = cut.substr(6, colon - 6);
    std::array<int, 4> borders{};
    int sampleWidth = 0;
    int sampleHeight = 0;
    if (colon != std::string::npos && !letters.empty() &&
        parseStretch(cut.substr(colon + 1), borders, sampleWidth, sampleHeight)) {
      for (int& border : borders) {
        border *= scale;
      }
      const int count = static_cast<int>(letters.size());
      const int sliceWidth = width / count;
      for (int i = 0; i < count; ++i) {
        TavSharedBitmap slice;
        slice.FromPartialOf(&image, TavRect{i * sliceWidth, 0, (i + 1) * sliceWidth, height});
        cells.push_back(
            Cell{drawNinePieces(slice, borders, sampleWidth * scale, sampleHeight * scale),
                 QString(QChar(letters[static_cast<size_t>(i)]))});
      }
    }
  } else if (cut.rfind("icon:", 0) == 0) {
    // Each listed size is doubled at scale 2, and the aspect ratio is ignored.
    for (int size : {16, 22, 24, 32, 48, 64}) {
      const int pixels = size * scale;
      cells.push_back(Cell{image.SharedImage()->scaled(pixels, pixels, Qt::IgnoreAspectRatio,
                                                       Qt::SmoothTransformation),
                           QString::number(size)});
    }
  } else {
    // Any other cut shows the image once, with no caption.
    cells.push_back(Cell{drawView(image, width, height), QString()});
  }
  return cells;
}

// A heading row has a null entry and sets only heading and height; an entry row keeps its 1x cells
// in cells[0] and its 2x cells in cells[1].
struct Row {
  const TavArtEntry* entry = nullptr;
  QString heading;  // a catalogue's heading instead of an entry
  std::vector<Cell> cells[2];
  int height = 0;
  int width = 0;
};

// This is the tallest cell plus padding and caption: a 26-high picture gives 26 + 12 + 16 = 54.
int lineHeight(const std::vector<Cell>& cells) {
  int height = 0;
  for (const Cell& cell : cells) {
    height = std::max(height, cell.picture.height() + 2 * kPad + kCaptionHeight);
  }
  return height;
}

// Adds each padded width plus the gap after it, including the gap after the last cell.
int lineWidth(const std::vector<Cell>& cells) {
  int width = 0;
  for (const Cell& cell : cells) {
    width += cell.picture.width() + 2 * kPad + kGap;
  }
  return width;
}

void drawLine(QPainter& painter,
              const std::vector<Cell>& cells,
              int x,
              int y,
              const QColor& backdrop,
              const QFont& captionFont) {
  painter.setFont(captionFont);
  for (const Cell& cell : cells) {
    const QRect box(x, y, cell.picture.width() + 2 * kPad, cell.picture.height() + 2 * kPad);
    // A cell's own backdrop, such as the highlight on "s" slices, takes the place of the row's
    // backdrop.
    const QColor& fill = cell.backdrop.isValid() ? cell.backdrop : backdrop;
    painter.fillRect(box, fill);
    // White cells get a one-pixel outline so that their edge shows against the sheet.
    if (fill == kWhiteBackdrop) {
      painter.setPen(QColor(0xDD, 0xE2, 0xE9));
      painter.drawRect(box.adjusted(0, 0, -1, -1));
    }
    painter.drawImage(QPoint(x + kPad, y + kPad), cell.picture);
    painter.setPen(kQuietInk);
    // The caption box is at least 120 wide, even under narrow pictures.
    painter.drawText(QRect(x, box.bottom() + 1, std::max(box.width(), 120), kCaptionHeight),
                     Qt::AlignLeft | Qt::AlignVCenter, cell.caption);
    x += box.width() + kGap;
  }
}

}  // namespace

// Each line is "type id name cut backdrop", and the rest of the line, spaces included, becomes
// use. out is reset before parsing, and after a failure it keeps whatever was parsed so far.
bool tavReadArtCatalog(const std::string& path, TavArtCatalog& out, std::string& error) {
  std::vector<std::string> lines;
  if (!readLines(path, lines)) {
    error = "cannot read " + path;
    return false;
  }
  out = TavArtCatalog();
  out.path = path;
  for (const std::string& line : lines) {
    if (isBlankOrComment(line)) {
      continue;
    }
    std::istringstream fields(line);
    TavArtEntry entry;
    if (!(fields >> entry.type >> entry.id >> entry.name >> entry.cut >> entry.backdrop)) {
      error = path + ": bad line '" + line + "'";
      return false;
    }
    std::getline(fields >> std::ws, entry.use);
    out.entries.push_back(entry);
  }
  // The manifest lies beside the art folder that holds the catalogue.
  const QString artFolder = QFileInfo(QString::fromStdString(path)).absolutePath();
  // The manifest is resources.txt in the parent of the catalogue's folder.
  const std::string manifest =
      QFileInfo(artFolder + QStringLiteral("/../resources.txt")).absoluteFilePath().toStdString();
  // resources lives on the heap, so the module and its item pointers stay in place when the
  // catalogue is moved.
  out.resources = std::make_unique<TavArtResources>();
  return loadManifest(manifest, *out.resources, error);
}

QImage tavRenderContactSheet(const std::vector<TavArtCatalog>& catalogs) {
  std::vector<Row> rows;
  for (const TavArtCatalog& catalog : catalogs) {
    Row heading;
    heading.heading = QString::fromStdString(catalog.path);
    heading.height = 44;
    rows.push_back(std::move(heading));
    // Rows keep pointers into catalog.entries, so catalogs must not change while rows exists,
    // which holds for the whole of this call.
    const TavModuleHandle module = &catalog.resources->module;
    for (const TavArtEntry& entry : catalog.entries) {
      Row row;
      row.entry = &entry;
      TavSharedBitmap one;
      TavSharedBitmap two;
      // An ICON entry has a single image, shown on both lines; other entries load PNG for 1x and
      // PNG2X for 2x.
      if (entry.type == "ICON") {
        one.LoadFrom(module, entry.id, u"ICON");
        two = one;
      } else {
        one.LoadFrom(module, entry.id, u"PNG");
        two.LoadFrom(module, entry.id, u"PNG2X");
      }
      row.cells[0] = cellsOf(entry, one, 1);
      row.cells[1] = cellsOf(entry, two, 2);
      // The two lines are stacked with one gap between them, and the row is never less than 48
      // high.
      row.height = std::max(lineHeight(row.cells[0]) + lineHeight(row.cells[1]) + kGap, 48);
      row.width = std::max(lineWidth(row.cells[0]), lineWidth(row.cells[1]));
      rows.push_back(std::move(row));
    }
  }
  if (rows.empty()) {
    return QImage();
  }
  // The screens put together from the images, at 1x and at 2x (when every owner is given).
  const QImage screens[2] = {tavRenderArtScreens(catalogs, 1), tavRenderArtScreens(catalogs, 2)};
  int width = 0;
  // The title band is the two margins plus 40 for the title itself.
  int height = 2 * kMargin + 40;
  for (const QImage& screen : screens) {
    if (!screen.isNull()) {
      width = std::max(width, screen.width());
      height += screen.height() + kGap;
    }
  }
  for (const Row& row : rows) {
    width = std::max(width, kLabelWidth + row.width);
    height += row.height + kGap;
  }
  // Each row has already added kLabelWidth for the label column; the side margins are added once,
  // here.
  width += 2 * kMargin;
  QImage sheet(width, height, QImage::Format_ARGB32_Premultiplied);
  sheet.fill(kSheetColor);
  QPainter painter(&sheet);
  painter.setRenderHint(QPainter::TextAntialiasing);
  const QString family = toQString(TavSharedManager::DefaultFontFamily());
  QFont titleFont(family);
  titleFont.setPixelSize(20);
  titleFont.setBold(true);
  QFont headingFont(family);
  headingFont.setPixelSize(16);
  headingFont.setBold(true);
  QFont nameFont(family);
  nameFont.setPixelSize(13);
  nameFont.setBold(true);
  QFont noteFont(family);
  noteFont.setPixelSize(12);

  painter.setPen(kInkColor);
  painter.setFont(titleFont);
  painter.drawText(QRect(kMargin, kMargin, width - 2 * kMargin, 28), Qt::AlignLeft,
                   QStringLiteral("Artwork contact sheet: the screens at 1x and at 2x, then for "
                                  "each image its 1x states (upper line) and 2x states (lower "
                                  "line)"));
  // Content starts below the 40-pixel title band, as the height above assumed.
  int y = kMargin + 40;
  for (const QImage& screen : screens) {
    if (!screen.isNull()) {
      painter.drawImage(QPoint(kMargin, y), screen);
      y += screen.height() + kGap;
    }
  }
  for (const Row& row : rows) {
    if (row.entry == nullptr) {
      painter.setPen(kInkColor);
      painter.setFont(headingFont);
      // The heading text is drawn 12 pixels below the row's top, and a one-pixel rule 4 pixels
      // above the bottom of the 44-pixel row.
      painter.drawText(QRect(kMargin, y + 12, width - 2 * kMargin, 24), Qt::AlignLeft, row.heading);
      painter.fillRect(QRect(kMargin, y + row.height - 4, width - 2 * kMargin, 1),
                       QColor(0xC9, 0xD2, 0xDE));
      y += row.height + kGap;
      continue;
    }
    const TavArtEntry& entry = *row.entry;
    painter.setPen(kInkColor);
    painter.setFont(nameFont);
    painter.drawText(QRect(kMargin, y, kLabelWidth - kGap, 18), Qt::AlignLeft,
                     QStringLiteral("%1 %2  %3")
                         .arg(QString::fromStdString(entry.type))
                         .arg(entry.id)
                         .arg(QString::fromStdString(entry.name)));
    painter.setPen(kQuietInk);
    painter.setFont(noteFont);
    painter.drawText(QRect(kMargin, y + 20, kLabelWidth - kGap, row.height - 20),
                     Qt::AlignLeft | Qt::TextWordWrap,
                     QString::fromStdString(entry.cut + "\n" + entry.use));
    // Any backdrop name other than blue or white falls back to the desk backdrop.
    const QColor backdrop = entry.backdrop == "blue"    ? kBlueBackdrop
                            : entry.backdrop == "white" ? kWhiteBackdrop
                                                        : kDeskBackdrop;
    drawLine(painter, row.cells[0], kMargin + kLabelWidth, y, backdrop, noteFont);
    // The 2x line starts half a gap below the 1x line, while row.height keeps a whole gap between
    // them.
    drawLine(painter, row.cells[1], kMargin + kLabelWidth, y + lineHeight(row.cells[0]) + kGap / 2,
             backdrop, noteFont);
    y += row.height + kGap;
  }
  painter.end();
  return sheet;
}

}  // namespace tav::preview
