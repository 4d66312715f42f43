/*
 * Exercises a dialog's Lua script state end to end: each test builds a ScriptDialog, loads a
 * script whose call() reports land in |calls|, creates the window so the script's callbacks run,
 * then checks widgets, dialog state, the native journal or the recorded calls. A record is the
 * call's name followed by each argument as text, with booleans written as "b:0" or "b:1" and
 * handles as the decimal integer of TavDialogLuaState::HandleOf. The fixture's journal is shared
 * by all tests, so SetUp empties it each time. TearDown destroys leftover modal dialogs and runs
 * one module work pass so deferred frees finish before the next test.
 */
#include <QTimer>
#include <QWidget>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "KesLogger.h"
#include "TavCheckBox.h"
#include "TavComboGroup.h"
#include "TavDialogLuaState.h"
#include "TavEdit.h"
#include "TavPictureBox.h"
#include "TavScriptTestSupport.h"
#include "TavStaticText.h"

namespace tav {
namespace {

using testing::journal;
using testing::loadScript;
using testing::ScriptDialog;

using Calls = std::vector<std::vector<std::string>>;

class LuaStateTest : public ::testing::Test {
 protected:
  void SetUp() override { journal().clear(); }
  void TearDown() override {
    tavDestroyAllModalDialogs();
    // The work pass is what frees destroyed dialogs and removed widgets; the stale-handle test
    // below relies on the same step.
    tavModuleWorkOnce();
  }

  // A dialog of 200 x 100 with |script|, its window created.
  ScriptDialog* Open(const std::string& script) {
    auto* dialog = new ScriptDialog();
    dialog->SetDialogLayout(testing::layoutOf(u"wh", {200, 100}));
    // EXPECT rather than ASSERT so the helper still returns the dialog; a failed load or window
    // creation is reported and the test carries on.
    EXPECT_EQ(loadScript(dialog, script, &calls), 1);
    // Creating the window runs onCreate and onAfterCreate, so whatever those callbacks report is
    // already in |calls| when Open returns.
    EXPECT_EQ(dialog->CreateTavWindow(0), 1);
    return dialog;
  }

  // Runs |code| in |dialog|'s script.
  static void Eval(TavDialog* dialog, const char* code) {
    // The result of EvalScript is ignored; a failing chunk shows only through what it did or did
    // not record.
    dialog->GetLuaState()->EvalScript(kes::KesString::FromUtf8(code));
  }

  static std::string Handle(const void* object) {
    // Scripts receive handles as integers, so this string matches how call() records a handle
    // argument.
    return std::to_string(TavDialogLuaState::HandleOf(object));
  }

