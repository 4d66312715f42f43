// TavPopupMenu: the toolkit's own context menu. A frameless, translucent popup window drawn
// with a nine-piece background, one row per item with optional icons, a highlight image under
// the highlighted row and two text styles (normal and highlighted). Derived menus fill the
// layouts, images and items (usually in OnTavCreate) and receive the items' commands in
// OnTavMenuCommand.
//
//   class TrayMenu : public tav::TavPopupMenu {
//    public:
//     explicit TrayMenu(tav::TavDialog* owner) : TavPopupMenu(owner) {}
//    protected:
//     void OnTavCreate() override {
//       SetPopupMenuItemLayout({33, 30, 33, 114u, 2, 2, 2, 2, 0, 16, 40, 5});
//       LoadBackgroundImage(module, 128, stretching);
//       LoadHighlightBackgroundImage({module, 132, 133, 134});
//       AddMenuItem(1, u"Open", module, 129, u"NS");
//     }
//     void OnTavMenuCommand(const tav::TavPopupMenuCommand& command) override { ... }
//   };
//   auto* menu = new TrayMenu(nullptr);
//   menu->SetPopupMenuLayout({tav::TavPopupMenuAnchorBottomRight, 0, x, 0, y});
//   menu->CreateTavMenu();
//   menu->ShowTavMenu();   // the toolkit deletes the menu once its window is gone
//
// Measuring (at creation). Rows belong to the items in their order; with a fixed width the
// first item takes the first-row height and highlight image, the last item the last-row ones
// (a single item the first-row ones) and the others the middle ones; without a fixed width
// every item row is a middle row (a single item a last row) and has no highlight image. A
// separator is a thin row of its own at its place, drawn as a faint line. The first row starts
// at the top inset, rows are separated by the spacing, and the bottom inset closes the menu,
// so without separators the height is first + last + (n - 2) x middle + (n - 1) x spacing +
// the insets. The width is the fixed width plus the left and right insets, else the widest
// text plus the text's left edge and right margin. The anchor places the menu's top-left (0),
// top-right (1), bottom-left (2) or bottom-right (3) corner at the layout's point; a menu that
// would reach past the screen holding that point is moved back onto it.
//
// Drawing. The highlighted item gets its highlight image stretched from the left inset to the
// right inset over its row, its highlighted icon (the checked one when checked and present) and
// its text in the highlighted style; any other item gets its normal icon (the checked one when
// checked and present) and its text in the normal style. Icons keep their size, centred on
// (icon centre, row centre); texts are left-aligned and vertically centred between the text's
// left edge and the right margin. Icons are cut from a PNG into equal slices side by side, one
// per letter of the cut text: "n" is the normal icon, "s" the highlighted one, other letters
// are left unused ("NS", "nxs").
//
// Input. The row under the pointer is highlighted; when the pointer has rested on it for 200
// ms the menu hears OnTavMenuCommand({TavPopupMenuCommandHover, id}), again after every move.
// A left-button release on the highlighted item sends {TavPopupMenuCommandClick, id} and then
// destroys the menu. Up and Down move the highlight over the items (round the ends), Home and
// End go to the first and the last, Enter, Return or Space clicks the highlighted item, and
// Escape closes the menu without a command. A press outside the menu, the application losing
// activation (Qt then closes its popups) and the window manager's close destroy the menu
// without a command.
//
// Lifecycle: constructed with new -> set up -> CreateTavMenu (OnTavCreate, measuring, placing,
// OnTavAfterCreate) -> ShowTavMenu -> a click, Escape or a loss of activation destroys the
// window (OnTavDestroy) -> the toolkit deletes the object after the current event. Never
// delete a menu yourself once its window exists; DestroyTavMenu also ends a menu that never
// had one.
//
// UI thread only.

#pragma once

#include <QImage>
#include <QPointer>
#include <cstdint>
#include <vector>

#include "KesString.h"
#include "TavExport.h"
#include "TavGraphics.h"
#include "TavNullableValue.h"
#include "TavResources.h"
#include "TavSharedBitmap.h"
#include "TavTextStyle.h"
#include "TavTypes.h"

class QWidget;

namespace tav {

class TavDialog;
class TavPopupMenuWindow;

enum TavPopupMenuAnchor : int32_t {
  TavPopupMenuAnchorTopLeft = 0,
  TavPopupMenuAnchorTopRight = 1,
  TavPopupMenuAnchorBottomLeft = 2,
  TavPopupMenuAnchorBottomRight = 3,
};

// Where the menu goes, in screen coordinates: the anchor (TavPopupMenuAnchor) says which of
// |left| or |right| takes the menu's left or right edge, and which of |top| or |bottom| its top
// or bottom edge.
struct TavPopupMenuLayout {
  int32_t anchor = TavPopupMenuAnchorTopLeft;
  int32_t left = 0;
  int32_t right = 0;
  int32_t top = 0;
  int32_t bottom = 0;
};

struct TavPopupMenuItemLayout {
  int32_t firstRowHeight = 0;
  int32_t middleRowHeight = 0;
  int32_t lastRowHeight = 0;
  TavNullableValue<unsigned int> fixedWidth;  // set: the fixed-width mode
  int32_t topInset = 0;
  int32_t bottomInset = 0;
  int32_t leftInset = 0;
  int32_t rightInset = 0;
  int32_t spacing = 0;          // between two rows
  int32_t iconCenter = 0;       // x of the icons' centre
  int32_t textLeft = 0;         // x where the texts start
  int32_t textRightMargin = 0;  // room right of the texts
};

// The highlight images ("PNG" resources of |module|) of the first, the middle and the last
// row.
struct TavPopupMenuHighlightImageFixedSize {
  TavModuleHandle module = nullptr;
  int firstRowId = 0;
  int middleRowId = 0;
  int lastRowId = 0;
};

enum TavPopupMenuCommandKind : int32_t {
  TavPopupMenuCommandClick = 0,  // the item was clicked (or chosen with the keyboard)
  TavPopupMenuCommandHover = 1,  // the pointer rested on the item
};

struct TavPopupMenuCommand {
  int32_t kind = TavPopupMenuCommandClick;
  uint32_t id = 0;
  bool operator==(const TavPopupMenuCommand&) const = default;
};

class TAV_EXPORT TavPopupMenu {
 public:
  // |owner| is the dialog the menu belongs to (may be null); the menu's window has no owner.
  explicit TavPopupMenu(TavDialog* owner);
  TavPopupMenu(const TavPopupMenu&) = delete;
  TavPopupMenu& operator=(const TavPopupMenu&) = delete;

