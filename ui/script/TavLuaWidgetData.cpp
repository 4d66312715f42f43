// The widget functions of dialog scripts. Keys common to every widget are handled here; any
// other key is looked up in the property and query tables of the widget's kinds
// (TavWidgetKinds.h), and a key no kind declares goes to the widget's own OnTavParseLuaData /
// OnTavGetLuaData.

#include <algorithm>
#include <string_view>

#include "TavContainer.h"
#include "TavDialogLuaState.h"
#include "TavLuaCall.h"
#include "TavLuaGlobals.h"
#include "TavLuaHeaders.h"
#include "TavWidgetCreator.h"
#include "TavWidgetKinds.h"

namespace tav::internal {

namespace {

// Whether |widget| is |inside| or holds it somewhere below.
bool holds(const TavWidget* widget, const TavWidget* inside) {
  if (widget == inside) {
    return true;
  }
  if (!const_cast<TavWidget*>(widget)->IsContainer()) {
    return false;
  }
  // Searches depth first through every child and, through the recursion, every descendant below
  // it.
  const auto& children = static_cast<const TavContainer*>(widget)->Children();
  return std::any_of(children.begin(), children.end(),
                     [inside](const TavWidget* child) { return holds(child, inside); });
}

// Takes the length from Lua rather than stopping at the first NUL, so a string with embedded zero
// bytes converts whole.
kes::KesString luaText(lua_State* lua, int index) {
  size_t length = 0;
  const char* text = lua_tolstring(lua, index, &length);
  return kes::KesString::FromUtf8(std::string_view(text, length));
}

// A table argument: its texts one by one (a list of names), else its numbers as one list.
void appendTable(lua_State* lua, int index, TavPropertyArgs& out) {
  // Reads at most kMaxTableItems items; a table of 100 items gives only its first 64.
  const size_t length = std::min(lua_rawlen(lua, index), static_cast<size_t>(kMaxTableItems));
  std::vector<int64_t> numbers;
  TavPropertyArgs texts;
  for (size_t i = 1; i <= length; ++i) {
    lua_rawgeti(lua, index, static_cast<int>(i));
    // When any item is a string, the numbers gathered alongside it are dropped. {"a", 2, "b"}
    // gives the two texts "a" and "b".
    if (lua_type(lua, -1) == LUA_TSTRING) {
      texts.push_back(TavPropertyValue::String(luaText(lua, -1)));
    } else {
      // An item that is neither a string nor a number counts as 0, and so does a number outside
      // -2^31 to 2^32 - 1.
      const lua_Number n = lua_type(lua, -1) == LUA_TNUMBER ? lua_tonumber(lua, -1) : 0;
      numbers.push_back(n >= -2147483648.0 && n <= 4294967295.0 ? static_cast<int64_t>(n) : 0);
    }
    lua_pop(lua, 1);
  }
  // An empty table has no texts, so it still adds one empty number list.
  if (!texts.empty()) {
    out.insert(out.end(), texts.begin(), texts.end());
  } else {
    out.push_back(TavPropertyValue::List(std::move(numbers)));
  }
}

// The script's arguments from |first| on as a property's arguments. The first one is a module
// handle when the property's shape starts with one.
TavPropertyArgs propertyArgs(LuaCall& c, int first, const TavWidgetProperty& property) {
  TavPropertyArgs args;
  // A shape whose arguments text begins with "module" makes the first script argument a module
  // handle instead of a plain number.
  const bool moduleFirst = std::u16string_view(property.arguments).starts_with(u"module");
  // Caps how many script arguments are read. With first 3 and 50 values on the stack, only
  // arguments 3 to 42 are read. A table argument can still expand into more than one entry.
  const int last = std::min(lua_gettop(c.lua), first + kMaxPropertyArguments - 1);
  for (int i = first; i <= last; ++i) {
    switch (lua_type(c.lua, i)) {
      case LUA_TNUMBER: {
        // Only the first argument is read as a module handle; later numbers stay integers.
        if (i == first && moduleFirst) {
          args.push_back(TavPropertyValue::Of(c.ModuleParam(i)));
          break;
        }
        const lua_Number n = lua_tonumber(c.lua, i);
        args.push_back(TavPropertyValue::Int(
            n >= -2147483648.0 && n <= 4294967295.0 ? static_cast<int64_t>(n) : 0));
        break;
      }
      case LUA_TBOOLEAN:
        args.push_back(TavPropertyValue::Int(lua_toboolean(c.lua, i) ? 1 : 0));
        break;
      case LUA_TSTRING:
        args.push_back(TavPropertyValue::String(luaText(c.lua, i)));
        break;
      case LUA_TTABLE:
        appendTable(c.lua, i, args);
        break;
      default:
        // A missing or nil first argument of a module shape becomes a null module handle;
        // elsewhere any unhandled type becomes 0.
        if (i == first && moduleFirst) {
          args.push_back(TavPropertyValue::Of(static_cast<TavModuleHandle>(nullptr)));
        } else {
          args.push_back(TavPropertyValue::Int(0));
        }
        break;
    }
  }
  return args;
}

// Applies |key| from the tables of the kinds |widget| belongs to (its own kind first);
// false when none declares it.
bool applyFromKinds(LuaCall& c, TavWidget& widget, const kes::KesString& key, int first) {
  // The first matching kind that declares |key| wins, and no later kind is consulted.
  for (const TavWidgetKind* kind : tavWidgetKinds()) {
    if (kind->matches == nullptr || !kind->matches(widget)) {
      continue;
    }
    if (const TavWidgetProperty* property = tavFindWidgetProperty(*kind, key)) {
      property->apply(widget, propertyArgs(c, first, *property));
      return true;
    }
  }
  return false;
}

// Compares |key| exactly with each of |names|, so every alias of a key must be listed.
bool isKey(const kes::KesString& key, std::initializer_list<const char16_t*> names) {
  return std::any_of(names.begin(), names.end(),
                     [&key](const char16_t* name) { return key.Compare(name) == 0; });
}

// The keys every widget has; false for other keys.
bool applyCommonKey(LuaCall& c, TavWidget& widget, const kes::KesString& key) {
  // Every value is read from argument 3 on, after the widget handle and the key.
  TavDialogLuaState& s = c.state;
  if (isKey(key, {u"Text"})) {
    const kes::KesString text = s.ReadStringParam(3);
    // With an argument error the text is left unchanged, but the key still counts as handled.
    if (!s.HasArgumentError()) {
      widget.SetWidgetText(text);
    }
  } else if (isKey(key, {u"SetVisible", u"Visible"})) {
    widget.SetVisible(s.ReadBooleanParam(3));
  } else if (isKey(key, {u"SetDisable", u"Disable"})) {
    widget.SetDisable(s.ReadBooleanParam(3));
  } else if (isKey(key, {u"SetTabStop", u"TabStop"})) {
    // Reads 64 bits so that negative values and values above 32 bits can be rejected instead of
    // wrapping.
    const int64_t index = s.ReadInteger64Param(3);
    if (!s.HasArgumentError() && index >= 0 && index <= UINT32_MAX) {
      widget.SetTabStopIndex(static_cast<unsigned int>(index));
    }
  } else if (isKey(key, {u"SetTextStyle", u"TextStyle"})) {
    const TavTextStyle style = textStyleParam(c, 3);
    if (!s.HasArgumentError()) {
      widget.SetWidgetTextStyle(style);
    }
  } else if (isKey(key, {u"SetTextColorRGB", u"TextColorRGB"})) {
    // All three components are read before the error check, so a bad green or blue leaves the
    // colour unchanged.
    const int r = s.ReadIntegerParam(3);
    const int g = s.ReadIntegerParam(4);
    const int b = s.ReadIntegerParam(5);
    if (!s.HasArgumentError()) {
      widget.SetWidgetTextColorRGB(static_cast<unsigned int>(r), static_cast<unsigned int>(g),
                                   static_cast<unsigned int>(b));
    }
  } else if (isKey(key, {u"SetTooltip", u"Tooltip"})) {
    const kes::KesString text = s.ReadStringParam(3);
    if (!s.HasArgumentError()) {
      widget.SetTooltipText(text);
    }
  } else if (isKey(key, {u"SetFocus", u"Focus"})) {
    TavScriptAccess::SetWidgetFocusFlag(widget, s.ReadBooleanParam(3));
  } else {
    // Only here does a key fall through to the kinds' tables and the widget's own parser.
    return false;
  }
  return true;
}

// Pushes one Lua value; a boolean goes out as 1 or 0.
void writeValue(TavDialogLuaState& state, const TavWidgetValue& value) {
  switch (value.type) {
    case TavWidgetValue::Boolean:
      state.WriteBooleanParam(value.number != 0 ? 1 : 0);
      break;
    case TavWidgetValue::Number:
      state.WriteInteger64Param(value.number);
      break;
    case TavWidgetValue::Text:
      state.WriteStringParam(value.text);
      break;
  }
}

// Takes |widget| (one the script made and has not added yet) into |container| with the
// layout of the code and numbers at |codeIndex|.
int addTo(LuaCall& c, TavContainer* container, TavWidget* widget, int codeIndex) {
  // The code and numbers are read before the checks, so their argument errors are recorded even
  // when the widget is rejected.
  const kes::KesString code = c.state.ReadStringParam(codeIndex);
  int numbers[kMaxLayoutNumbers] = {};
  const int count = c.state.ReadIntArrayParam(codeIndex + 1, numbers, kMaxLayoutNumbers);
  // Only a widget still held as unowned can be added. Once added it has left that set, so adding
  // it a second time does nothing.
  if (widget == nullptr || !c.state.IsUnownedWidget(widget) || c.state.HasArgumentError()) {
    return 0;
  }
  // The whole array is converted, but FromCode is told only |count| values.
  unsigned int values[kMaxLayoutNumbers] = {};
  std::transform(numbers, numbers + kMaxLayoutNumbers, values,
                 [](int n) { return static_cast<unsigned int>(n); });
  widget->SetWidgetLayout(
      TavLayout::FromCode(code.GetString(), values, static_cast<size_t>(count)));
  // Released from the unowned set just before a dialog or container takes it.
  c.state.ReleaseUnownedWidget(widget);
  // A null container means the dialog itself receives the widget.
  if (container == nullptr) {
    c.dialog.AddWidget(widget);
  } else {
    container->AddWidget(widget);
  }
  return 0;
}

}  // namespace

// nil or an absent argument gives null without an error; any other non-number type records an
// argument error.
TavWidget* LuaCall::WidgetParam(int index) {
  const int type = lua_type(lua, index);
  if (type == LUA_TNONE || type == LUA_TNIL) {
    return nullptr;
  }
  if (type != LUA_TNUMBER) {
    state.SetArgumentError(index, "number expected");
    return nullptr;
  }
  return state.WidgetOfHandle(state.ReadInteger64Param(index));
}

TavModuleHandle LuaCall::ModuleParam(int index) {
  const int type = lua_type(lua, index);
  if (type == LUA_TNONE || type == LUA_TNIL) {
    return nullptr;
  }
  if (type != LUA_TNUMBER) {
    state.SetArgumentError(index, "number expected");
    return nullptr;
  }
  return TavDialogLuaState::ModuleOfHandle(state.ReadInteger64Param(index));
}

// Reads three consecutive arguments; the caller checks HasArgumentError afterwards.
TavTextStyle textStyleParam(LuaCall& c, int index) {
  TavTextStyle style;
  style.fontFamily = c.state.ReadStringParam(index);
  const int64_t size = c.state.ReadInteger64Param(index + 1);
  // A size outside 0 to 4096 leaves the style's default size.
  if (size >= 0 && size <= 4096) {
    style.fontSize = static_cast<unsigned int>(size);
  }
  // Without a string here the font style is left as the default; an empty string gives regular.
  if (lua_type(c.lua, index + 2) == LUA_TSTRING) {
    unsigned int bits = TavTextStyle::FontStyleRegular;
    const kes::KesString letters = c.state.ReadStringParam(index + 2);
    // Letters are case-insensitive, and any other character is ignored. "bI" gives bold and
    // italic, and "xu" gives underline.
    for (char16_t letter : letters.Str()) {
      switch (letter) {
        case u'b':
        case u'B':
          bits |= TavTextStyle::FontStyleBold;
          break;
        case u'i':
        case u'I':
          bits |= TavTextStyle::FontStyleItalic;
          break;
        case u'u':
        case u'U':
          bits |= TavTextStyle::FontStyleUnderline;
          break;
        case u's':
        case u'S':
          bits |= TavTextStyle::FontStyleStrikeout;
          break;
        default:
          break;
      }
    }
    style.fontStyle = bits;
  }
  return style;
}

// Argument 1 is the kind, and arguments 2 and 3 are the optional name and text. It always returns
// one handle, that of null when nothing was made.
int luaCreateWidget(LuaCall& c) {
  const kes::KesString kind = c.state.ReadStringParam(1);
  const kes::KesString name =
      lua_isnoneornil(c.lua, 2) ? kes::KesString() : c.state.ReadStringParam(2);
  const kes::KesString text =
      lua_isnoneornil(c.lua, 3) ? kes::KesString() : c.state.ReadStringParam(3);
  TavWidget* widget = nullptr;
  // An empty kind or a bad argument makes no widget.
  if (!c.state.HasArgumentError() && !kind.IsEmpty()) {
    widget = tavCreateWidgetFromLua(&c.state);
  }
  if (widget != nullptr) {
    widget->SetWidgetName(name);
    widget->SetWidgetText(text);
    // It stays unowned until luaAddWidget or luaAddChildWidget places it.
    c.state.AdoptUnownedWidget(widget);
  }
  c.state.WriteInteger64Param(TavDialogLuaState::HandleOf(widget));
  return 1;
}

int luaSetWidgetData(LuaCall& c) {
  TavWidget* widget = c.WidgetParam(1);
  const kes::KesString key = c.state.ReadStringParam(2);
  if (widget == nullptr || c.state.HasArgumentError()) {
    return 0;
  }
  // The common keys come first, then the kinds' property tables, and only then the widget's own
  // parser.
  if (!applyCommonKey(c, *widget, key) && !applyFromKinds(c, *widget, key, 3)) {
    TavScriptAccess::ParseLuaData(*widget, &c.state);
  }
  return 0;
}

// It pushes nothing when the widget or key is bad. It pushes one value for "Text" or a kind's
// query. Otherwise it pushes whatever count the widget's own reader returns.
int luaGetWidgetData(LuaCall& c) {
  TavWidget* widget = c.WidgetParam(1);
  const kes::KesString key = c.state.ReadStringParam(2);
  if (widget == nullptr || c.state.HasArgumentError()) {
    return 0;
  }
  // Only "Text" is common here; the other common keys have no getter.
  if (key.Compare(u"Text") == 0) {
    c.state.WriteStringParam(widget->GetWidgetText());
    return 1;
  }
  for (const TavWidgetKind* kind : tavWidgetKinds()) {
    if (kind->matches != nullptr && kind->matches(*widget)) {
      if (const TavWidgetQuery* query = tavFindWidgetQuery(*kind, key)) {
        writeValue(c.state, query->read(*widget));
        return 1;
      }
    }
  }
  return TavScriptAccess::GetLuaData(*widget, &c.state);
}

// Argument 1 is the widget, and arguments 2 and 3 are the layout code and its numbers.
int luaAddWidget(LuaCall& c) {
  return addTo(c, nullptr, c.WidgetParam(1), 2);
}

// Arguments: container, widget, then the layout code and numbers at 3 and 4.
int luaAddChildWidget(LuaCall& c) {
  TavWidget* container = c.WidgetParam(1);
  TavWidget* widget = c.WidgetParam(2);
  // A container never goes inside itself or one of its own children.
  if (container == nullptr || widget == nullptr || !container->IsContainer() ||
      holds(widget, container)) {
    return 0;
  }
  return addTo(c, static_cast<TavContainer*>(container), widget, 3);
}

// Pushes the handle of the widget found by name, or of null when there is none or the name is bad.
int luaFindWidget(LuaCall& c) {
  const kes::KesString name = c.state.ReadStringParam(1);
  TavWidget* widget = c.state.HasArgumentError() ? nullptr : c.dialog.FindWidget(name, 1);
  c.state.WriteInteger64Param(TavDialogLuaState::HandleOf(widget));
  return 1;
}

// A handle that is not a container gives a null handle rather than an error.
int luaFindChildWidget(LuaCall& c) {
  TavWidget* container = c.WidgetParam(1);
  const kes::KesString name = c.state.ReadStringParam(2);
  TavWidget* widget = nullptr;
  if (container != nullptr && container->IsContainer() && !c.state.HasArgumentError()) {
    widget = static_cast<TavContainer*>(container)->FindWidget(name, 1);
  }
  c.state.WriteInteger64Param(TavDialogLuaState::HandleOf(widget));
  return 1;
}

// Argument 1 is either a widget name looked up in the dialog or a widget handle.
int luaSendWidgetCommand(LuaCall& c) {
  TavWidget* widget = nullptr;
  if (lua_type(c.lua, 1) == LUA_TSTRING) {
    widget = c.dialog.FindWidget(c.state.ReadStringParam(1), 1);
  } else {
    widget = c.WidgetParam(1);
  }
  if (widget == nullptr || c.state.HasArgumentError()) {
    return 0;
  }
  // Commands a kind declares (a picture box's "ChangePictureIndex") come from its table.
  if (lua_type(c.lua, 2) == LUA_TSTRING &&
      applyFromKinds(c, *widget, c.state.ReadStringParam(2), 3)) {
    return 0;
  }
  // Any command no kind declares goes to the widget, with the whole argument stack still in place.
  widget->OnTavLuaWidgetCommand(&c.state);
  return 0;
}

}  // namespace tav::internal