  // Each inner vector is one call() from the script, its name first.
  Calls calls;
};

TEST_F(LuaStateTest, ResourceScriptSkipsTheByteOrderMarkAndGetsTheDialogInOnLoad) {
  auto* dialog = new ScriptDialog();
  ASSERT_EQ(dialog->LoadTavLua(tavCurrentModule(), 301), 1);
  // The handler is attached only after loading, so onLoad itself reports nothing; the globals it
  // stored are read back by the Eval below.
  dialog->GetLuaState()->SetLuaHandler(new testing::RecordingLuaHandler(&calls));
  Eval(dialog, "call('loaded', loadedWith, mainModule)");
  EXPECT_EQ(calls, (Calls{{"loaded", Handle(dialog), Handle(tavCurrentModule())}}));
  // A missing resource or file loads nothing.
  auto* other = new ScriptDialog();
  EXPECT_EQ(other->LoadTavLua(tavCurrentModule(), 999), 0);
  // Resource 999 does not exist and neither does the path, so both loads return 0.
  EXPECT_EQ(other->LoadTavLua(u"/nonexistent/dialog.lua"), 0);
  dialog->DestroyTavDialog(0);
  // |other| never created a window but is still destroyed so it does not leak.
  other->DestroyTavDialog(0);
}

TEST_F(LuaStateTest, TopLevelToolkitCallFailsWhileEarlierDefinitionsStay) {
  auto* dialog = Open(R"(
    before = 1
    function onCreate() call('onCreate', before, after == nil) end
    local w = createWidget('TavStaticText', 'early', '')   -- not registered yet: fails here
    after = 2
  )");
  // The failing createWidget ends the chunk early: |before| and onCreate exist, |after| was never
  // set, so onCreate still runs at window creation and reports 1 and b:1.
  EXPECT_EQ(calls, (Calls{{"onCreate", "1", "b:1"}}));
  dialog->DestroyTavDialog(0);
}

TEST_F(LuaStateTest, CallbacksRunInTheirOrderAroundTheNativeHooks) {
  auto* dialog = new ScriptDialog();
  loadScript(dialog, R"(
    function onCreate() call('onCreate', getData('Position') ~= nil) end
    function onAfterCreate() local x, y = getData('Position'); call('onAfterCreate', x, y) end
    function onCommand(command, widget, args) call('onCommand', command, widget, args) end
  )",
             &calls);
  dialog->SetDialogLayout(testing::layoutOf(u"ltwh", {30, 40, 200, 100}));
  dialog->CreateTavWindow(0);
  // Each native hook writes one entry to the journal, so exactly these two entries prove each hook
  // ran once and in this order.
  EXPECT_EQ(journal(), (std::vector<std::string>{"dialog.create", "dialog.afterCreate"}));
  ASSERT_EQ(calls.size(), 2u);
  // Only the name is checked, as the position value at onCreate time is not pinned down.
  EXPECT_EQ(calls[0][0], "onCreate");
  // onAfterCreate gets the screen position 30, 40 taken from the layout's l and t.
  EXPECT_EQ(calls[1], (std::vector<std::string>{"onAfterCreate", "30", "40"}));
  // The command carries no arguments, which reaches the script's args parameter as 0.
  dialog->DispatchWidgetCommand({u"Click", u"ok", nullptr, nullptr});
  // The native dialog hears the command before the script.
  EXPECT_EQ(dialog->commands, (std::vector<std::u16string>{u"ok:Click"}));
  EXPECT_EQ(calls.back(), (std::vector<std::string>{"onCommand", "Click", "ok", "0"}));
  dialog->DestroyTavDialog(0);
}

TEST_F(LuaStateTest, ScriptBuildsWidgetsThroughTheKindTables) {
  auto* dialog = Open(R"(
    function onCreate()
      local text = createWidget('TavStaticText', 'title', 'Hello')
      setWidgetData(text, 'TextFlag', {'Center', 'NoWrap', 'Bogus'})
      addWidget(text, 'ltrh', {10, 10, 10, 20})
      local check = createWidget('TavCheckBox', 'remember', 'Remember me')
      setWidgetData(check, 'Checked', true)
      addWidget(check, 'lbwh', {10, 10, 120, 20})
      local group = createWidget('TavComboGroup', 'choice', '')
      parseWidgetData(group, 'ItemSize', {40, 20})
      setWidgetData(group, 'AddItem', 7, 'Seven')
      setWidgetData(group, 'AddItem', 9, 'Nine')
      setWidgetData(group, 'SelectedId', 9)
      addWidget(group, 'rbwh', {0, 0, 80, 20})
      local pictures = createWidget('TavPictureBox', 'pictures', '')
      setWidgetData(pictures, 'SingleResource', getModuleHandle(), 103, 4)
      addWidget(pictures, 'ltwh', {0, 0, 10, 10})
      sendWidgetCommand('pictures', 'ChangePictureIndex', 2)
      call('unknown kind', createWidget('TavNothing', 'x', ''))
    end
    function report()
      local check = findWidget('remember')
      call('report', getWidgetData(findWidget('title'), 'Text'), getWidgetData(check, 'IsChecked'),
           getWidgetData(findWidget('choice'), 'SelectedId'), getWidgetData(check, 'NoSuchKey'))
    end
  )");
  // createWidget gives 0 for a kind with no table; the unknown 'Bogus' flag raised no error
  // either, since onCreate reached its last line.
  EXPECT_EQ(calls, (Calls{{"unknown kind", "0"}}));
  auto* title = dynamic_cast<TavStaticText*>(dialog->FindWidget(u"title", 1));
  ASSERT_NE(title, nullptr);
  // Worked layout: 'ltrh' {10, 10, 10, 20} in the 200-wide dialog gives left 10, top 10, right 200
  // - 10 = 190 and bottom 10 + 20 = 30.
  EXPECT_EQ(title->GetWidgetRect(), (TavRect{10, 10, 190, 30}));
  // 'Bogus' contributes no bit; only Center and NoWrap are set.
  EXPECT_EQ(title->TextFlag(), static_cast<unsigned>(TavStaticTextCenter | TavStaticTextNoWrap));
  auto* pictures = dynamic_cast<TavPictureBox*>(dialog->FindWidget(u"pictures", 1));
  ASSERT_NE(pictures, nullptr);
  // sendWidgetCommand found the picture box by its name and changed the index to 2.
  EXPECT_EQ(pictures->CurrentPictureIndex(), 2);
  calls.clear();
  Eval(dialog, "report()");
  // The record stops after SelectedId 9; the unknown 'NoSuchKey' adds nothing to it.
  EXPECT_EQ(calls, (Calls{{"report", "Hello", "b:1", "9"}}));
  dialog->DestroyTavDialog(0);
}

TEST_F(LuaStateTest, ScriptsRunXmlLayoutsAndSetTheEditsKeys) {
  auto* dialog = Open(R"(
    function onCreate()
      runXmlString('<Tav><AddWidgets><TavEdit Name="user" L="4" T="4" W="120" H="24"/>' ..
                   '</AddWidgets></Tav>')
      local user = findWidget('user')
      setWidgetData(user, 'PasswordMode', true)
      setWidgetData(user, 'PromptText', 'Account', 'Noto Sans', 12, 0, {128, 128, 128})
      runXml(getModuleHandle(), 202)
      runXml(12345, 202)   -- no module: nothing
    end
  )");
  auto* user = dynamic_cast<TavEdit*>(dialog->FindWidget(u"user", 1));
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(user->IsPasswordMode(), 1);
  EXPECT_EQ(user->PromptText().Str(), u"Account");
  // Resource 202 adds a widget named 'remember'; the runXml with 12345, which is no module, adds
  // nothing.
  EXPECT_NE(dialog->FindWidget(u"remember", 1), nullptr);  // from the panel layout
  dialog->DestroyTavDialog(0);
}

TEST_F(LuaStateTest, CommonWidgetKeys) {
  auto* dialog = Open(R"(
    function onCreate()
      w = createWidget('TavStaticText', 'w', '')
      addWidget(w, 'ltwh', {0, 0, 50, 20})
    end
  )");
  auto* w = dialog->FindWidget(u"w", 1);
  ASSERT_NE(w, nullptr);
  Eval(dialog, "setWidgetData(w, 'Text', '确定')");
  // The UTF-8 text of the script arrives in the widget as the same UTF-16 characters.
  EXPECT_EQ(w->GetWidgetText().Str(), u"确定");
  Eval(dialog, "setWidgetData(w, 'Visible', false) setWidgetData(w, 'SetDisable', true)");
  EXPECT_EQ(w->IsVisible(), 0);
  EXPECT_EQ(w->IsDisable(), 1);
  Eval(dialog, "setWidgetData(w, 'TabStop', 3) setWidgetData(w, 'Tooltip', 'tip')");
  EXPECT_EQ(w->GetTabStopIndex().Value(), 3u);
  EXPECT_EQ(w->GetTooltipText().Str(), u"tip");
  // The focus flag changes; the dialog's focus widget does not.
  Eval(dialog, "setWidgetData(w, 'Focus', true)");
  EXPECT_EQ(w->IsFocus(), 1);
  // Setting 'Focus' only sets the widget's flag; the dialog's focus widget stays null.
  EXPECT_EQ(dialog->FocusWidget(), nullptr);
  // A colour set before a style is gone: the style replaces everything.
  Eval(dialog, "setWidgetData(w, 'TextColorRGB', 255, 0, 0)");
  // The RGB triple 255, 0, 0 is stored as 0xFEFF0000.
  EXPECT_EQ(w->GetWidgetTextStyle().textColor.Value(), 0xFEFF0000u);
  Eval(dialog, "setWidgetData(w, 'TextStyle', 'Noto Sans', 14)");
  // After 'TextStyle' the earlier colour and any font style are unset; only the size 14 given here
  // is present.
  EXPECT_FALSE(w->GetWidgetTextStyle().textColor);
  EXPECT_FALSE(w->GetWidgetTextStyle().fontStyle);
  EXPECT_EQ(w->GetWidgetTextStyle().fontSize.Value(), 14u);
  Eval(dialog, "setWidgetData(w, 'SetTextStyle', 'Noto Sans', 12, 'BiX')");
  // The letters 'BiX' yield bold and italic only; X adds no bit.
  EXPECT_EQ(w->GetWidgetTextStyle().fontStyle.Value(),
            static_cast<unsigned>(TavTextStyle::FontStyleBold | TavTextStyle::FontStyleItalic));
  dialog->DestroyTavDialog(0);
}

TEST_F(LuaStateTest, HandlesOfNothingAreIgnored) {
  auto* dialog = Open(R"(
    function onCreate()
      box = createWidget('TavContainer', 'box', '')
      addWidget(box, 'ltwh', {0, 0, 100, 50})
      inner = createWidget('TavContainer', 'inner', '')
      addChildWidget(box, inner, 'ltwh', {0, 0, 10, 10})
    end
    function poke(handle)
      setWidgetData(handle, 'Text', 'poked')
      setWidgetData(handle, 'Background', getModuleHandle(), 101)
      addWidget(handle, 'ltwh', {0, 0, 1, 1})
      addChildWidget(handle, box, 'ltwh', {0, 0, 1, 1})
      sendWidgetCommand(handle, 'ChangePictureIndex', 1)
      call('poked', getWidgetData(handle, 'Text'), findChildWidget(handle, 'inner'))
    end
  )");
  TavWidget* box = dialog->FindWidget(u"box", 1);
  TavWidget* inner = dialog->FindWidget(u"inner", 1);
  ASSERT_NE(inner, nullptr);
  dialog->RemoveWidget(u"box");
  tavModuleWorkOnce();  // box and inner are freed: their handles are stale
  const std::string stale = Handle(box);
  const std::string staleInner = Handle(inner);
  // Handles of nothing: zero, the two freed widgets, a number of no object, a negative, a huge
  // float, NaN from 0/0, and the dialog and module, which are not widgets.
  for (const std::string& handle :
       {std::string("0"), stale, staleInner, std::string("12345678"), std::string("-1"),
        std::string("1e300"), std::string("0/0"), Handle(dialog), Handle(tavCurrentModule())}) {
    Eval(dialog, ("poke(" + handle + ")").c_str());
  }
  // All nine pokes reached call(), so none of the widget functions raised an error for a bad
  // handle.
  ASSERT_EQ(calls.size(), 9u);
  for (const auto& call : calls) {
    // getWidgetData gives nothing (nil), findChildWidget 0.
    EXPECT_EQ(call, (std::vector<std::string>{"poked", "b:0", "0"}));
  }
  // No bad handle added anything, so the root is still empty after 'box' was removed.
  EXPECT_EQ(dialog->RootContainer()->Children().size(), 0u);
  calls.clear();
  Eval(dialog, "call('missing', findWidget('nothing'), findWidget('box'))");
  // 'box' was removed, so looking it up by name gives 0 like a name that never existed.
  EXPECT_EQ(calls, (Calls{{"missing", "0", "0"}}));
  dialog->DestroyTavDialog(0);
}

TEST_F(LuaStateTest, WidgetsAreAddedOnceAndNeverIntoThemselves) {
  auto* dialog = Open(R"(
    function onCreate()
      outer = createWidget('TavContainer', 'outer', '')
      inner = createWidget('TavContainer', 'inner', '')
      addChildWidget(outer, inner, 'ltwh', {0, 0, 10, 10})
      addChildWidget(inner, outer, 'ltwh', {0, 0, 10, 10})   -- a cycle: ignored
      addChildWidget(outer, outer, 'ltwh', {0, 0, 10, 10})   -- itself: ignored
      addWidget(outer, 'ltwh', {0, 0, 50, 50})
      addWidget(outer, 'ltwh', {0, 0, 50, 50})               -- already added: ignored
      addWidget(inner, 'ltwh', {0, 0, 50, 50})               -- has a container: ignored
      spare = createWidget('TavStaticText', 'spare', '')     -- never added: the state frees it
    end
  )");
  // Only the first addWidget of 'outer' took effect; the second and the one for 'inner' left the
  // root with a single child.
  const auto& top = dialog->RootContainer()->Children();
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0]->GetWidgetName().Str(), u"outer");
  const auto& below = static_cast<TavContainer*>(top[0])->Children();
  ASSERT_EQ(below.size(), 1u);
  EXPECT_EQ(below[0]->GetWidgetName().Str(), u"inner");
  // 'inner' has no children, so the cycle back to 'outer' was refused.
  EXPECT_EQ(static_cast<TavContainer*>(below[0])->Children().size(), 0u);
  dialog->DestroyTavDialog(0);
}

