// Fuzz target for the dialog scripts' global functions: the input is decoded into a series of
// calls (not script text) of every toolkit global with arguments of every Lua type: nil,
// booleans, small and huge numbers, NaN and infinities, handles of live, removed and made-up
// widgets, modules and animations, texts from the keys, kinds and commands the toolkit knows
// (the property tables included) and raw bytes, and tables of those. The calls run on a
// dialog with widgets and animation tables; between them the animation clock moves, the
// deletion step runs and a destroyed dialog is replaced. Nothing may crash, leak or touch
// freed memory (the sanitizer build runs it).

#include <QCoreApplication>
#include <QEvent>
#include <QWidget>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <lua5.2/lua.hpp>
#include <unistd.h>

#include "KesTickSource.h"
#include "TavContainer.h"
#include "TavDialog.h"
#include "TavDialogLuaState.h"
#include "TavModule.h"
#include "TavWidgetKinds.h"

namespace {

using tav::TavDialog;
using tav::TavDialogLuaState;

// Global names the fuzzer calls. callGlobal picks one with a byte modulo the array size, so each
// name is reachable from any input.
constexpr const char* kGlobals[] = {
    "log",
    "getModuleHandle",
    "setLayout",
    "setSizable",
    "loadBackgroundImage",
    "setData",
    "getData",
    "setTextStyle",
    "createWidget",
    "setWidgetData",
    "parseWidgetData",
    "getWidgetData",
    "addWidget",
    "addChildWidget",
    "findWidget",
    "findChildWidget",
    "sendCommand",
    "sendWidgetCommand",
    "queueAnimation",
    "destroyDialog",
    "runXml",
    "runXmlString",
    "call",
    "drawMemoryBitmap",
    "updateFrame",
};

// The dialog's script, written once to a temporary file and loaded for every dialog. onCreate
// builds a container holding ten children named w1 to w10, plus a title, so handleArgument finds a
// real widget tree to pick from. The show and close tables are animation tables. The onTick
// handler of show passes negative offsets while p is under 100. The onComplete handler of close
// sends Destroy, which is one way a dialog can end while an input is still running.
constexpr const char* kScript = R"(
  function onCreate()
    local m = getModuleHandle()
    local box = createWidget('TavContainer', 'box', '')
    addWidget(box, 'ltrb', {4, 4, 4, 30})
    for i, kind in ipairs({'TavButton', 'TavCheckBox', 'TavComboGroup', 'TavStaticText',
                           'TavStatic', 'TavPictureBox', 'TavLinkButton', 'TavProgressBar',
                           'TavBubble', 'TavEdit'}) do
      local w = createWidget(kind, 'w' .. i, kind)
      addChildWidget(box, w, 'ltwh', {i * 12, 2, 30, 20})
    end
    addWidget(createWidget('TavStaticText', 'title', 'Title'), 'lbrh', {4, 4, 4, 20})
    loadBackgroundImage(m, 101, {4, 4, 4, 4})
  end
  function onCommand(command, widget, args) last = command end
  show = {
    onStart = function(a) drawMemoryBitmap(a) end,
    onTick = function(a, p) updateFrame(a, {0, 0}, {p - 100, p - 100}, 2 * p) end,
    onComplete = function(a) sendCommand('Show') end,
  }
  close = {
    onStart = function(a) drawMemoryBitmap(a) end,
    onTick = function(a, p) updateFrame(a, {p, 0}, {0, 0}, 255 - 2 * p) end,
    onComplete = function(a) sendCommand('Destroy') end,
  }
)";

