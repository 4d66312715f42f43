/*
 * Passes text values to a dialog's Lua state as string globals. A native function is registered
 * over a list of the values. A short script assigns each global by calling that function with the
 * value's index, and the function's name is then cleared.
 */
#include "ScriptValues.h"

#include "TavDialogLuaState.h"

namespace kesm {
namespace {

// The name of the temporary global. It appears in the generated source together with the caller's
// variable names.
constexpr const char* kTakeValue = "_kesmTakeValue";

class ValueList : public tav::TavDialogLuaCallback {
 public:
  explicit ValueList(std::vector<kes::KesString> values) : values_(std::move(values)) {}
  const std::vector<kes::KesString>& Values() const { return values_; }

 private:
  std::vector<kes::KesString> values_;
};

// _kesmTakeValue(index): the value at |index| (0-based), or nil.
int takeValue(tav::TavDialogLuaState* state, tav::TavDialogLuaCallback* callback) {
  const auto* list = static_cast<ValueList*>(callback);
  if (list == nullptr || !state->IsNumberParam(1)) {
    return 0;
  }
  const int index = state->ReadIntegerParam(1);
  if (index < 0 || static_cast<size_t>(index) >= list->Values().size()) {
    return 0;
  }
  state->WriteStringParam(list->Values()[static_cast<size_t>(index)]);
  return 1;
}

}  // namespace

void setScriptStrings(tav::TavDialogLuaState* state, const std::vector<ScriptString>& values) {
  // An empty list registers nothing and runs no script.
  if (state == nullptr || values.empty()) {
    return;
  }
  std::vector<kes::KesString> texts;
  texts.reserve(values.size());
  for (const auto& value : values) {
    texts.push_back(value.second);
  }
  tav::TavDialogLuaState::RegisterFunction(state, kTakeValue, takeValue,
                                           new ValueList(std::move(texts)));
  for (size_t i = 0; i < values.size(); ++i) {
    // For values {{"_exclaimText", a}, {"_dialogTitle", b}} this runs "_exclaimText =
    // _kesmTakeValue(0)" and then "_dialogTitle = _kesmTakeValue(1)". Only the index becomes
    // source text; the value comes back as a string result.
    state->EvalScriptFormat(u"%S = %S(%d)", values[i].first, kTakeValue, static_cast<int>(i));
  }
  // Clears the function's global once every value is read, so the dialog's script cannot call it
  // later.
  state->EvalScriptFormat(u"%S = nil", kTakeValue);
}

}  // namespace kesm