TEST_F(LuaStateTest, DialogData) {
  auto* dialog = Open(R"(
    function onCreate()
      ok = createWidget('TavStaticText', 'ok', '')
      addWidget(ok, 'ltwh', {0, 0, 10, 10})
    end
  )");
  // 'DefaultKeyWidget' takes a key name and a widget handle; here Enter goes to 'ok'.
  Eval(dialog, "setData('Text', 'Sign in') setData('DefaultKeyWidget', 'Enter', ok)");
  EXPECT_EQ(dialog->WindowHandle()->windowTitle(), QString("Sign in"));
  TavWidget* ok = dialog->FindWidget(u"ok", 1);
  EXPECT_EQ(dialog->HasDefaultKeyOfWidget(ok), TavDefaultKeyEnter);
  // Without a widget the key is cleared.
  Eval(dialog, "setData('DefaultKeyWidget', 'Enter')");
  EXPECT_EQ(dialog->HasDefaultKeyOfWidget(ok), TavDefaultKeyNone);
  // Only Enter and Escape are key names, so 'Space' maps to no key and 'ok' ends up with none.
  Eval(dialog, "setData('DefaultKeyWidget', 'Space', ok)");
  EXPECT_EQ(dialog->HasDefaultKeyOfWidget(ok), TavDefaultKeyNone);
  EXPECT_EQ(dialog->SendDefaultKeyEvent({0, TavDefaultKeyNone}), 1);
  // The fit background gives the dialog the image's size once it is measured again.
  Eval(dialog, "setData('LayoutFitBackgroundImage', getModuleHandle(), 104)");
  // The dialog's layout takes the image's width and height, 20 by 10.
  EXPECT_EQ(dialog->GetDialogLayout().W.Value(), 20u);
  EXPECT_EQ(dialog->GetDialogLayout().H.Value(), 10u);
  Eval(dialog, "setLayout('ltwh', {5, 6, 70, 80})");
  // setLayout replaces the whole layout, including the earlier fitted size.
  EXPECT_EQ(dialog->GetDialogLayout(), testing::layoutOf(u"ltwh", {5, 6, 70, 80}));
  dialog->DestroyTavDialog(0);
}

