// Hands text values to a dialog's script as string globals without putting them into script
// source: each value travels as the return value of a native function the script calls
// with the value's index, so a quote or a bracket in the text stays text. The update
// dialogs carry the web server's version text, which must never be able to run as script.
//
//   setScriptStrings(dialog->GetLuaState(), {{"_exclaimText", text}, {"_dialogTitle", title}});
//
// The names are identifiers of our own code (they go into the source); the values may be
// anything. Call it after LoadTavLua and before CreateTavWindow.
//
// UI thread only.
#pragma once

#include <utility>
#include <vector>

#include "KesString.h"

namespace tav {
class TavDialogLuaState;
}

namespace kesm {

using ScriptString = std::pair<const char*, kes::KesString>;

void setScriptStrings(tav::TavDialogLuaState* state, const std::vector<ScriptString>& values);

}  // namespace kesm
