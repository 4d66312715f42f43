// TavDialogLuaState: the Lua 5.2 script of one dialog. The script creates the dialog's widgets,
// gives them images, texts and layouts, reacts to widget commands and drives animations
// through the global functions the toolkit registers (TavLuaGlobals.cpp); the native dialog
// passes values in with EvalScript and answers the script's own commands.
//
//   dialog->LoadTavLua(module, 201);            // runs the chunk, then onLoad(dialog)
//   dialog->GetLuaState()->EvalScriptFormat(u"_title = '%s'", title.GetString());
//   dialog->CreateTavWindow(0);                 // onCreate, onAfterCreate
//
// Loading: the text (a UTF-8 byte-order mark skipped) runs as one protected chunk; only then
// are the global functions registered, so a chunk's top level can define variables and
// functions but not call the toolkit. Every call into the script is protected: an error in
// the chunk, EvalScript, onCommand or an animation callback is dropped; an error in onLoad,
// onCreate, onAfterCreate, onUnload or CallScriptFunction is logged as "Lua Panic" at the
// error level and flushed. No Lua error ever unwinds through the toolkit's frames.
//
// Handles: widgets, modules and animations cross to the script as integers (their
// addresses). A handle the script passes back is looked up among the dialog's live widgets
// (its tree, and the widgets the script created and has not added yet), the registered
// modules and the dialog's animations; anything else (0, a stale widget, a made-up number)
// stands for nothing and the call is ignored, so a script can never make the toolkit touch
// freed or random memory.
//
// Parameter readers for native handlers (OnTavLuaCommand, widget creators, per-function
// callbacks) take index 1 for the first Lua argument. A reader that meets the wrong type
// returns an empty value and records an argument error, which the script sees raised once
// the native handler has returned.
//
// Ownership: the dialog owns its script state (TavDialog::LoadTavLua) and the state owns its
// handler and the per-function callbacks registered for it.
//
// UI thread only.

#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "KesString.h"
#include "TavExport.h"
#include "TavResources.h"

struct lua_State;

namespace tav {

class TavAnimation;
class TavDialog;
class TavDialogLuaState;
class TavWidget;
class TavWidgetCreator;

// What the handler of the script's call() did: how many values it pushed (with the writers)
// and whether it took the call.
struct TavDialogLuaCallResult {
  int pushed = 0;
  bool handled = false;
};

class TAV_EXPORT TavDialogLuaHandler {
 public:
  virtual ~TavDialogLuaHandler();
  virtual void OnTavLuaCall(TavDialogLuaState* state, TavDialogLuaCallResult& result) = 0;
};

// The base of the objects registered with a native global function (RegisterFunction).
class TAV_EXPORT TavDialogLuaCallback {
 public:
  virtual ~TavDialogLuaCallback();
};

// A native global function: reads its arguments and writes its results through |state|;
// returns the number of values it wrote.
using TavLuaFunction = int (*)(TavDialogLuaState* state, TavDialogLuaCallback* callback);

class TAV_EXPORT TavDialogLuaState {
 public:
  explicit TavDialogLuaState(TavDialog* dialog);
  ~TavDialogLuaState();
  TavDialogLuaState(const TavDialogLuaState&) = delete;
  TavDialogLuaState& operator=(const TavDialogLuaState&) = delete;

  // Loads resource |resourceId| of type "LUA" from |module|, or the whole file at |path|;
  // 1 when the text was found (the chunk itself may have failed). A missing resource or file
  // loads nothing and registers nothing.
  int LoadScript(TavModuleHandle module, int resourceId);
  int LoadScript(const kes::KesString& path);
  // Calls the global function |name| without arguments if it is a function.
  void CallScriptFunction(const kes::KesString& name);
  void EvalScript(const kes::KesString& text);
  // Formats like KesString::Format ("%s" takes a char16_t string), then EvalScript.
  void EvalScriptFormat(const char16_t* format, ...);
  // Takes the state out of the maps, calls onUnload(dialog) (toolkit functions do nothing
  // from there on) and deletes the per-function callbacks.
  void UnloadScript();
  int IsLoaded() const { return loaded_; }

