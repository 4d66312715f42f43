// The global functions of dialog scripts: the dialog's functions here, the widget functions in
// TavLuaWidgetData.cpp. Every function first finds its script state through the Lua state it
// is called from; once the state is unloaded (or for a foreign Lua state) it does nothing.

#include "TavLuaGlobals.h"

#include <QIcon>
#include <QPixmap>
#include <QWidget>
#include <algorithm>
#include <array>
#include <string>

#include "KesLogger.h"
#include "TavDialogLuaState.h"
#include "TavImageDecode.h"
#include "TavLuaCall.h"
#include "TavLuaHeaders.h"
#include "TavModule.h"
#include "TavQt.h"

namespace tav::internal {

namespace {

// Builds one text with a line per argument, numbered from 1 as "1 ) value"; tables, functions and
// other types leave only the number. The text is logged at both debug and info level.
int luaLog(LuaCall& c) {
  kes::KesString text;
  const int count = c.state.CountOfParam();
  for (int i = 1; i <= count; ++i) {
    text.AppendFormat(u"%d ) ", i);
    switch (lua_type(c.lua, i)) {
      case LUA_TSTRING:
      case LUA_TNUMBER: {
        size_t length = 0;
        // A copy: converting a number in place would change the argument's type.
        lua_pushvalue(c.lua, i);
        const char* value = lua_tolstring(c.lua, -1, &length);
        text += kes::KesString::FromUtf8(std::string_view(value, length));
        lua_pop(c.lua, 1);
        break;
      }
      case LUA_TBOOLEAN:
        text += lua_toboolean(c.lua, i) ? u"[ true ]" : u"[ false ]";
        break;
      case LUA_TNIL:
        text += u"[ nil ]";
        break;
      default:
        break;
    }
    text += u"\r\n";
  }
  KES_LOG(kes::KesLogLevelDebug).message = text;
  KES_LOG(kes::KesLogLevelInfo).message = text;
  return 0;
}

// No argument gives the main module instance; otherwise the name is looked up and the result,
// found or not, is returned as an integer handle.
int luaGetModuleHandle(LuaCall& c) {
  TavModuleHandle module = nullptr;
  if (lua_isnoneornil(c.lua, 1)) {
    module = tavMainModuleInstance();
  } else {
    const kes::KesString name = c.state.ReadStringParam(1);
    module = tavFindModuleHandle(name.GetString());
  }
  c.state.WriteInteger64Param(TavDialogLuaState::HandleOf(module));
  return 1;
}

// Reads the layout code at |codeIndex| and up to kMaxLayoutNumbers integers from the table after
// it. The count passed on is the number of items visited, so a non-number item counts and keeps
// its 0. A negative number wraps to a large unsigned value.
TavLayout layoutParam(LuaCall& c, int codeIndex) {
  const kes::KesString code = c.state.ReadStringParam(codeIndex);
  std::array<int, kMaxLayoutNumbers> numbers{};
  const int count = c.state.ReadIntArrayParam(codeIndex + 1, numbers.data(), kMaxLayoutNumbers);
  std::array<unsigned int, kMaxLayoutNumbers> values{};
  std::transform(numbers.begin(), numbers.end(), values.begin(),
                 [](int n) { return static_cast<unsigned int>(n); });
  return TavLayout::FromCode(code.GetString(), values.data(), static_cast<size_t>(count));
}

int luaSetLayout(LuaCall& c) {
  const TavLayout layout = layoutParam(c, 1);
  // Read errors are raised as Lua errors by dispatch after this returns, so nothing is applied
  // first.
  if (!c.state.HasArgumentError()) {
    TavScriptAccess::SetDialogLayout(c.dialog, layout);
  }
  return 0;
}

// false or no first argument applies a default TavDialogSizable. With true, a minimum table of two
// and a border table of four are needed, e.g. true, {100, 50}, {4, 4, 4, 4}; a shorter table
// leaves the sizing unchanged.
int luaSetSizable(LuaCall& c) {
  TavDialogSizable sizable;
  if (!c.state.ReadBooleanParam(1)) {
    TavScriptAccess::SetSizable(c.dialog, sizable);
    return 0;
  }
  int minimum[2] = {0, 0};
  int borders[4] = {0, 0, 0, 0};
  if (c.state.ReadIntArrayParam(2, minimum, 2) < 2 ||
      c.state.ReadIntArrayParam(3, borders, 4) < 4) {
    return 0;
  }
  sizable.enabled = 1;
  sizable.minWidth = minimum[0];
  sizable.minHeight = minimum[1];
  sizable.left = borders[0];
  sizable.top = borders[1];
  sizable.right = borders[2];
  sizable.bottom = borders[3];
  TavScriptAccess::SetSizable(c.dialog, sizable);
  return 0;
}

// Four border widths from the table at |index|; false when it has fewer than four items.
bool stretchingParam(LuaCall& c, int index, TavImageStretching& out) {
  int borders[4] = {0, 0, 0, 0};
  if (c.state.ReadIntArrayParam(index, borders, 4) < 4) {
    return false;
  }
  out.left = borders[0];
  out.top = borders[1];
  out.right = borders[2];
  out.bottom = borders[3];
  return true;
}

int luaLoadBackgroundImage(LuaCall& c) {
  const TavModuleHandle module = c.ModuleParam(1);
  const int id = c.state.ReadIntegerParam(2);
  TavImageStretching stretching;
  if (!c.state.HasArgumentError() && stretchingParam(c, 3, stretching)) {
    TavScriptAccess::LoadBackgroundImage(c.dialog, module, id, stretching);
    c.dialog.TavRedraw();
  }
  return 0;
}

void setWindowIcon(QWidget* window, TavModuleHandle module, int id) {
  // Tries an ICON resource first and then a PNG one with the same id; the first that decodes
  // becomes the icon, and if neither does the icon stays.
  for (const char16_t* type : {u"ICON", u"PNG"}) {
    TavResourceData data;
    QImage image;
    if (tavFindResource(module, id, type, data) != 0 &&
        tavDecodeImage(image, data.data, data.size)) {
      window->setWindowIcon(QIcon(QPixmap::fromImage(image)));
      return;
    }
  }
}

// Only exact 'Enter' and 'Escape' are keys; every other name, such as 'Space', gives
// TavDefaultKeyNone.
TavDefaultKey defaultKeyOf(const kes::KesString& name) {
  if (name.Compare(u"Enter") == 0) {
    return TavDefaultKeyEnter;
  }
  if (name.Compare(u"Escape") == 0) {
    return TavDefaultKeyEscape;
  }
  return TavDefaultKeyNone;
}

int luaSetData(LuaCall& c) {
  const kes::KesString key = c.state.ReadStringParam(1);
  if (c.state.HasArgumentError()) {
    return 0;
  }
  // Handled before the window check, since it needs no window; a missing widget clears the key.
  if (key.Compare(u"DefaultKeyWidget") == 0) {
    const TavDefaultKey which = defaultKeyOf(c.state.ReadStringParam(2));
    c.dialog.SetDefaultKeyWidget(which, c.WidgetParam(3));
    return 0;
  }
  QWidget* window = c.dialog.WindowHandle();
  if (window == nullptr) {
    return 0;
  }
  // Unknown keys fall through every branch and do nothing.
  if (key.Compare(u"Text") == 0) {
    const kes::KesString title = c.state.ReadStringParam(2);
    window->setWindowTitle(toQString(title));
  } else if (key.Compare(u"Icon") == 0) {
    const TavModuleHandle module = c.ModuleParam(2);
    const int id = c.state.ReadIntegerParam(3);
    if (!c.state.HasArgumentError()) {
      setWindowIcon(window, module, id);
    }
  } else if (key.Compare(u"LayoutFitBackgroundImage") == 0) {
    const TavModuleHandle module = c.ModuleParam(2);
    const int id = c.state.ReadIntegerParam(3);
    if (!c.state.HasArgumentError()) {
      TavScriptAccess::SetLayoutFitWithBackgroundImage(c.dialog, module, id);
      c.dialog.TavRedraw();
    }
  } else if (key.Compare(u"BackgroundPieces") == 0) {
    const TavModuleHandle module = c.ModuleParam(2);
    const int id = c.state.ReadIntegerParam(3);
    TavImageStretching stretching;
    if (!c.state.HasArgumentError() && stretchingParam(c, 4, stretching)) {
      TavScriptAccess::LoadBackgroundImage(c.dialog, module, id, stretching);
      c.dialog.TavRedraw();
    }
  }
  return 0;
}

int luaGetData(LuaCall& c) {
  const kes::KesString key = c.state.ReadStringParam(1);
  // Only 'Position' is known; it returns the screen top-left as two integers, x then y.
  if (c.state.HasArgumentError() || key.Compare(u"Position") != 0) {
    return 0;
  }
  const TavPoint p = c.dialog.GetScreenTopLeft();
  c.state.WriteIntegerParam(p.x);
  c.state.WriteIntegerParam(p.y);
  return 2;
}

int luaSetTextStyle(LuaCall& c) {
  const TavTextStyle style = textStyleParam(c, 1);
  if (!c.state.HasArgumentError()) {
    TavScriptAccess::SetDialogTextStyle(c.dialog, style);
  }
  return 0;
}

int luaSendCommand(LuaCall& c) {
  const kes::KesString name = c.state.ReadStringParam(1);
  if (c.state.HasArgumentError()) {
    return 0;
  }
  if (name.Compare(u"Show") == 0) {
    c.dialog.ShowTavDialog(TavDialogShowNormal);
  } else if (name.Compare(u"Hide") == 0) {
    c.dialog.HideTavDialog();
  } else if (name.Compare(u"Minimize") == 0) {
    c.dialog.ShowTavDialog(TavDialogShowMinimize);
  } else if (name.Compare(u"Destroy") == 0) {
    c.dialog.DestroyTavDialog(0);
  } else if (name.Compare(u"EndModal") == 0) {
    // The result is read as a 64-bit integer and cut to 32 bits; no second argument means 0.
    const uint32_t result =
        lua_isnoneornil(c.lua, 2) ? 0u : static_cast<uint32_t>(c.state.ReadInteger64Param(2));
    if (!c.state.HasArgumentError()) {
      c.dialog.DestroyTavDialog(result);
    }
  } else {
    // Any other name goes to the dialog with the script state, so it can read the command's own
    // arguments.
    c.dialog.OnTavLuaCommand(&c.state);
  }
  return 0;
}

// A table name as the animation's chunks use it: names joined by dots.
bool isTableName(const kes::KesString& name) {
  const std::u16string& text = name.Str();
  if (text.empty() || text.size() > 128) {
    return false;
  }
  bool atStart = true;
  for (char16_t ch : text) {
    const bool letter = (ch >= u'a' && ch <= u'z') || (ch >= u'A' && ch <= u'Z') || ch == u'_';
    const bool digit = ch >= u'0' && ch <= u'9';
    if (ch == u'.' && !atStart) {
      atStart = true;
    } else if (letter || (digit && !atStart)) {
      atStart = false;
    } else {
      return false;
    }
  }
  return !atStart;
}

int luaQueueAnimation(LuaCall& c) {
  const kes::KesString name = c.state.ReadStringParam(1);
  const int64_t duration = c.state.ReadInteger64Param(2);
  // disable defaults to 1 when the third argument is missing; durations outside 0..kMaxAnimationMs
  // are ignored.
  const int disable = lua_isnoneornil(c.lua, 3) ? 1 : c.state.ReadBooleanParam(3);
  if (c.state.HasArgumentError() || !isTableName(name) || duration < 0 ||
      duration > kMaxAnimationMs) {
    return 0;
  }
  c.dialog.QueueAnimation(name.GetString(), static_cast<unsigned long>(duration), disable);
  return 0;
}

int luaRunXml(LuaCall& c) {
  const TavModuleHandle module = c.ModuleParam(1);
  const int id = c.state.ReadIntegerParam(2);
  if (!c.state.HasArgumentError()) {
    c.dialog.RunTavXml(module, id);
  }
  return 0;
}

int luaRunXmlString(LuaCall& c) {
  const kes::KesString text = c.state.ReadStringParam(1);
  if (!c.state.HasArgumentError()) {
    c.dialog.RunTavXmlString(text.GetString());
  }
  return 0;
}

int luaDestroyDialog(LuaCall& c) {
  c.dialog.DestroyTavDialog(0);
  return 0;
}

int luaCall(LuaCall& c) {
  TavDialogLuaHandler* handler = c.state.GetLuaHandler();
  if (handler == nullptr) {
    return 0;
  }
  // The handler pushes its answers itself; the stack growth measures what it really pushed.
  const int top = lua_gettop(c.lua);
  TavDialogLuaCallResult result;
  handler->OnTavLuaCall(&c.state, result);
  const int pushed = lua_gettop(c.lua) - top;
  if (!result.handled || result.pushed <= 0 || pushed <= 0) {
    return 0;
  }
  // Returns the smaller of the claimed and pushed counts, e.g. claiming 3 after pushing 2 returns
  // 2; unhandled calls return nothing.
  return std::min(result.pushed, pushed);
}

struct Global {
  const char* name;
  int (*function)(LuaCall&);
};

// Each entry's position is the upvalue of its closure, so dispatch finds the function by index.
// setWidgetData and parseWidgetData share one function.
const Global kGlobals[] = {
    {"log", luaLog},
    {"getModuleHandle", luaGetModuleHandle},
    {"setLayout", luaSetLayout},
    {"setSizable", luaSetSizable},
    {"loadBackgroundImage", luaLoadBackgroundImage},
    {"setData", luaSetData},
    {"getData", luaGetData},
    {"setTextStyle", luaSetTextStyle},
    {"createWidget", luaCreateWidget},
    {"setWidgetData", luaSetWidgetData},
    {"parseWidgetData", luaSetWidgetData},
    {"getWidgetData", luaGetWidgetData},
    {"addWidget", luaAddWidget},
    {"addChildWidget", luaAddChildWidget},
    {"findWidget", luaFindWidget},
    {"findChildWidget", luaFindChildWidget},
    {"sendCommand", luaSendCommand},
    {"sendWidgetCommand", luaSendWidgetCommand},
    {"queueAnimation", luaQueueAnimation},
    {"destroyDialog", luaDestroyDialog},
    {"runXml", luaRunXml},
    {"runXmlString", luaRunXmlString},
    {"call", luaCall},
};

// Every global's C side. The upvalue is the global's index in kGlobals.
int dispatch(lua_State* lua) {
  int results = 0;
  {
    TavDialogLuaState* state = TavDialogLuaState::FromLua(lua);
    TavDialog* dialog = state == nullptr ? nullptr : state->GetOwnerDialog();
    const lua_Integer index = lua_tointeger(lua, lua_upvalueindex(1));
    if (index < 0 || index >= static_cast<lua_Integer>(std::size(kGlobals))) {
      return 0;
    }
    // With no owner dialog, as after unloading or from a foreign Lua state, globals do nothing,
    // except createWidget, which returns 0 so scripts still get a handle.
    if (dialog == nullptr) {
      if (kGlobals[index].function != luaCreateWidget) {
        return 0;
      }
      lua_pushinteger(lua, 0);
      return 1;
    }
    const int top = lua_gettop(lua);
    // An exception from the function is swallowed and gives no results.
    try {
      LuaCall call{lua, *state, *dialog};
      results = kGlobals[index].function(call);
    } catch (...) {
      results = 0;
    }
    // A read argument error becomes a Lua error. Otherwise results are clamped to what was pushed
    // above |top|, e.g. claiming 2 after pushing 1 returns 1.
    if (state->TakeArgumentError()) {
      results = -1;
    } else {
      results = std::clamp(results, 0, std::max(lua_gettop(lua) - top, 0));
    }
  }
  if (results < 0) {
    return lua_error(lua);  // no C++ object of this frame is alive here
  }
  return results;
}

}  // namespace

// Sets each name into the globals table as a dispatch closure holding its index, then restores the
// stack to |top|.
void registerLuaGlobals(lua_State* lua) {
  const int top = lua_gettop(lua);
  lua_rawgeti(lua, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
  for (size_t i = 0; i < std::size(kGlobals); ++i) {
    lua_pushstring(lua, kGlobals[i].name);
    lua_pushinteger(lua, static_cast<lua_Integer>(i));
    lua_pushcclosure(lua, dispatch, 1);
    lua_rawset(lua, -3);
  }
  lua_settop(lua, top);
}

}  // namespace tav::internal
