/*
 * Builds a popup menu from items and separators, sizes and places it once at creation, and draws
 * it into an image that the window shows. Items are added first, with icon slices cut from PNG
 * resources. CreateTavMenu then measures every row, sets the menu rectangle and moves it onto a
 * screen. After that, each state change renders a fresh picture through TavRedraw. Pointer and key
 * events from the window move a single highlighted index into entries_ and turn it into hover or
 * click commands. DestroyTavMenu detaches and schedules deletion of the window, and hands the
 * object's own deletion to tavDeferPopupMenuDeletion.
 */
#include "TavPopupMenu.h"

#include <QColor>
#include <QGuiApplication>
#include <QScreen>
#include <algorithm>
#include <string>

#include "TavBitmapDC.h"
#include "TavModule.h"
#include "TavNinePieces.h"
#include "TavPopupMenuWindow.h"
#include "TavSharedFont.h"
#include "TavWidgetEvents.h"

namespace tav {

namespace {

// A separator's row: a faint line across the menu at its middle.
constexpr int32_t kSeparatorHeight = 9;
// The separator line starts and ends this far inside the left and right insets.
constexpr int32_t kSeparatorIndent = 6;
// Scales the normal text colour's alpha: an opaque 255 becomes 255 * 20 / 100 = 51.
constexpr int kSeparatorAlphaPercent = 20;

// Moves |rect| by whole pixels so that it lies on |screen| where it fits; a menu larger than
// the screen keeps its left or top edge on it.
TavRect keptOn(TavRect rect, const QRect& screen) {
  // The right edge is fixed before the left one, so a rect wider than the screen ends with its
  // left edge on it. On a 0..1920 screen, a 2500-wide rect at 0 first moves by -580, then back by
  // +580 to left 0. The vertical order works the same way for the top edge.
  const TavRect s = TavRect::FromQRect(screen);
  if (rect.right > s.right) {
    rect = rect.Offset(s.right - rect.right, 0);
  }
  if (rect.left < s.left) {
    rect = rect.Offset(s.left - rect.left, 0);
  }
  if (rect.bottom > s.bottom) {
    rect = rect.Offset(0, s.bottom - rect.bottom);
  }
  if (rect.top < s.top) {
    rect = rect.Offset(0, s.top - rect.top);
  }
  return rect;
}

// Halves are integer divisions, so an odd size leans right and down: w = 15 at x = 20 covers
// 13..28.
void drawCentred(TavGraphics& graphics, const TavSharedBitmap& icon, int32_t x, int32_t y) {
  if (!icon.IsBitmapValid()) {
    return;
  }
  const int32_t w = icon.GetValidWidth();
  const int32_t h = icon.GetValidHeight();
  icon.DrawOnGraphics(graphics, TavRect{x - w / 2, y - h / 2, x - w / 2 + w, y - h / 2 + h});
}

}  // namespace

TavPopupMenu::TavPopupMenu(TavDialog* owner) : owner_(owner) {
  TAV_DCHECK_UI_THREAD();
}

// The window is detached from this menu before it is deleted.
TavPopupMenu::~TavPopupMenu() {
  TAV_DCHECK_UI_THREAD();
  // Normally the window is long gone; a menu deleted with its window open (before it was
  // ever shown and destroyed, or at the end of the process) takes it along.
  if (window_) {
    window_->DetachMenu();
    delete window_.data();
  }
}

// Empty hooks for derived menus to override.
void TavPopupMenu::OnTavCreate() {}
void TavPopupMenu::OnTavAfterCreate() {}
void TavPopupMenu::OnTavDestroy() {}
void TavPopupMenu::OnTavMenuCommand(const TavPopupMenuCommand&) {}

// ---------------------------------------------------------------------------------------------
// Set-up

int TavPopupMenu::LoadBackgroundImage(TavModuleHandle module,
                                      int id,
                                      const TavImageStretching& stretching) {
  // The stretching is kept because DrawMenu passes it to tavDrawNinePieces with the pieces.
  stretching_ = stretching;
  backgroundPieces_ = TavSharedBitmap::LoadNinePieces(module, id, stretching);
  return backgroundPieces_.empty() ? 0 : 1;
}

int TavPopupMenu::LoadHighlightBackgroundImage(const TavPopupMenuHighlightImageFixedSize& images) {
  // Each slot is reset to a default bitmap before loading. Success needs the sum of the three
  // LoadFrom results to be 3.
  const int ids[3] = {images.firstRowId, images.middleRowId, images.lastRowId};
  int loaded = 0;
  for (int i = 0; i < 3; ++i) {
    highlightImages_[i] = TavSharedBitmap();
    loaded += highlightImages_[i].LoadFrom(images.module, ids[i], u"PNG");
  }
  return loaded == 3 ? 1 : 0;
}

void TavPopupMenu::CutIcons(TavModuleHandle module,
                            int id,
                            const char16_t* cut,
                            TavSharedBitmap& normal,
                            TavSharedBitmap& highlighted) {
  // A null cut becomes an empty string, which returns at once like a zero id or a failed load.
  const std::u16string letters = cut != nullptr ? std::u16string(cut) : std::u16string();
  TavSharedBitmap image;
  if (id == 0 || letters.empty() || image.LoadFrom(module, id, u"PNG") == 0) {
    return;
  }
  const int count = static_cast<int>(letters.size());
  // Slices are equal integer widths: a 64-pixel image cut "NS" gives 0..32 for the normal icon and
  // 32..64 for the highlighted one. Leftover pixels on the right go unused. An image narrower than
  // the letter count gives no slices, because width is 0.
  const int width = image.GetValidWidth() / count;
  const int height = image.GetValidHeight();
  for (int i = 0; i < count && width > 0; ++i) {
    const TavRect slice{i * width, 0, (i + 1) * width, height};
    // Only ASCII capitals are lowered, so "N" and "n" pick the same target.
    const char16_t letter = letters[i] >= u'A' && letters[i] <= u'Z'
                                ? static_cast<char16_t>(letters[i] - u'A' + u'a')
                                : letters[i];
    if (letter == u'n') {
      image.CutPartial(slice, &normal);
    } else if (letter == u's') {
      image.CutPartial(slice, &highlighted);
    }
  }
}

void TavPopupMenu::AddMenuItem(uint32_t id, const kes::KesString& text) {
  // A zero icon id makes both CutIcons calls return at once, so the item gets no icons.
  AddMenuItem(id, text, nullptr, 0, nullptr, 0, nullptr);
}

void TavPopupMenu::AddMenuItem(uint32_t id,
                               const kes::KesString& text,
                               TavModuleHandle module,
                               int iconId,
                               const char16_t* iconCut) {
  AddMenuItem(id, text, module, iconId, iconCut, 0, nullptr);
}

void TavPopupMenu::AddMenuItem(uint32_t id,
                               const kes::KesString& text,
                               TavModuleHandle module,
                               int iconId,
                               const char16_t* iconCut,
                               int checkedIconId,
                               const char16_t* checkedIconCut) {
  TAV_DCHECK_UI_THREAD();
  Entry entry;
  entry.id = id;
  entry.text = text;
  CutIcons(module, iconId, iconCut, entry.normalIcon, entry.highlightIcon);
  CutIcons(module, checkedIconId, checkedIconCut, entry.checkedNormalIcon,
           entry.checkedHighlightIcon);
  entries_.push_back(std::move(entry));
}

// A separator keeps its id, but SetSelected, ItemAt and StepHighlight only look at items.
void TavPopupMenu::AddMenuSeperator(uint32_t id) {
  TAV_DCHECK_UI_THREAD();
  Entry entry;
  entry.kind = EntryKind::kSeparator;
  entry.id = id;
  entries_.push_back(std::move(entry));
}

// Only the first item with |id| changes, and nothing is redrawn when none matches. Before creation
// TavRedraw returns without drawing.
void TavPopupMenu::SetSelected(uint32_t id, int checked) {
  TAV_DCHECK_UI_THREAD();
  for (Entry& entry : entries_) {
    if (entry.kind == EntryKind::kItem && entry.id == id) {
      entry.checked = checked;
      TavRedraw();
      return;
    }
  }
}

void TavPopupMenu::SetNormalTextStyle(const TavTextStyle& style) {
  // The style is used by the next drawing, but menuRect_ is not measured again, so the size stays
  // as measured at creation.
  normalStyle_ = style;
  TavRedraw();
}

void TavPopupMenu::SetHighlightTextStyle(const TavTextStyle& style) {
  highlightStyle_ = style;
  TavRedraw();
}

// ---------------------------------------------------------------------------------------------
// Window

int TavPopupMenu::CreateTavMenu() {
  TAV_DCHECK_UI_THREAD();
  // An existing window gives 1; a destroyed menu gives 0 and never gets a new window.
  if (window_ || destroyed_) {
    return window_ ? 1 : 0;
  }
  window_ = new TavPopupMenuWindow(this);
  OnTavCreate();
  // DestroyTavMenu sets window_ to null, so a hook that destroys the menu is noticed here.
  if (!window_) {
    return 0;  // destroyed from OnTavCreate
  }
  // Measuring must come first, because placing needs the measured width and height.
  MeasureRect();
  PlaceOnScreen();
  window_->setGeometry(menuRect_.ToQRect());
  OnTavAfterCreate();
  // OnTavAfterCreate may destroy the menu as well.
  return window_ ? 1 : 0;
}

void TavPopupMenu::ShowTavMenu() {
  TAV_DCHECK_UI_THREAD();
  if (!window_) {
    return;
  }
  window_->show();
  window_->raise();
  window_->activateWindow();
  window_->setFocus();
  // The picture is rendered after showing, at the window's devicePixelRatioF.
  TavRedraw();
}

void TavPopupMenu::HideTavMenu() {
  TAV_DCHECK_UI_THREAD();
  if (window_) {
    window_->hide();
  }
}

void TavPopupMenu::DestroyTavMenu() {
  TAV_DCHECK_UI_THREAD();
  // The flag makes repeated calls do nothing, e.g. a command handler's destroy followed by
  // ClickHighlighted's.
  if (destroyed_) {
    return;
  }
  destroyed_ = true;
  if (window_) {
    OnTavDestroy();
    TavPopupMenuWindow* window = window_.data();
    // window_ is cleared before detaching and hiding, so later input handlers find no window and
    // return.
    window_ = nullptr;
    window->DetachMenu();
    window->hide();
    // Deleting the window inside one of its own events would pull the floor from under Qt.
    window->deleteLater();
  }
  // Deletion is scheduled even when no window was ever created.
  tavDeferPopupMenuDeletion([this] { delete this; });
}

QWidget* TavPopupMenu::WindowHandle() const {
  return window_.data();
}

// ---------------------------------------------------------------------------------------------
// Measuring

void TavPopupMenu::MeasureRect() {
  // With top inset 2, spacing 2 and heights 33/30/33 for three items, rows are 2..35, 37..67 and
  // 69..102. The height is 102 plus the bottom inset.
  const TavPopupMenuItemLayout& l = itemLayout_;
  const bool fixedWidth = l.fixedWidth.HasValue();
  const int items = static_cast<int>(std::count_if(
      entries_.begin(), entries_.end(), [](const Entry& e) { return e.kind == EntryKind::kItem; }));
  const TavSharedFont normal = TavSharedFont::Make(normalStyle_);
  const TavSharedFont highlighted = TavSharedFont::Make(highlightStyle_);
  int item = 0;
  int32_t widestText = 0;
  int32_t y = l.topInset;
  for (size_t i = 0; i < entries_.size(); ++i) {
    Entry& entry = entries_[i];
    if (i > 0) {
      y += l.spacing;
    }
    entry.top = y;
    // The highlight pointer is reset on each measure and set only in fixed-width mode.
    entry.highlight = nullptr;
    if (entry.kind == EntryKind::kSeparator) {
      entry.height = kSeparatorHeight;
    } else {
      RowKind row = RowKind::kMiddle;
      if (fixedWidth) {
        // A single item matches item == 0 first and so takes the first-row height and image.
        row = item == 0 ? RowKind::kFirst : item == items - 1 ? RowKind::kLast : RowKind::kMiddle;
        // Points into this object's own three-element array, indexed by the RowKind value.
        entry.highlight = &highlightImages_[static_cast<int>(row)];
      } else {
        // Without a fixed width, only a lone item uses the last-row height; all others use the
        // middle one.
        row = items == 1 ? RowKind::kLast : RowKind::kMiddle;
        // Both styles: a bold highlight must not push the text out of the menu either.
        widestText = std::max({widestText, normal.MeasureText(entry.text).cx,
                               highlighted.MeasureText(entry.text).cx});
      }
      entry.height = row == RowKind::kFirst  ? l.firstRowHeight
                     : row == RowKind::kLast ? l.lastRowHeight
                                             : l.middleRowHeight;
      ++item;
    }
    entry.bottom = entry.top + entry.height;
    // Integer centre: a row from 2 to 35 has its centre at 18.
    entry.center = (entry.top + entry.bottom) / 2;
    y = entry.bottom;
  }
  const int32_t height = y + l.bottomInset;
  // Without a fixed width the menu is as wide as its texts need where they are drawn.
  const int32_t width =
      fixedWidth ? static_cast<int32_t>(l.fixedWidth.Value()) + l.leftInset + l.rightInset
                 : l.textLeft + widestText + l.textRightMargin;
  // At least 1x1, so a menu with no entries still gives a non-empty rect.
  menuRect_ = TavRect{0, 0, std::max(width, 1), std::max(height, 1)};
}

void TavPopupMenu::PlaceOnScreen() {
  const int32_t w = menuRect_.Width();
  const int32_t h = menuRect_.Height();
  const bool fromRight = layout_.anchor == TavPopupMenuAnchorTopRight ||
                         layout_.anchor == TavPopupMenuAnchorBottomRight;
  const bool fromBottom = layout_.anchor == TavPopupMenuAnchorBottomLeft ||
                          layout_.anchor == TavPopupMenuAnchorBottomRight;
  const TavPoint point{fromRight ? layout_.right : layout_.left,
                       fromBottom ? layout_.bottom : layout_.top};
  // Anchor 3 at right = 1900, bottom = 1040 with a 118x104 menu gives left 1782 and top 936.
  const int32_t left = fromRight ? point.x - w : point.x;
  const int32_t top = fromBottom ? point.y - h : point.y;
  menuRect_ = TavRect{left, top, left + w, top + h};
  // The screen holding the anchor point is used, else the primary one. Without any screen the rect
  // is not clamped.
  QScreen* screen = QGuiApplication::screenAt(QPoint(point.x, point.y));
  if (screen == nullptr) {
    screen = QGuiApplication::primaryScreen();
  }
  if (screen != nullptr) {
    menuRect_ = keptOn(menuRect_, screen->geometry());
  }
}

// ---------------------------------------------------------------------------------------------
// Drawing

void TavPopupMenu::TavRedraw() {
  // Before creation, or with an empty rect, nothing is rendered.
  if (!window_ || menuRect_.IsEmpty()) {
    return;
  }
  window_->SetPicture(RenderPicture(window_->devicePixelRatioF()));
}

QImage TavPopupMenu::RenderPicture(qreal devicePixelRatio) const {
  TavBitmapDC surface;
  // Any failed step gives an empty QImage rather than a partial picture.
  if (surface.Create(menuRect_.Width(), menuRect_.Height(), devicePixelRatio) == 0) {
    return QImage();
  }
  TavGraphics graphics;
  if (graphics.Attach(&surface) == 0) {
    return QImage();
  }
  DrawMenu(graphics);
  graphics.Detach();
  return *surface.GetImage();
}

void TavPopupMenu::DrawMenu(TavGraphics& graphics) const {
  const TavPopupMenuItemLayout& l = itemLayout_;
  const int32_t width = menuRect_.Width();
  // The background covers the whole client area, under every row.
  tavDrawNinePieces(graphics, backgroundPieces_, stretching_,
                    TavRect{0, 0, width, menuRect_.Height()});
  const TavSharedFont normal = TavSharedFont::Make(normalStyle_);
  const TavSharedFont highlighted = TavSharedFont::Make(highlightStyle_);
  for (size_t i = 0; i < entries_.size(); ++i) {
    const Entry& entry = entries_[i];
    if (entry.kind == EntryKind::kSeparator) {
      QColor line = normal.Color();
      line.setAlpha(line.alpha() * kSeparatorAlphaPercent / 100);
      const int32_t left = l.leftInset + kSeparatorIndent;
      // With width 118 and insets 2, the line runs from x = 8 to 110 on the row's centre line, 1
      // pixel high.
      const int32_t right = width - l.rightInset - kSeparatorIndent;
      if (right > left && graphics.GetNativeDC() != nullptr) {
        graphics.GetNativeDC()->fillRect(QRect(left, entry.center, right - left, 1), line);
      }
      continue;
    }
    // highlighted_ indexes entries_, not items, so it compares directly with i.
    const bool lit = static_cast<int>(i) == highlighted_;
    // Free-width rows have a null highlight, so only the highlighted text style and icon mark
    // them.
    if (lit && entry.highlight != nullptr) {
      entry.highlight->DrawOnGraphics(
          graphics, TavRect{l.leftInset, entry.top, width - l.rightInset, entry.bottom});
    }
    const TavSharedBitmap& checkedIcon = lit ? entry.checkedHighlightIcon : entry.checkedNormalIcon;
    const TavSharedBitmap& icon = lit ? entry.highlightIcon : entry.normalIcon;
    // A checked icon stands for the item's icon; it is not drawn over it.
    drawCentred(graphics, entry.checked && checkedIcon.IsBitmapValid() ? checkedIcon : icon,
                l.iconCenter, entry.center);
    (lit ? highlighted : normal)
        .DrawText(graphics, TavRect{l.textLeft, entry.top, width - l.textRightMargin, entry.bottom},
                  entry.text, TavTextVCenter);
  }
}

// ---------------------------------------------------------------------------------------------
// Input

int TavPopupMenu::ItemAt(const TavPoint& point) const {
  // Rows are half-open, top to bottom. Points on separators or in spacing gaps give -1.
  if (!TavRect{0, 0, menuRect_.Width(), menuRect_.Height()}.Contains(point)) {
    return -1;
  }
  for (size_t i = 0; i < entries_.size(); ++i) {
    const Entry& entry = entries_[i];
    if (entry.kind == EntryKind::kItem && point.y >= entry.top && point.y < entry.bottom) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

void TavPopupMenu::SetHighlighted(int index) {
  // A redraw happens only when the index changes.
  if (index != highlighted_) {
    highlighted_ = index;
    TavRedraw();
  }
}

void TavPopupMenu::StepHighlight(int step) {
  std::vector<int> items;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].kind == EntryKind::kItem) {
      items.push_back(static_cast<int>(i));
    }
  }
  if (items.empty()) {
    return;
  }
  const int count = static_cast<int>(items.size());
  // A highlight of -1 is not in the list, so the step starts from one end.
  const auto at = std::find(items.begin(), items.end(), highlighted_);
  int next = 0;
  if (at == items.end()) {
    next = step > 0 ? 0 : count - 1;
  } else {
    // The extra + count keeps a negative % result in range. With items at entries 0, 2 and 3,
    // stepping -1 from position 0 gives ((-1 % 3) + 3) % 3 = 2, which is entry 3.
    next = ((static_cast<int>(at - items.begin()) + step) % count + count) % count;
  }
  SetHighlighted(items[next]);
}