  // The script's callbacks, called by the dialog and its animations.
  void CallOnCreate() { CallUnprotectedCallback("onCreate"); }
  void CallOnAfterCreate() { CallUnprotectedCallback("onAfterCreate"); }
  void CallOnCommand(const kes::KesString& command,
                     const kes::KesString& widgetName,
                     intptr_t commandArgs);

  // Readers of the current native call's arguments.
  int IsStringParam(int index);
  int IsNumberParam(int index);
  int IsTableParam(int index);
  kes::KesString ReadStringParam(int index);
  int ReadIntegerParam(int index);
  int64_t ReadInteger64Param(int index);
  double ReadDoubleParam(int index);
  int ReadBooleanParam(int index);
  // Items 1..min(length, max) of a table; a slot whose item is not a number is left as it
  // is. Returns the number of items visited, 0 when the argument is not a table.
  int ReadIntArrayParam(int index, int* out, int max);
  // The same for texts: 0 when not a table or empty; other items are skipped but counted.
  int ReadStringArrayParam(int index, kes::KesString* out, int max);
  int CountOfParam();

  void WriteStringParam(const kes::KesString& value);
  void WriteIntegerParam(int value);
  void WriteInteger64Param(int64_t value);
  void WriteBooleanParam(int value);

  // Takes ownership of |handler| (the previous one is deleted).
  void SetLuaHandler(TavDialogLuaHandler* handler);
  TavDialogLuaHandler* GetLuaHandler() const { return handler_.get(); }
  TavDialog* GetOwnerDialog() const { return dialog_; }

  // Handles. A widget handle names a live widget of this dialog or nothing.
  TavWidget* WidgetOfHandle(int64_t handle) const;
  static int64_t HandleOf(const void* object) { return reinterpret_cast<intptr_t>(object); }
  // A handle of the main module or of a registered one, else null.
  static TavModuleHandle ModuleOfHandle(int64_t handle);
  // Widgets the script created and has not added to a container yet; the state deletes those
  // still waiting when it is unloaded.
  void AdoptUnownedWidget(TavWidget* widget) { unowned_.insert(widget); }
  int IsUnownedWidget(TavWidget* widget) const { return unowned_.count(widget) ? 1 : 0; }
  void ReleaseUnownedWidget(TavWidget* widget) { unowned_.erase(widget); }

  // Widget creators also serve XML layouts; this registers |creator| for both.
  static void RegisterWidgetCreator(TavWidgetCreator* creator);

  // Per-function callbacks: |function| becomes the global |name| of |state|'s script with
  // |callback| (owned by the state from now on; a later registration of the same name
  // replaces it).
  static void RegisterFunction(TavDialogLuaState* state,
                               const char* name,
                               TavLuaFunction function,
                               TavDialogLuaCallback* callback);
  static TavDialogLuaCallback* FindCallback(TavDialogLuaState* state, const char* name);
  static void DeleteCallbacks(TavDialogLuaState* state);

  // The state whose script runs in |lua|, or null once it is unloaded.
  static TavDialogLuaState* FromLua(lua_State* lua);
  lua_State* LuaHandle() const { return lua_; }
  // The first argument error a reader recorded during the current native call (pushes its
  // message and forgets it); false when there was none.
  bool TakeArgumentError();
  bool HasArgumentError() const { return !argumentError_.empty(); }
  // Records an argument error for the script (the first one wins).
  void SetArgumentError(int index, const char* expected);

 private:
  int RunText(const std::string& utf8);
  // Runs the chunk protected; returns the Lua status.
  int RunChunk(const std::string& utf8, const char* chunkName);
  void CallUnprotectedCallback(const char* name);
  // Calls global |name| with the dialog's handle, if it is a function.
  void CallWithDialog(const char* name);
  void LogPanic();

  TavDialog* dialog_;
  lua_State* lua_ = nullptr;
  std::unique_ptr<TavDialogLuaHandler> handler_;
  std::set<TavWidget*> unowned_;
  std::string argumentError_;
  int loaded_ = 0;
};

}  // namespace tav
