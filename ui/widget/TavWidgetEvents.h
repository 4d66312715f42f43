// The records that carry input to widgets and commands from widgets to their dialog, and the
// small enumerations shared by dialogs and widgets. Coordinates in widget events are
// relative to the widget's own top-left corner.
//
// Value types; UI thread.

#pragma once

#include <cstdint>

#include "KesString.h"
#include "TavExport.h"

namespace tav {

class TavWidget;

enum TavWidgetState {
  TavWidgetStateNormal = 0,
  TavWidgetStateHover = 1,
  TavWidgetStatePressed = 2,
  TavWidgetStateDisabled = 3,
};

enum TavWidgetField {
  TavWidgetFieldText = 1,
  TavWidgetFieldVisibility = 2,
};

// Delivered to widgets that asked to hear about their window (TavDialog::SetWidgetConcerned).
enum TavWidgetConcerned {
  TavWidgetConcernedNone = 0,
  TavWidgetConcernedMoved = 1,
  TavWidgetConcernedWillResize = 2,
  TavWidgetConcernedResized = 4,
};

enum TavDefaultKey {
  TavDefaultKeyNone = 0,
  TavDefaultKeyEnter = 1,
  TavDefaultKeyEscape = 2,
};

struct TavDefaultKeyEvent {
  int phase = 0;  // 0 key down, 1 key up
  TavDefaultKey key = TavDefaultKeyNone;
};

enum TavMouseMoveKind {
  TavMouseMove = 0,
  TavMouseEnter = 1,
  TavMouseLeave = 2,
  TavMouseHover = 3,
};

struct TavMouseMoveEvent {
  int kind = TavMouseMove;
  int x = 0;
  int y = 0;
};

enum TavCursor {
  TavCursorNone = 0,
  TavCursorArrow = 1,
  TavCursorHand = 2,
  TavCursorIBeam = 3,
};

struct TavMouseMoveResult {
  int cursor = TavCursorNone;
};

struct TavMouseButtonEvent {
  int x = 0;
  int y = 0;
  int button = 0;  // 0 left; only the left button is produced
  int action = 0;  // 0 down, 1 up, 2 double click
};

struct TavMouseWheelEvent {
  int x = 0;
  int y = 0;
  int delta = 0;  // multiples of 120 per notch, positive away from the user
};

struct TavKeyButtonEvent {
  int phase = 0;  // 0 down, 1 up
  int virtualKey = 0;
  int32_t lParam = 0;  // repeat count in the low word
};

struct TavKeyButtonResult {
  int handled = 0;
};

struct TavKeyCharEvent {
  int source = 0;  // 0 typed character, 1 character from an input method
  uint32_t character = 0;
  int32_t lParam = 0;
};

struct TavKeyCharResult {
  int handled = 0;
};

// Virtual-key codes of the keys the toolkit and its widgets read.
enum TavVirtualKey {
  TavVkBack = 0x08,
  TavVkTab = 0x09,
  TavVkReturn = 0x0D,
  TavVkShift = 0x10,
  TavVkControl = 0x11,
  TavVkMenu = 0x12,
  TavVkEscape = 0x1B,
  TavVkSpace = 0x20,
  TavVkPrior = 0x21,
  TavVkNext = 0x22,
  TavVkEnd = 0x23,
  TavVkHome = 0x24,
  TavVkLeft = 0x25,
  TavVkUp = 0x26,
  TavVkRight = 0x27,
  TavVkDown = 0x28,
  TavVkDelete = 0x2E,
  TavVkF1 = 0x70,
};

// Arguments of a widget command; each command's widget kind says what it carries.
class TAV_EXPORT TavWidgetCommandArgs {
 public:
  virtual ~TavWidgetCommandArgs();
};

struct TavWidgetCommand {
  kes::KesString command;     // "Click", ...
  kes::KesString widgetName;  // the sender's name
  TavWidget* widget = nullptr;
  TavWidgetCommandArgs* args = nullptr;  // may be null; the sender keeps it
};

}  // namespace tav
