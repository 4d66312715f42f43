// Helpers of the script and animation tests: a dialog that records the script's own commands,
// a call() handler that records what scripts hand over, and script files in a temporary
// folder.

#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "TavDialogLuaState.h"
#include "TavTestSupport.h"

namespace tav::testing {

// Every call(...) of the script as its arguments in text: strings as they are, numbers in
// decimal, anything else "b:1" / "b:0" as a boolean. call("answer") is answered with the
// values "yes" and 42.
class RecordingLuaHandler : public TavDialogLuaHandler {
 public:
  explicit RecordingLuaHandler(std::vector<std::vector<std::string>>* calls) : calls_(calls) {}
  void OnTavLuaCall(TavDialogLuaState* state, TavDialogLuaCallResult& result) override {
    std::vector<std::string> args;
    for (int i = 1; i <= state->CountOfParam(); ++i) {
      if (state->IsStringParam(i)) {
        args.push_back(state->ReadStringParam(i).ToUtf8());
      } else if (state->IsNumberParam(i)) {
        args.push_back(std::to_string(state->ReadInteger64Param(i)));
      } else {
        args.push_back(state->ReadBooleanParam(i) ? "b:1" : "b:0");
      }
    }
    if (!args.empty() && args[0] == "answer") {
      state->WriteStringParam(u"yes");
      state->WriteIntegerParam(42);
      result.pushed = 2;
      result.handled = true;
    }
    calls_->push_back(std::move(args));
  }

 private:
  std::vector<std::vector<std::string>>* calls_;
};

class ScriptDialog : public TestDialog {
 public:
  using TestDialog::TestDialog;
  // sendCommand with a name the toolkit does not know: the name and a number argument.
  void OnTavLuaCommand(TavDialogLuaState* state) override {
    luaCommands.push_back(
        state->ReadStringParam(1).ToUtf8() + ":" +
        std::to_string(state->IsNumberParam(2) ? state->ReadIntegerParam(2) : -1));
  }
  std::vector<std::string> luaCommands;
};

// Writes |text| to a new file in a temporary folder of the test program; returns its path.
inline std::u16string writeScript(const std::string& text) {
  static const std::filesystem::path folder = [] {
    std::filesystem::path p =
        std::filesystem::temp_directory_path() / ("tav-scripts-" + std::to_string(::getpid()));
    std::filesystem::create_directories(p);
    return p;
  }();
  static int counter = 0;
  const std::filesystem::path path = folder / ("script-" + std::to_string(++counter) + ".lua");
  std::ofstream(path, std::ios::binary) << text;
  return kes::KesString::FromUtf8(path.string()).Str();
}

// Loads |text| as |dialog|'s script and records its call()s in |calls|.
inline int loadScript(TavDialog* dialog,
                      const std::string& text,
                      std::vector<std::vector<std::string>>* calls) {
  // The handler comes after loading: what onLoad sees, it keeps in globals for later calls.
  const std::u16string path = writeScript(text);
  const int loaded = dialog->LoadTavLua(path.c_str());
  if (calls != nullptr && dialog->GetLuaState() != nullptr) {
    dialog->GetLuaState()->SetLuaHandler(new RecordingLuaHandler(calls));
  }
  return loaded;
}

}  // namespace tav::testing