TEST_F(LuaStateTest, ModuleHandles) {
  // Registers the current module under a name so getModuleHandle can look it up.
  tavAddModuleHandle(u"KesmScriptTest", tavCurrentModule());
  auto* dialog = Open("");
  Eval(dialog,
       "call('modules', getModuleHandle(), getModuleHandle('KesmScriptTest'), "
       "getModuleHandle('Unknown'))");
  const std::string self = Handle(tavCurrentModule());
  // No argument gives the main module instance, a registered name its module, an unknown name 0.
  EXPECT_EQ(calls, (Calls{{"modules", Handle(tavMainModuleInstance()), self, "0"}}));
  dialog->DestroyTavDialog(0);
}

TEST_F(LuaStateTest, DialogCommands) {
  auto* dialog = Open("");
  Eval(dialog, "sendCommand('Show')");
  EXPECT_TRUE(dialog->WindowHandle()->isVisible());
  Eval(dialog, "sendCommand('Hide')");
  EXPECT_FALSE(dialog->WindowHandle()->isVisible());
  EXPECT_EQ(dialog->statuses,
            (std::vector<TavDialogShowStatus>{TavDialogStatusFirstShown, TavDialogStatusHidden}));
  Eval(dialog, "sendCommand('Refresh', 5) sendCommand('Other')");
  // Names the dialog does not know go to its Lua command hook; without a number the ScriptDialog
  // records -1.
  EXPECT_EQ(dialog->luaCommands, (std::vector<std::string>{"Refresh:5", "Other:-1"}));
  Eval(dialog, "sendCommand('Destroy')");
  // 'Destroy' leaves the dialog marked as destroying; the test does not destroy it again.
  EXPECT_EQ(dialog->IsDestroying(), 1);
}

