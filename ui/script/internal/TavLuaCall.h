// One call of a script's global function, as the functions of TavLuaGlobals.cpp and
// TavLuaWidgetData.cpp see it. Not exported.
//
// UI thread only.

#pragma once

#include "TavDialog.h"
#include "TavDialogLuaState.h"
#include "TavTextStyle.h"

struct lua_State;

namespace tav::internal {

// Bounds on what one call reads: layout numbers, property arguments and table items.
inline constexpr int kMaxLayoutNumbers = 16;
inline constexpr int kMaxPropertyArguments = 40;
inline constexpr int kMaxTableItems = 64;
// An hour: longer animations are a script's mistake.
inline constexpr int64_t kMaxAnimationMs = 3600 * 1000;

struct LuaCall {
  lua_State* lua;
  TavDialogLuaState& state;
  TavDialog& dialog;

  // The live widget named by the handle at |index|; null for nil, 0 and handles of nothing.
  // Another type is an argument error.
  TavWidget* WidgetParam(int index);
  // The module named by the handle at |index|, null for nil and unknown handles.
  TavModuleHandle ModuleParam(int index);
};

// A text style from family, size and optional style letters at |index|, |index| + 1 and
// |index| + 2: family and size set, the font style only with letters, the colour unset.
TavTextStyle textStyleParam(LuaCall& c, int index);

int luaCreateWidget(LuaCall& c);
int luaSetWidgetData(LuaCall& c);
int luaGetWidgetData(LuaCall& c);
int luaAddWidget(LuaCall& c);
int luaAddChildWidget(LuaCall& c);
int luaFindWidget(LuaCall& c);
int luaFindChildWidget(LuaCall& c);
int luaSendWidgetCommand(LuaCall& c);

}  // namespace tav::internal