  // Virtual operations, in slot order.
  virtual ~TavPopupMenu();
  virtual void OnTavCreate();
  virtual void OnTavAfterCreate();
  // The window is going (after a click, Escape, a loss of activation or DestroyTavMenu).
  virtual void OnTavDestroy();
  virtual void OnTavMenuCommand(const TavPopupMenuCommand& command);

  // Items, in the order added. |iconCut| and |checkedIconCut| name the slices of the icon
  // images ("NS"); a null or empty cut, or an image that cannot be loaded, leaves the item
  // without those icons.
  void AddMenuItem(uint32_t id, const kes::KesString& text);
  void AddMenuItem(uint32_t id,
                   const kes::KesString& text,
                   TavModuleHandle module,
                   int iconId,
                   const char16_t* iconCut);
  void AddMenuItem(uint32_t id,
                   const kes::KesString& text,
                   TavModuleHandle module,
                   int iconId,
                   const char16_t* iconCut,
                   int checkedIconId,
                   const char16_t* checkedIconCut);
  void AddMenuSeperator(uint32_t id);
  // Sets the checked flag of the first item with |id| (separators are no items).
  void SetSelected(uint32_t id, int checked);

  void SetNormalTextStyle(const TavTextStyle& style);
  void SetHighlightTextStyle(const TavTextStyle& style);
  // The normal text style.
  const TavTextStyle& GetTextStyle() const { return normalStyle_; }

  // Returns 1 when the window exists (also when it already did).
  int CreateTavMenu();
  void ShowTavMenu();
  void HideTavMenu();
  void DestroyTavMenu();
  QWidget* WindowHandle() const;
  TavDialog* OwnerDialog() const { return owner_; }

  // The menu's rectangle on the screen, as measured at creation.
  const TavRect& MenuRect() const { return menuRect_; }
  // The menu's picture as the window shows it, at |devicePixelRatio|.
  QImage RenderPicture(qreal devicePixelRatio = 1.0) const;

  // Input, in client coordinates (the window feeds these).
  void OnWmMouseMove(const TavPoint& point);
  void OnWmMouseHover();
  void OnWmMouseLeave();
  void OnWmLButtonUp(const TavPoint& point);
  // A press of any button; outside the menu it closes the menu.
  void OnWmMouseDown(const TavPoint& point);
  // Returns 1 when the key was used.
  int OnWmKeyDown(int virtualKey);

 protected:
  void SetPopupMenuLayout(const TavPopupMenuLayout& layout) { layout_ = layout; }
  void SetPopupMenuItemLayout(const TavPopupMenuItemLayout& layout) { itemLayout_ = layout; }
  // The nine-piece background; returns 1 when the image was loaded.
  int LoadBackgroundImage(TavModuleHandle module, int id, const TavImageStretching& stretching);
  // Returns 1 when all three images were loaded.
  int LoadHighlightBackgroundImage(const TavPopupMenuHighlightImageFixedSize& images);

 private:
  enum class EntryKind { kItem, kSeparator };
  enum class RowKind { kFirst, kMiddle, kLast };
  struct Entry {
    EntryKind kind = EntryKind::kItem;
    uint32_t id = 0;
    kes::KesString text;
    const TavSharedBitmap* highlight = nullptr;  // assigned when measuring
    int32_t top = 0;
    int32_t bottom = 0;
    int32_t height = 0;
    int32_t center = 0;
    TavSharedBitmap normalIcon;
    TavSharedBitmap highlightIcon;
    TavSharedBitmap checkedNormalIcon;
    TavSharedBitmap checkedHighlightIcon;
    int checked = 0;
  };

  static void CutIcons(TavModuleHandle module,
                       int id,
                       const char16_t* cut,
                       TavSharedBitmap& normal,
                       TavSharedBitmap& highlighted);
  void MeasureRect();
  void PlaceOnScreen();
  void DrawMenu(TavGraphics& graphics) const;
  void TavRedraw();
  // The item whose row holds |point| (inside the menu), or -1.
  int ItemAt(const TavPoint& point) const;
  void SetHighlighted(int index);
  // Moves the highlight |step| items on (round the ends).
  void StepHighlight(int step);
  // Sends the click command of the highlighted item and destroys the menu.
  void ClickHighlighted();

  TavDialog* owner_ = nullptr;
  QPointer<TavPopupMenuWindow> window_;
  bool destroyed_ = false;

  TavPopupMenuLayout layout_;
  TavTextStyle normalStyle_;
  TavTextStyle highlightStyle_;
  TavImageStretching stretching_;
  std::vector<TavSharedBitmap> backgroundPieces_;
  std::vector<Entry> entries_;
  int highlighted_ = -1;
  TavPopupMenuItemLayout itemLayout_;
  TavSharedBitmap highlightImages_[3];
  TavRect menuRect_;
};

}  // namespace tav