TEST_F(LuaStateTest, EndModalEndsTheModalRunWithItsResult) {
  for (const auto& [code, expected] :
       {std::pair<const char*, uint32_t>{"sendCommand('EndModal')", 0u},
        {"sendCommand('EndModal', 7)", 7u}}) {
    // finish compiles and runs the given text, so the command is sent from inside a script
    // function while the modal loop runs.
    auto* dialog = Open("function finish(code) load(code)() end");
    // The code texts contain only single quotes, so wrapping them in a double-quoted Lua string
    // keeps the chunk valid.
    dialog->GetLuaState()->EvalScriptFormat(u"_code = \"%S\"", code);
    // The zero timer fires only once RunModal's loop is running, so EndModal ends that loop.
    QTimer::singleShot(0, [dialog] { Eval(dialog, "finish(_code)"); });
    // RunModal returns the EndModal argument, or 0 when none was given.
    EXPECT_EQ(dialog->RunModal(), expected) << code;
    // Frees the destroyed dialog before the next round opens a new one.
    tavModuleWorkOnce();
  }
}

TEST_F(LuaStateTest, CallAndArgumentErrorsReachTheScript) {
  auto* dialog = Open(R"(
    function check()
      local a, b = call('answer')
      local ok, err = pcall(setWidgetData, findWidget('w'), 'Text', {})
      local ok2 = pcall(setLayout, {})
      call('checked', a, b, ok, string.match(err, 'bad argument #3 to') ~= nil, ok2)
    end
    function onCreate()
      addWidget(createWidget('TavStaticText', 'w', 'before'), 'ltwh', {0, 0, 1, 1})
    end
  )");
  Eval(dialog, "check()");
  // The handler answers 'answer' with "yes" and 42; a table as text raises 'bad argument #3', and
  // a table as layout code also fails under pcall.
  EXPECT_EQ(calls, (Calls{{"answer"}, {"checked", "yes", "42", "b:0", "b:1", "b:0"}}));
  // The failed setWidgetData left the text as it was.
  EXPECT_EQ(dialog->FindWidget(u"w", 1)->GetWidgetText().Str(), u"before");
  // Without a handler, call() gives nothing back.
  dialog->GetLuaState()->SetLuaHandler(nullptr);
  // With no handler, call() returns no values and raises no error.
  Eval(dialog, "x = call('answer')");
  dialog->DestroyTavDialog(0);
}

