// Helpers of the toolkit's tests: a dialog that exposes its protected setup and a widget that
// records what happens to it.

#pragma once

#include <QCoreApplication>
#include <QTimer>
#include <functional>
#include <string>
#include <vector>

#include "TavContainer.h"
#include "TavDialog.h"
#include "TavModule.h"
#include "TavWidget.h"

namespace tav::testing {

// Every hook call, in order, as "<name>.<hook>".
inline std::vector<std::string>& journal() {
  // One log shared by every dialog in the test program; nothing shown here clears it.
  static std::vector<std::string> entries;
  return entries;
}

// Makes the dialog's protected setup methods public through using-declarations and records each
// hook: lifecycle hooks go to the shared journal under this dialog's name, and show states,
// commands and focus changes go into its own vectors.
class TestDialog : public TavDialog {
 public:
  explicit TestDialog(TavDialog* parent = nullptr, std::string name = "dialog")
      : TavDialog(parent), name_(std::move(name)) {}
  // Logs the deletion itself, so a test can see that it comes after the destroy hooks.
  ~TestDialog() override { journal().push_back(name_ + ".delete"); }

  using TavDialog::GetDialogLayout;
  using TavDialog::LoadBackgroundImage;
  using TavDialog::MoveDialogOffset;
  using TavDialog::ResizeDialogOffset;
  using TavDialog::ResumeRedraw;
  using TavDialog::SetDialogLayout;
  using TavDialog::SetDialogTextStyle;
  using TavDialog::SetLayoutFitWithBackgroundImage;
  using TavDialog::SuspendRedraw;

  void OnTavCreate() override { journal().push_back(name_ + ".create"); }
  void OnTavAfterCreate() override { journal().push_back(name_ + ".afterCreate"); }
  void OnTavDestroy() override { journal().push_back(name_ + ".destroy"); }
  void OnTavNcDestroy() override { journal().push_back(name_ + ".ncDestroy"); }
  void OnTavParentWillDestroy() override { journal().push_back(name_ + ".parentWillDestroy"); }
  void OnTavAfterShowHide(TavDialogShowStatus status) override { statuses.push_back(status); }
  void OnTavWidgetCommand(const TavWidgetCommand& command) override {
    // Stored as "<widget name>:<command>", for example "ok:Click".
    commands.push_back(command.widgetName.Str() + u":" + command.command.Str());
  }
  void OnTavFocusWidgetChanged(TavWidget* now, TavWidget* before) override {
    // Pairs are (new focus, previous focus), either of which may be null.
    focusChanges.push_back({now, before});
  }

  std::vector<TavDialogShowStatus> statuses;
  std::vector<std::u16string> commands;
  std::vector<std::pair<TavWidget*, TavWidget*>> focusChanges;

 private:
  std::string name_;
};

// Records every event it receives. A button event with action 1 sends the command "Click" to the
// dialog, and key events report as handled whatever handlesKeys holds.
class RecordingWidget : public TavWidget {
 public:
  explicit RecordingWidget(const char16_t* name, const TavLayout& layout = TavLayout()) {
    SetWidgetName(name);
    SetWidgetLayout(layout);
  }
  ~RecordingWidget() override {
    // A test points |deleted| at its own flag to observe when the deferred deletion actually
    // happens.
    if (deleted != nullptr) {
      *deleted = true;
    }
  }
  void OnTavDestroy() override { ++destroyCalls; }
  void OnTavMouseMoveEvent(const TavMouseMoveEvent& event, TavMouseMoveResult& result) override {
    moves.push_back(event);
    // Also reports the hand cursor for every move it receives.
    result.cursor = TavCursorHand;
  }
  void OnTavMouseButtonEvent(const TavMouseButtonEvent& event) override {
    buttons.push_back(event);
    if (event.action == 1) {
      TavSendCommand(u"Click", nullptr);
    }
  }
  void OnTavKeyButtonEvent(const TavKeyButtonEvent& event, TavKeyButtonResult& result) override {
    keys.push_back(event.virtualKey);
    result.handled = handlesKeys;
  }
  void OnTavDefaultKeyEvent(const TavDefaultKeyEvent& event) override {
    defaultKeys.push_back(event.key);
  }
  void OnTavFocusChanged(int focused) override { focusCalls.push_back(focused); }

  // Null means the destructor reports nothing.
  bool* deleted = nullptr;
  int destroyCalls = 0;
  // Copied into each key result's handled field: 0 lets the key go on to the default key widget,
  // nonzero stops it there.
  int handlesKeys = 0;
  std::vector<TavMouseMoveEvent> moves;
  std::vector<TavMouseButtonEvent> buttons;
  std::vector<int> keys;
  std::vector<int> defaultKeys;
  std::vector<int> focusCalls;
};

// Lets tests write layoutOf(u"ltwh", {0, 0, 200, 100}); codes and values pair as in
// TavLayout::FromCode.
inline TavLayout layoutOf(const char16_t* code, std::initializer_list<unsigned int> values) {
  const std::vector<unsigned int> list(values);
  return TavLayout::FromCode(code, list.data(), list.size());
}

// Runs the toolkit's main loop until |steps| have run, each as its own event of the loop
// (zero timers, in order); the loop then ends.
inline void runInMainLoop(std::vector<std::function<void()>> steps) {
  for (auto& step : steps) {
    // Zero-delay timers fire in the order they were queued, so the steps run one per event in list
    // order.
    QTimer::singleShot(0, std::move(step));
  }
  // Queued last, so the loop exits only after every step has run.
  QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
  // Blocks until the exit above ends the loop.
  tavModuleRun();
}

}  // namespace tav::testing