void TavPopupMenu::ClickHighlighted() {
  // Callers check highlighted_ >= 0 first; the index is not checked here.
  const TavPopupMenuCommand command{TavPopupMenuCommandClick, entries_[highlighted_].id};
  OnTavMenuCommand(command);
  // The object outlives the command (its deletion waits for the end of the event), and the
  // command may have destroyed the menu already.
  DestroyTavMenu();
}

void TavPopupMenu::OnWmMouseMove(const TavPoint& point) {
  TAV_DCHECK_UI_THREAD();
  if (!window_) {
    return;
  }
  // The popup sees the pointer also outside itself: there nothing is highlighted.
  if (!TavRect{0, 0, menuRect_.Width(), menuRect_.Height()}.Contains(point)) {
    window_->StopHoverWait();
    SetHighlighted(-1);
    return;
  }
  // This runs on each move inside the menu, also within the same row.
  window_->StartHoverWait();
  // Staying in the highlighted row skips the ItemAt scan.
  if (highlighted_ >= 0 && point.y >= entries_[highlighted_].top &&
      point.y < entries_[highlighted_].bottom) {
    return;
  }
  SetHighlighted(ItemAt(point));
}

void TavPopupMenu::OnWmMouseHover() {
  TAV_DCHECK_UI_THREAD();
  if (window_ && highlighted_ >= 0) {
    // Nothing is sent while no item is highlighted.
    OnTavMenuCommand(TavPopupMenuCommand{TavPopupMenuCommandHover, entries_[highlighted_].id});
  }
}