TEST_F(LuaStateTest, ErrorsInOnCommandAreDroppedAndTheScriptGoesOn) {
  auto* dialog = Open(R"(
    count = 0
    function onCommand(command, widget)
      count = count + 1
      if count == 1 then error('boom') end
      call('command', count, widget)
    end
  )");
  // The first command runs onCommand, which counts 1 and then raises; the error is dropped.
  dialog->DispatchWidgetCommand({u"Click", u"first", nullptr, nullptr});
  // A quote in the widget's name breaks the formatted chunk: that command is lost too.
  dialog->DispatchWidgetCommand({u"Click", u"it's", nullptr, nullptr});
  EXPECT_TRUE(calls.empty());
  dialog->DispatchWidgetCommand({u"Click", u"ok", nullptr, nullptr});
  // count is 2: the first command counted before failing, and the quoted name never reached
  // onCommand.
  EXPECT_EQ(calls, (Calls{{"command", "2", "ok"}}));
  dialog->DestroyTavDialog(0);
}

TEST_F(LuaStateTest, ErrorsInUnprotectedCallbacksAreLoggedAsPanics) {
  const auto folder =
      std::filesystem::temp_directory_path() / ("tav-lua-panic-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  // Logging covers only Open, during which onCreate raises its error.
  kes::startLogging(kes::KesString::FromUtf8(folder.string()).GetString(), u"QN");
  auto* dialog = Open("function onCreate() error('no widgets today') end");
  kes::stopLogging();
  std::string all;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::ifstream in(entry.path());
    all += std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The panic entry is written with a CRLF line end.
  EXPECT_NE(all.find("Lua Panic\r\n"), std::string::npos) << all;
  EXPECT_NE(all.find("no widgets today"), std::string::npos) << all;
  std::filesystem::remove_all(folder);
  // The dialog goes on as if the callback had returned.
  EXPECT_EQ(dialog->GetLuaState()->IsLoaded(), 1);
  dialog->DestroyTavDialog(0);
}

TEST_F(LuaStateTest, UnloadRunsOnUnloadWithTheToolkitGone) {
  auto* dialog = Open(R"(
    function onUnload(dialog)
      local f = io.open(_path, 'w')
      f:write(tostring(createWidget('TavStaticText', 'late', '')), ' ', tostring((findWidget('x'))))
      f:close()
    end
  )");
  const std::u16string path = testing::writeScript("");
  // The path goes into a single-quoted Lua string for onUnload to open.
  dialog->GetLuaState()->EvalScriptFormat(u"_path = '%s'", path.c_str());
  TavDialogLuaState::RegisterFunction(dialog->GetLuaState(), "extra", nullptr,
                                      new TavDialogLuaCallback());
  EXPECT_NE(TavDialogLuaState::FindCallback(dialog->GetLuaState(), "extra"), nullptr);
  TavDialogLuaState* state = dialog->GetLuaState();
  // Unloading removes registered callbacks and runs onUnload after the toolkit is detached.
  state->UnloadScript();
  EXPECT_EQ(TavDialogLuaState::FindCallback(state, "extra"), nullptr);
  std::ifstream in(kes::KesString(path.c_str()).ToUtf8());
  std::string written;
  std::getline(in, written);
  // With the dialog gone, createWidget gives 0 and findWidget nothing, which tostring writes as
  // nil.
  EXPECT_EQ(written, "0 nil");
  dialog->DestroyTavDialog(0);
}

TEST_F(LuaStateTest, ParameterReadersFollowTheirShapes) {
  struct Reader : TavDialogLuaHandler {
    void OnTavLuaCall(TavDialogLuaState* s, TavDialogLuaCallResult& result) override {
      // -7 marks slots the readers leave untouched.
      ints[0] = ints[1] = ints[2] = -7;
      // The table has four items but at most three are read; each visited item counts, number or
      // not.
      visited = s->ReadIntArrayParam(1, ints, 3);
      textsVisited = s->ReadStringArrayParam(2, texts, 3);
      notTable = s->ReadIntArrayParam(3, ints, 3);
      count = s->CountOfParam();
      result.handled = true;
    }
    int ints[3];
    kes::KesString texts[3];
    int visited = 0, textsVisited = 0, notTable = 0, count = 0;
  };
  auto* dialog = Open("");
  auto* reader = new Reader();
  dialog->GetLuaState()->SetLuaHandler(reader);
  Eval(dialog, "call({4, 'x', 6, 8}, {'a', 5, 'c'}, 3)");
  EXPECT_EQ(reader->visited, 3);
  EXPECT_EQ(reader->ints[0], 4);
  // 'x' is not a number, so slot 1 keeps -7 yet still counts as visited.
  EXPECT_EQ(reader->ints[1], -7);  // not a number: the slot stays
  EXPECT_EQ(reader->ints[2], 6);
  EXPECT_EQ(reader->textsVisited, 3);
  EXPECT_EQ(reader->texts[0].Str(), u"a");
  // 5 is not a string, so its text slot is left empty.
  EXPECT_EQ(reader->texts[1].Str(), u"");
  EXPECT_EQ(reader->texts[2].Str(), u"c");
  // Argument 3 is a number, not a table, so nothing is read.
  EXPECT_EQ(reader->notTable, 0);
  EXPECT_EQ(reader->count, 3);
  dialog->DestroyTavDialog(0);
}

}  // namespace
}  // namespace tav
