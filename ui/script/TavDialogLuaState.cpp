/*
 * Runs a dialog's Lua script and joins it to native code. RunText builds a fresh Lua state with
 * the standard libraries, the prelude, the script and the toolkit's globals. It records the state
 * in a process-wide map so FromLua can find the owning object from inside a C function, then calls
 * the script's onLoad with the dialog's handle. Functions registered by name all pass through one
 * trampoline, which looks them up by state and name. Argument readers record the first type error,
 * and the trampoline raises it as a Lua error once the native call has returned. UnloadScript
 * undoes the setup.
 */
#include "TavDialogLuaState.h"

#include <cmath>
#include <cstdarg>
#include <map>
#include <string>
#include <string_view>

#include "KesBuffer.h"
#include "KesFileUtil.h"
#include "KesLogger.h"
#include "TavContainer.h"
#include "TavDialog.h"
#include "TavLuaGlobals.h"
#include "TavLuaHeaders.h"
#include "TavModule.h"
#include "TavWidgetCreator.h"

namespace tav {

namespace {

// A script larger than this is refused: no dialog script comes near it, and the whole text
// is held in memory twice while it loads.
constexpr unsigned kMaxScriptBytes = 16u * 1024u * 1024u;

// The map is allocated once and never deleted, so no destructor of it runs at exit.
std::map<lua_State*, TavDialogLuaState*>& statesByLua() {
  static auto* states = new std::map<lua_State*, TavDialogLuaState*>();
  return *states;
}

// Each entry is held by shared_ptr so a running trampoline can keep it alive while the table entry
// is replaced.
struct RegisteredFunction {
  TavLuaFunction function = nullptr;
  std::shared_ptr<TavDialogLuaCallback> callback;
};

using FunctionTable = std::map<std::string, std::shared_ptr<RegisteredFunction>>;

// Keyed by state, then by function name; DeleteCallbacks drops one state's whole table at once.
std::map<TavDialogLuaState*, FunctionTable>& registeredFunctions() {
  static auto* functions = new std::map<TavDialogLuaState*, FunctionTable>();
  return *functions;
}

// When a panic handler returns, Lua aborts the process, so this only logs the message left on top
// of the stack.
int panicHandler(lua_State* lua) {
  const char* message = lua_tostring(lua, -1);
  kes::Logger entry = KES_LOG(kes::KesLogLevelError);
  entry.message = u"Lua Panic\r\n";
  entry.message += kes::KesString::FromUtf8(message == nullptr ? "" : message);
  entry >> kes::KesFlushLogNow;
  return 0;
}

// The native side of a function registered with RegisterFunction; the upvalue is its name.
int registeredFunctionTrampoline(lua_State* lua) {
  // results lives outside the inner block so the count survives while entry and the other locals
  // are destroyed. lua_error does not unwind C++ frames.
  int results = 0;
  {
    TavDialogLuaState* state = TavDialogLuaState::FromLua(lua);
    const char* name = lua_tostring(lua, lua_upvalueindex(1));
    if (state == nullptr || name == nullptr) {
      return 0;
    }
    std::shared_ptr<RegisteredFunction> entry;
    auto table = registeredFunctions().find(state);
    if (table != registeredFunctions().end()) {
      auto it = table->second.find(name);
      if (it != table->second.end()) {
        entry = it->second;  // kept alive even if the function re-registers itself
      }
    }
    if (entry && entry->function != nullptr) {
      try {
        // Exceptions are caught here so none crosses into Lua; the call then yields no results.
        results = entry->function(state, entry->callback.get());
      } catch (...) {
        results = 0;
      }
    }
    // TakeArgumentError pushes the finished message, which lua_error below raises as its error
    // value.
    if (state->TakeArgumentError()) {
      results = -1;
    }
  }
  if (results < 0) {
    return lua_error(lua);  // no C++ object of this frame is alive here
  }
  return results;
}

// Only a UTF-8 byte order mark is stripped. luaL_loadbuffer would otherwise reject the chunk at
// its first byte.
std::string_view withoutByteOrderMark(std::string_view text) {
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    text.remove_prefix(3);
  }
  return text;
}

// Raw access to the globals table: a script's metatable on _G must not run (or raise) inside
// the toolkit's own look-ups.
void pushGlobal(lua_State* lua, const char* name) {
  // Leaves exactly one value on top: the global, or nil. The globals table under it is removed.
  lua_rawgeti(lua, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
  lua_pushstring(lua, name);
  lua_rawget(lua, -2);
  lua_remove(lua, -2);
}

// Whether |number| is a whole number that fits an int64_t.
bool toInt64(double number, int64_t& out) {
  // ±9.2e18 lies inside int64_t range (about ±9.22e18), so the cast cannot overflow. Fractions
  // truncate toward zero: 2.7 gives 2 and -2.7 gives -2.
  if (!std::isfinite(number) || number < -9.2e18 || number > 9.2e18) {
    return false;
  }
  out = static_cast<int64_t>(number);
  return true;
}

}  // namespace

TavDialogLuaHandler::~TavDialogLuaHandler() = default;
TavDialogLuaCallback::~TavDialogLuaCallback() = default;

// No Lua state is created here; RunText creates one on the first load.
TavDialogLuaState::TavDialogLuaState(TavDialog* dialog) : dialog_(dialog) {
  TAV_DCHECK_UI_THREAD();
}

// UnloadScript still calls onUnload through lua_, so the state may be closed only after it.
TavDialogLuaState::~TavDialogLuaState() {
  TAV_DCHECK_UI_THREAD();
  UnloadScript();
  if (lua_ != nullptr) {
    lua_close(lua_);
    lua_ = nullptr;
  }
}

TavDialogLuaState* TavDialogLuaState::FromLua(lua_State* lua) {
  const auto it = statesByLua().find(lua);
  return it == statesByLua().end() ? nullptr : it->second;
}

// A missing resource, or one over kMaxScriptBytes, returns 0 and leaves any script already loaded
// untouched.
int TavDialogLuaState::LoadScript(TavModuleHandle module, int resourceId) {
  TAV_DCHECK_UI_THREAD();
  TavResourceData data;
  if (tavFindResource(module, resourceId, u"LUA", data) == 0 || data.size > kMaxScriptBytes) {
    return 0;
  }
  return RunText(std::string(reinterpret_cast<const char*>(data.data), data.size));
}

int TavDialogLuaState::LoadScript(const kes::KesString& path) {
  TAV_DCHECK_UI_THREAD();
  kes::KesBuffer bytes;
  if (!kes::fileUtil::readFileAllBytes(path.GetString(), bytes) || bytes.Size() > kMaxScriptBytes) {
    return 0;
  }
  return RunText(std::string(bytes.GetCharBuffer(), bytes.Size()));
}

// Any earlier script is unloaded and its state closed, so each load starts from fresh globals. 0
// comes back only when luaL_newstate fails; errors in the script still give 1.
int TavDialogLuaState::RunText(const std::string& utf8) {
  if (loaded_ || lua_ != nullptr) {
    UnloadScript();
    if (lua_ != nullptr) {
      lua_close(lua_);
      lua_ = nullptr;
    }
  }
  lua_ = luaL_newstate();
  if (lua_ == nullptr) {
    return 0;
  }
  lua_atpanic(lua_, panicHandler);
  luaL_openlibs(lua_);
  // The prelude runs first, so the script sees its definitions and may redefine them. The
  // toolkit's globals are registered only after the script's top level has run.
  RunChunk(internal::kLuaPrelude, "=prelude");
  const std::string_view text = withoutByteOrderMark(utf8);
  // A failing chunk leaves the definitions it made before the failure; loading goes on.
  RunChunk(std::string(text), "=script");
  internal::registerLuaGlobals(lua_);
  // The map entry must exist before onLoad, so that functions called from onLoad can find this
  // state through FromLua.
  statesByLua()[lua_] = this;
  // Set before onLoad because RegisterFunction refuses a state that is not loaded.
  loaded_ = 1;
  CallWithDialog("onLoad");
  return 1;
}

// Returns the load or call status. The stack is cut back to its height on entry either way, so
// results and error messages are discarded.
int TavDialogLuaState::RunChunk(const std::string& utf8, const char* chunkName) {
  if (lua_ == nullptr) {
    return LUA_ERRRUN;
  }
  const int top = lua_gettop(lua_);
  int status = luaL_loadbuffer(lua_, utf8.data(), utf8.size(), chunkName);
  if (status == LUA_OK) {
    status = lua_pcall(lua_, 0, LUA_MULTRET, 0);
  }
  lua_settop(lua_, top);
  return status;
}

void TavDialogLuaState::CallScriptFunction(const kes::KesString& name) {
  TAV_DCHECK_UI_THREAD();
  CallUnprotectedCallback(name.ToUtf8().c_str());
}

void TavDialogLuaState::CallUnprotectedCallback(const char* name) {
  if (lua_ == nullptr || !loaded_) {
    return;
  }
  const int top = lua_gettop(lua_);
  pushGlobal(lua_, name);
  // The call runs under lua_pcall with no arguments. On failure the error message is on top of the
  // stack, where LogPanic reads it before lua_settop drops it.
  if (lua_isfunction(lua_, -1) && lua_pcall(lua_, 0, 0, 0) != LUA_OK) {
    LogPanic();
  }
  lua_settop(lua_, top);
}

void TavDialogLuaState::CallWithDialog(const char* name) {
  if (lua_ == nullptr) {
    return;
  }
  const int top = lua_gettop(lua_);
  pushGlobal(lua_, name);
  if (lua_isfunction(lua_, -1)) {
    // Handles travel to the script as Lua numbers.
    lua_pushnumber(lua_, static_cast<lua_Number>(HandleOf(dialog_)));
    if (lua_pcall(lua_, 1, 0, 0) != LUA_OK) {
      LogPanic();
    }
  }
  lua_settop(lua_, top);
}

// panicHandler reads index -1, so this must run before the stack is reset.
void TavDialogLuaState::LogPanic() {
  // What the panic handler would have written had the call been unprotected.
  panicHandler(lua_);
}

void TavDialogLuaState::EvalScript(const kes::KesString& text) {
  TAV_DCHECK_UI_THREAD();
  RunChunk(text.ToUtf8(), "=eval");
}

void TavDialogLuaState::EvalScriptFormat(const char16_t* format, ...) {
  if (format == nullptr) {
    return;
  }
  kes::KesString text;
  va_list args;
  va_start(args, format);
  text.FormatV(format, args);
  va_end(args);
  EvalScript(text);
}

void TavDialogLuaState::CallOnCommand(const kes::KesString& command,
                                      const kes::KesString& widgetName,
                                      intptr_t commandArgs) {
  // Nothing reaches the script before RunText marks it loaded, or after UnloadScript.
  if (!loaded_) {
    return;
  }
  // The argument record goes as a 64-bit number, whole.
  EvalScriptFormat(u"onCommand( '%s', '%s', %I64d )", command.GetString(), widgetName.GetString(),
                   static_cast<int64_t>(commandArgs));
}

// The order matters. Clearing loaded_ and the map entry first means registered functions called
// from onUnload find no state and return nothing. Callbacks and unowned widgets go only after
// onUnload. lua_ stays open; the destructor or the next RunText closes it.
void TavDialogLuaState::UnloadScript() {
  TAV_DCHECK_UI_THREAD();
  if (!loaded_) {
    return;
  }
  loaded_ = 0;
  statesByLua().erase(lua_);
  CallWithDialog("onUnload");
  DeleteCallbacks(this);
  for (TavWidget* widget : unowned_) {
    delete widget;
  }
  unowned_.clear();
}

// ---------------------------------------------------------------------------------------------
// Readers and writers

int TavDialogLuaState::CountOfParam() {
  return lua_ == nullptr ? 0 : lua_gettop(lua_);
}

int TavDialogLuaState::IsStringParam(int index) {
  return lua_ != nullptr && lua_type(lua_, index) == LUA_TSTRING ? 1 : 0;
}

int TavDialogLuaState::IsNumberParam(int index) {
  return lua_ != nullptr && lua_type(lua_, index) == LUA_TNUMBER ? 1 : 0;
}

int TavDialogLuaState::IsTableParam(int index) {
  return lua_ != nullptr && lua_type(lua_, index) == LUA_TTABLE ? 1 : 0;
}

// Only the first error is kept, so the message names the first argument that failed.
void TavDialogLuaState::SetArgumentError(int index, const char* expected) {
  if (argumentError_.empty()) {
    argumentError_ = "bad argument #" + std::to_string(index) + " (" + expected + ")";
  }
}

// With the default chunk name, "bad argument #2 (number expected)" in a function named f becomes
// "script:12: bad argument #2 to 'f' (number expected)". luaL_where level 1 is the Lua caller of
// the trampoline.
bool TavDialogLuaState::TakeArgumentError() {
  if (argumentError_.empty() || lua_ == nullptr) {
    return false;
  }
  lua_Debug info;
  std::string message = argumentError_;
  // Worded as the Lua library words its own argument errors.
  const char* function = "?";
  if (lua_getstack(lua_, 0, &info) && lua_getinfo(lua_, "n", &info) && info.name != nullptr) {
    function = info.name;
  }
  message.insert(message.find(" ("), std::string(" to '") + function + "'");
  argumentError_.clear();
  luaL_where(lua_, 1);
  lua_pushlstring(lua_, message.data(), message.size());
  lua_concat(lua_, 2);
  return true;
}

// Numbers are accepted as text, so 12 reads as "12". lua_tolstring converts the stack slot itself
// into a string.
kes::KesString TavDialogLuaState::ReadStringParam(int index) {
  const int type = lua_ == nullptr ? LUA_TNONE : lua_type(lua_, index);
  if (type != LUA_TSTRING && type != LUA_TNUMBER) {
    SetArgumentError(index, "string expected");
    return kes::KesString();
  }
  size_t length = 0;
  const char* text = lua_tolstring(lua_, index, &length);
  return kes::KesString::FromUtf8(std::string_view(text, length));
}

// lua_tonumberx also accepts numeric strings such as "5". A non-number records an argument error;
// infinite or out-of-range numbers give 0 without one.
int64_t TavDialogLuaState::ReadInteger64Param(int index) {
  int isNumber = 0;
  const lua_Number number = lua_ == nullptr ? 0 : lua_tonumberx(lua_, index, &isNumber);
  int64_t value = 0;
  if (!isNumber) {
    SetArgumentError(index, "number expected");
    return 0;
  }
  return toInt64(number, value) ? value : 0;
}

// Out-of-range values keep their low 32 bits: 4294967297 reads as 1, and 2147483648 as
// -2147483648.
int TavDialogLuaState::ReadIntegerParam(int index) {
  const int64_t value = ReadInteger64Param(index);
  if (value > INT32_MAX || value < INT32_MIN) {
    return static_cast<int>(static_cast<uint32_t>(value));  // wraps like a 32-bit integer
  }
  return static_cast<int>(value);
}

double TavDialogLuaState::ReadDoubleParam(int index) {
  int isNumber = 0;
  const lua_Number number = lua_ == nullptr ? 0 : lua_tonumberx(lua_, index, &isNumber);
  if (!isNumber) {
    SetArgumentError(index, "number expected");
    return 0;
  }
  return number;
}

// Other types follow Lua truth: only nil, false and a missing argument give 0.
int TavDialogLuaState::ReadBooleanParam(int index) {
  if (lua_ == nullptr) {
    return 0;
  }
  // Scripts also pass 0 and 1.
  if (lua_type(lua_, index) == LUA_TNUMBER) {
    return lua_tonumber(lua_, index) != 0 ? 1 : 0;
  }
  return lua_toboolean(lua_, index) ? 1 : 0;
}

// Reads elements 1 to min(rawlen, max). Elements that are not numbers leave out[i] unchanged but
// still count in the result; big values wrap to 32 bits as in ReadIntegerParam.
int TavDialogLuaState::ReadIntArrayParam(int index, int* out, int max) {
  if (lua_ == nullptr || lua_type(lua_, index) != LUA_TTABLE || out == nullptr || max <= 0) {
    return 0;
  }
  const int table = lua_absindex(lua_, index);
  const size_t length = lua_rawlen(lua_, table);
  const int count = length < static_cast<size_t>(max) ? static_cast<int>(length) : max;
  for (int i = 0; i < count; ++i) {
    lua_rawgeti(lua_, table, i + 1);
    int64_t value = 0;
    if (lua_type(lua_, -1) == LUA_TNUMBER && toInt64(lua_tonumber(lua_, -1), value)) {
      out[i] = static_cast<int>(static_cast<uint32_t>(value));
    }
    lua_pop(lua_, 1);
  }
  return count;
}

// As with the int array: elements that are not strings keep out's previous value and are still
// counted.
int TavDialogLuaState::ReadStringArrayParam(int index, kes::KesString* out, int max) {
  if (lua_ == nullptr || lua_type(lua_, index) != LUA_TTABLE || out == nullptr || max <= 0) {
    return 0;
  }
  const int table = lua_absindex(lua_, index);
  const size_t length = lua_rawlen(lua_, table);
  const int count = length < static_cast<size_t>(max) ? static_cast<int>(length) : max;
  for (int i = 0; i < count; ++i) {
    lua_rawgeti(lua_, table, i + 1);
    if (lua_type(lua_, -1) == LUA_TSTRING) {
      size_t size = 0;
      const char* text = lua_tolstring(lua_, -1, &size);
      out[i] = kes::KesString::FromUtf8(std::string_view(text, size));
    }
    lua_pop(lua_, 1);
  }
  return count;
}

// Nothing is pushed when the stack cannot grow.
void TavDialogLuaState::WriteStringParam(const kes::KesString& value) {
  if (lua_ != nullptr && lua_checkstack(lua_, 1)) {
    const std::string utf8 = value.ToUtf8();
    lua_pushlstring(lua_, utf8.data(), utf8.size());
  }
}

void TavDialogLuaState::WriteIntegerParam(int value) {
  WriteInteger64Param(value);
}

// With Lua's default double lua_Number, integers beyond 2^53 lose precision: 2^53+1 arrives as
// 2^53.
void TavDialogLuaState::WriteInteger64Param(int64_t value) {
  if (lua_ != nullptr && lua_checkstack(lua_, 1)) {
    lua_pushnumber(lua_, static_cast<lua_Number>(value));
  }
}

void TavDialogLuaState::WriteBooleanParam(int value) {
  if (lua_ != nullptr && lua_checkstack(lua_, 1)) {
    lua_pushboolean(lua_, value);
  }
}

// handler_ takes the new handler and releases the previous one.
void TavDialogLuaState::SetLuaHandler(TavDialogLuaHandler* handler) {
  handler_.reset(handler);
}

// ---------------------------------------------------------------------------------------------
// Handles

TavWidget* TavDialogLuaState::WidgetOfHandle(int64_t handle) const {
  if (handle == 0) {
    return nullptr;
  }
  // Compared as addresses only: nothing is read through a handle before it is found here.
  const auto matches = [handle](const TavWidget* w) { return HandleOf(w) == handle; };
  // Depth-first search over the unowned widgets first, then the dialog's tree from its root
  // container; the first match wins.
  struct Walk {
    static TavWidget* Find(TavWidget* from, const decltype(matches)& match) {
      if (match(from)) {
        return from;
      }
      if (from->IsContainer()) {
        for (TavWidget* child : static_cast<TavContainer*>(from)->Children()) {
          if (TavWidget* found = Find(child, match)) {
            return found;
          }
        }
      }
      return nullptr;
    }
  };
  for (TavWidget* widget : unowned_) {
    if (TavWidget* found = Walk::Find(widget, matches)) {
      return found;
    }
  }
  if (dialog_ != nullptr && dialog_->RootContainer() != nullptr) {
    return Walk::Find(dialog_->RootContainer(), matches);
  }
  return nullptr;
}

TavModuleHandle TavDialogLuaState::ModuleOfHandle(int64_t handle) {
  if (handle == 0) {
    return nullptr;
  }
  // The main module is compared by value first. Any other number must match an entry in the module
  // registry, or the result is null.
  const TavModuleHandle main = tavMainModuleInstance();
  if (main != nullptr && HandleOf(main) == handle) {
    return main;
  }
  const auto* candidate = reinterpret_cast<TavModuleHandle>(static_cast<intptr_t>(handle));
  // The registry compares the value with its entries; it never reads through it.
  return tavIsRegisteredModuleHandle(candidate) ? candidate : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Widget creators and per-function callbacks

void TavDialogLuaState::RegisterWidgetCreator(TavWidgetCreator* creator) {
  tavRegisterWidgetCreator(creator);
}

void TavDialogLuaState::RegisterFunction(TavDialogLuaState* state,
                                         const char* name,
                                         TavLuaFunction function,
                                         TavDialogLuaCallback* callback) {
  // The callback is wrapped at once so that it is deleted on every early return, too.
  std::shared_ptr<TavDialogLuaCallback> owned(callback);
  if (state == nullptr || name == nullptr || state->lua_ == nullptr || !state->loaded_) {
    return;
  }
  auto entry = std::make_shared<RegisteredFunction>();
  entry->function = function;
  entry->callback = std::move(owned);
  // Registering a name again replaces its entry; a trampoline already running keeps the old one
  // until it returns.
  registeredFunctions()[state][name] = std::move(entry);
  lua_State* lua = state->lua_;
  const int top = lua_gettop(lua);
  lua_rawgeti(lua, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
  lua_pushstring(lua, name);
  lua_pushstring(lua, name);
  // The name becomes the closure's single upvalue, which the trampoline reads back to find the
  // entry. rawset keeps any metatable on _G from running.
  lua_pushcclosure(lua, registeredFunctionTrampoline, 1);
  lua_rawset(lua, -3);
  lua_settop(lua, top);
}

TavDialogLuaCallback* TavDialogLuaState::FindCallback(TavDialogLuaState* state, const char* name) {
  const auto table = registeredFunctions().find(state);
  if (table == registeredFunctions().end() || name == nullptr) {
    return nullptr;
  }
  const auto it = table->second.find(name);
  return it == table->second.end() ? nullptr : it->second->callback.get();
}

// Each callback is deleted with its entry, unless a running trampoline still holds that entry.
void TavDialogLuaState::DeleteCallbacks(TavDialogLuaState* state) {
  registeredFunctions().erase(state);
}

}  // namespace tav

namespace tav {

// The first argument is read only when it really is a string. A number there gives an empty string
// and records no argument error.
kes::KesString tavLuaWidgetKind(TavDialogLuaState* state) {
  if (state == nullptr || !state->IsStringParam(1)) {
    return kes::KesString();
  }
  return state->ReadStringParam(1);
}

}  // namespace tav