void TavPopupMenu::OnWmMouseLeave() {
  TAV_DCHECK_UI_THREAD();
  if (window_) {
    SetHighlighted(-1);
  }
}

void TavPopupMenu::OnWmMouseDown(const TavPoint& point) {
  TAV_DCHECK_UI_THREAD();
  // A press inside does nothing; choosing happens on release.
  if (window_ && !TavRect{0, 0, menuRect_.Width(), menuRect_.Height()}.Contains(point)) {
    DestroyTavMenu();
  }
}

void TavPopupMenu::OnWmLButtonUp(const TavPoint& point) {
  TAV_DCHECK_UI_THREAD();
  // The release must land on the same item that is highlighted.
  if (window_ && highlighted_ >= 0 && ItemAt(point) == highlighted_) {
    ClickHighlighted();
  }
}

int TavPopupMenu::OnWmKeyDown(int virtualKey) {
  TAV_DCHECK_UI_THREAD();
  if (!window_) {
    return 0;
  }
  // The keyboard takes over from a resting pointer.
  window_->StopHoverWait();
  switch (virtualKey) {
    case TavVkUp:
      StepHighlight(-1);
      return 1;
    case TavVkDown:
      StepHighlight(1);
      return 1;
    case TavVkHome:
      // Clearing the index makes StepHighlight start from the first item, or from the last one for
      // End.
      highlighted_ = -1;
      StepHighlight(1);
      return 1;
    case TavVkEnd:
      highlighted_ = -1;
      StepHighlight(-1);
      return 1;
    case TavVkReturn:
    case TavVkSpace:
      // The key is reported as used even when nothing is highlighted.
      if (highlighted_ >= 0) {
        ClickHighlighted();
      }
      return 1;
    case TavVkEscape:
      DestroyTavMenu();
      return 1;
    default:
      return 0;
  }
}

}  // namespace tav