// Texts the toolkit reacts to, then the keys of every widget kind's tables.
std::vector<std::string>& dictionary() {
  // Built only on the first call, through the function-local static, and reused by every later
  // call and input.
  static std::vector<std::string> words = [] {
    std::vector<std::string> w = {
        "",
        "Text",
        "Icon",
        "LayoutFitBackgroundImage",
        "BackgroundPieces",
        "DefaultKeyWidget",
        "Position",
        "Enter",
        "Escape",
        "Show",
        "Hide",
        "Minimize",
        "Destroy",
        "EndModal",
        "Unknown",
        "SetVisible",
        "Visible",
        "SetDisable",
        "Disable",
        "SetTabStop",
        "TabStop",
        "SetTextStyle",
        "TextStyle",
        "SetTextColorRGB",
        "TextColorRGB",
        "SetTooltip",
        "Tooltip",
        "SetFocus",
        "Focus",
        "IsChecked",
        "SelectedId",
        "ltwh",
        "lbrh",
        "rbwh",
        "ltrb",
        "xyz",
        "nhpd",
        "NHPD",
        "nh",
        "nhfd",
        "bius",
        "HAND",
        "ARROW",
        "Center",
        "NoWrap",
        "show",
        "close",
        "show.onTick",
        "no table",
        "box",
        "title",
        "w1",
        "w3",
        "w10",
        "KesmFuzz",
        "Noto Sans",
        "确定",
        "\xff\xfe\xc0",
        "it's",
        "%s%d%n",
        "<Tav><AddWidgets><TavStaticText Name=\"x\" L=\"1\" T=\"1\" W=\"5\" H=\"5\"/>"
        "</AddWidgets></Tav>",
        "<Tav><Properties><Layout W=\"50\" H=\"40\"/></Properties></Tav>",
        "<Tav",
    };
    // Adds each widget kind's name and every name of its properties, so string arguments can hit
    // real property keys and not only the fixed words above.
    for (const tav::TavWidgetKind* kind : tav::tavWidgetKinds()) {
      w.push_back(kes::KesString(kind->name).ToUtf8());
      for (const auto& property : kind->properties) {
        for (const char16_t* name : property.names) {
          w.push_back(kes::KesString(name).ToUtf8());
        }
      }
    }
    return w;
  }();
  return words;
}

// Reads the fuzz input as a byte stream. Past the end, Byte returns 0, so decoding never fails and
// every later choice sees zeros.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool More() const { return at_ < size_; }
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  // Big-endian: n = 4 with bytes 01 02 03 04 gives 0x01020304. Bytes missing at the end shift in
  // as zeros.
  uint64_t Bytes(int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) {
      v = (v << 8) | Byte();
    }
    return v;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// Kept across inputs through fixture(), so the dialog and the handles in seen carry over. A seen
