// The global functions a dialog script gets once its chunk has run, and the toolkit's access
// to the protected parts of dialogs and widgets that those functions need. Not exported.
//
// UI thread only.

#pragma once

#include "TavDialog.h"
#include "TavWidget.h"

struct lua_State;

namespace tav {

class TavDialogLuaState;

// Friend of TavDialog and TavWidget: the script functions reach what the Part of a dialog
// or widget keeps for its own kind through here.
struct TavScriptAccess {
  static void SetDialogLayout(TavDialog& dialog, const TavLayout& layout) {
    dialog.SetDialogLayout(layout);
  }
  static void SetDialogTextStyle(TavDialog& dialog, const TavTextStyle& style) {
    dialog.SetDialogTextStyle(style);
  }
  static void SetSizable(TavDialog& dialog, const TavDialogSizable& sizable) {
    dialog.SetSizable(sizable);
  }
  static int LoadBackgroundImage(TavDialog& dialog,
                                 TavModuleHandle module,
                                 int id,
                                 const TavImageStretching& stretching) {
    return dialog.LoadBackgroundImage(module, id, stretching);
  }
  static int SetLayoutFitWithBackgroundImage(TavDialog& dialog, TavModuleHandle module, int id) {
    return dialog.SetLayoutFitWithBackgroundImage(module, id);
  }
  static void SetWidgetFocusFlag(TavWidget& widget, int focused) { widget.DoTavSetFocus(focused); }
  static void ParseLuaData(TavWidget& widget, TavDialogLuaState* state) {
    widget.DoTavParseLuaData(state);
  }
  static int GetLuaData(TavWidget& widget, TavDialogLuaState* state) {
    return widget.DoTavGetLuaData(state);
  }
};

namespace internal {

// Registers every global function of the dialog scripts in |lua|'s globals.
void registerLuaGlobals(lua_State* lua);

// Lua run before every script: the dialogs' shared show and close animations
// (tavShowAnimation, tavCloseAnimation).
extern const char kLuaPrelude[];

}  // namespace internal

}  // namespace tav