// handle may name a widget of a dialog that is already deleted.
struct Fixture {
  TavDialog* dialog = nullptr;
  // Handles seen earlier: their widgets may be gone by now.
  std::vector<int64_t> seen;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Depth-first, parent before children: the handle of |widget|, then the handles of everything
// below it.
void collect(tav::TavWidget* widget, std::vector<int64_t>& out) {
  out.push_back(TavDialogLuaState::HandleOf(widget));
  if (widget->IsContainer()) {
    for (tav::TavWidget* child : static_cast<tav::TavContainer*>(widget)->Children()) {
      collect(child, out);
    }
  }
}

void openDialog() {
  Fixture& f = fixture();
  // seen stops growing at 256 entries. When a new dialog opens with a full list, the list is
  // emptied so handles of the new dialog can take its place.
  if (f.seen.size() >= 256) {
    f.seen.clear();
  }
  f.dialog = new TavDialog(nullptr);
  const std::string script(kScript);
  // The temporary file is created and written only on the first call. Later dialogs load the same
  // path.
  const std::u16string path = [&] {
    static std::string file;
    if (file.empty()) {
      char name[] = "/tmp/TavDialogLuaStateFuzzer-XXXXXX";
      const int fd = mkstemp(name);
      if (fd < 0) {
        std::abort();
      }
      if (write(fd, script.data(), script.size()) != static_cast<ssize_t>(script.size())) {
        std::abort();
      }
      close(fd);
      file = name;
    }
    return kes::KesString::FromUtf8(file).Str();
  }();
  // Stops the run when the script cannot be loaded, since every later step needs a loaded script.
  // CreateTavWindow then runs onCreate, which builds the widgets.
  if (f.dialog->LoadTavLua(path.c_str()) != 1) {
    std::abort();
  }
  f.dialog->CreateTavWindow(0);
}

// The deletion step; a destroyed dialog is deleted by it, so the fixture forgets it first.
void workOnce() {
  Fixture& f = fixture();
  // The check comes before the step, because after tavModuleWorkOnce the pointer may already be
  // freed.
  if (f.dialog != nullptr && f.dialog->IsDestroying()) {
    f.dialog = nullptr;
  }
  tav::tavModuleWorkOnce();
  // No event loop runs here: the windows of destroyed dialogs wait for their deferred
  // deletion, which this delivers.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// True only for an existing dialog that is not being destroyed and has a loaded script. callGlobal
// reads the Lua handle through GetLuaState() without checking it.
bool dialogUsable() {
  Fixture& f = fixture();
  return f.dialog != nullptr && !f.dialog->IsDestroying() && f.dialog->GetLuaState() != nullptr &&
         f.dialog->GetLuaState()->IsLoaded();
}

// The live list is rebuilt on each call: the tree's widgets, the running animation, the main
// module and the dialog.
int64_t handleArgument(Input& in) {
  Fixture& f = fixture();
  std::vector<int64_t> live;
  if (f.dialog->RootContainer() != nullptr) {
    collect(f.dialog->RootContainer(), live);
  }
  if (f.dialog->RunningAnimation() != nullptr) {
    live.push_back(TavDialogLuaState::HandleOf(f.dialog->RunningAnimation()));
  }
  live.push_back(TavDialogLuaState::HandleOf(tav::tavMainModuleInstance()));
  live.push_back(TavDialogLuaState::HandleOf(f.dialog));
  const uint8_t pick = in.Byte();
  int64_t handle = 0;
  // Byte values 0 to 159 choose a live handle; values 160 to 255 choose a handle seen earlier, if
  // there are any. live is never empty, because the module and the dialog are always added, so the
  // modulo is defined.
  if (pick < 160 || f.seen.empty()) {
    handle = live[pick % live.size()];
  } else {
    handle = f.seen[pick % f.seen.size()];
  }
  // Below 256 entries the handle is appended. After that it overwrites slot |pick|, which is at
  // most 255 and so always inside the vector.
  if (f.seen.size() < 256) {
    f.seen.push_back(handle);
  } else {
    f.seen[pick] = handle;
  }
  // The mask keeps bits 0, 1 and 7, so the offset is 0 to 3 or -128 to -125. For example, byte
  // 0x81 gives -127, and only a byte with those three bits clear leaves the handle exact.
  return handle + static_cast<int8_t>(in.Byte() & 0x83);  // mostly exact, sometimes off
}

// Byte values below 224 choose a dictionary word by modulo. Larger values push 0 to 15 raw bytes,
// with the length taken modulo the buffer size. lua_pushlstring copies the bytes, so the local
// buffer may go away afterwards.
void pushString(lua_State* lua, Input& in) {
  const uint8_t pick = in.Byte();
  if (pick < 224) {
    const std::string& word = dictionary()[pick % dictionary().size()];
    lua_pushlstring(lua, word.data(), word.size());
    return;
  }
  char raw[16];
  const size_t n = in.Byte() % sizeof(raw);
  for (size_t i = 0; i < n; ++i) {
    raw[i] = static_cast<char>(in.Byte());
  }
  lua_pushlstring(lua, raw, n);
}

void pushArgument(lua_State* lua, Input& in, int depth);

// Builds a sequence of 0 to 6 items at keys 1..count. lua_rawseti pops each item, leaving the
// table on top.
void pushTable(lua_State* lua, Input& in, int depth) {
  const int count = in.Byte() % 7;
  lua_createtable(lua, count, 0);
  for (int i = 1; i <= count; ++i) {
    pushArgument(lua, in, depth + 1);
    lua_rawseti(lua, -2, i);
  }
}

// The byte modulo 9 picks the type. Cases 6 and 7 both give strings, so strings come twice as
// often. Tables nest at most two levels: a table argument at depth 0 may hold tables, but their
// items at depth 2 become nil when they would be tables.
void pushArgument(lua_State* lua, Input& in, int depth) {
  switch (in.Byte() % 9) {
    case 0:
      lua_pushnil(lua);
      break;
    case 1:
      lua_pushboolean(lua, in.Byte() & 1);
      break;
    case 2:
      // Reading the byte as int8_t gives small values from -128 to 127. The next case uses 4 bytes
      // read as int32_t, so FF FF FF FF gives -1.
      lua_pushnumber(lua, static_cast<int8_t>(in.Byte()));
      break;
    case 3:
      lua_pushnumber(lua, static_cast<int32_t>(in.Bytes(4)));
      break;
    case 4:
      lua_pushnumber(lua, static_cast<lua_Number>(handleArgument(in)));
      break;
    case 5: {
      // Byte values below 200 choose one of these edge values. Larger values reinterpret 8 input
      // bytes as a double, which can give any bit pattern, including NaN payloads and subnormals.
      // memcpy does the reinterpretation without breaking aliasing rules.
      static const double kOdd[] = {std::numeric_limits<double>::quiet_NaN(),
                                    std::numeric_limits<double>::infinity(),
                                    -std::numeric_limits<double>::infinity(),
                                    1e300,
                                    -1e300,
                                    9.3e18,
                                    4294967296.0,
                                    0.5,
                                    -2147483649.0};
      const uint8_t pick = in.Byte();
      if (pick < 200) {
        lua_pushnumber(lua, kOdd[pick % std::size(kOdd)]);
      } else {
        const uint64_t bits = in.Bytes(8);
        double value;
        std::memcpy(&value, &bits, sizeof(value));
        lua_pushnumber(lua, value);
      }
      break;
    }
    case 6:
    case 7:
      pushString(lua, in);
      break;
    default:
      if (depth < 2) {
        pushTable(lua, in, depth);
      } else {
        lua_pushnil(lua);
      }
      break;
  }
}

// Pushes the global, which is nil if the script rebound it to nothing, then 0 to 7 arguments, and
// calls it protected. Restoring the saved top drops the results or the error message, so the stack
// does not grow over the 48 calls of an input.
void callGlobal(Input& in) {
  lua_State* lua = fixture().dialog->GetLuaState()->LuaHandle();
  const int top = lua_gettop(lua);
  lua_getglobal(lua, kGlobals[in.Byte() % std::size(kGlobals)]);
  const int argc = in.Byte() % 8;
  for (int i = 0; i < argc; ++i) {
    pushArgument(lua, in, 0);
  }
  lua_pcall(lua, argc, LUA_MULTRET, 0);  // errors (bad arguments) are expected
  lua_settop(lua, top);
}

// Runs once per process. The offscreen platform needs no display, and setenv with 0 keeps a
// setting the environment already has. With manual ticks, the animation clock moves only through
// advanceTicks, so an input replays the same way.
void initialise() {
  static bool done = false;
  if (done) {
    return;
  }
  done = true;
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  tav::tavModuleInitialize(tavCurrentModule());
  tav::tavAddModuleHandle(u"KesmFuzz", tavCurrentModule());
  kes::tickSource::useManualTicks(1000);
}

}  // namespace

// Each input runs up to 48 steps. An op byte of 0 to 219 calls a global, 220 to 239 advances the
// clock by 0 to 255 ticks and runs the animation timer, 240 to 249 sends Click for w1, and 250 to
// 255 runs the deletion step. A dialog that the script destroyed is replaced before the next step.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  initialise();
  Input in(data, size);
  if (!dialogUsable()) {
    workOnce();
    openDialog();
  }
  for (int calls = 0; calls < 48 && in.More(); ++calls) {
    if (!dialogUsable()) {
      workOnce();
      openDialog();
    }
    const uint8_t op = in.Byte();
    if (op < 220) {
      callGlobal(in);
    } else if (op < 240) {
      kes::tickSource::advanceTicks(in.Byte());
      fixture().dialog->OnWmAnimationTimer();
    } else if (op < 250) {
      // Sends the command with the name of a widget that onCreate made. By the time it runs,
      // earlier calls may have removed that widget.
      fixture().dialog->DispatchWidgetCommand({u"Click", u"w1", nullptr, nullptr});
    } else {
      workOnce();
    }
  }
  // A fresh dialog every few inputs: handles of the old one go stale, and what scripts
  // created does not pile up.
  static int inputs = 0;
  // The pointer is dropped even when the dialog is already being destroyed. The workOnce that
  // follows deletes it, and the next input opens a new dialog.
  if (++inputs % 32 == 0) {
    if (fixture().dialog != nullptr && !fixture().dialog->IsDestroying()) {
      fixture().dialog->DestroyTavDialog(0);
    }
    fixture().dialog = nullptr;
  }
  workOnce();
  return 0;
}
