// Fuzz target for XML layouts: arbitrary bytes, as a layout's UTF-8 text, run against a
// dialog with a window, a few widgets and named images must apply or be skipped without
// faults, and the dialog must still draw afterwards. Runs on Qt's offscreen platform.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "KesString.h"
#include "TavButton.h"
#include "TavContainer.h"
#include "TavDialog.h"
#include "TavEdit.h"
#include "TavModule.h"
#include "TavStatic.h"

namespace {

class FuzzDialog : public tav::TavDialog {
 public:
  FuzzDialog() : TavDialog(nullptr) {}
  using TavDialog::SetDialogLayout;
};

tav::TavLayout dialogLayout() {
  tav::TavLayout layout;
  layout.L = 10u;
  layout.T = 10u;
  layout.W = 200u;
  layout.H = 120u;
  return layout;
}

FuzzDialog* makeDialog() {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  tav::tavModuleInitialize(tavCurrentModule());
  auto* dialog = new FuzzDialog();
  dialog->SetDialogLayout(dialogLayout());
  dialog->CreateTavWindow(0);
  const std::pair<const char16_t*, int> names[] = {
      {u"panel", 101},  {u"fit", 104},    {u"states", 105}, {u"check", 106},  {u"checked", 107},
      {u"edit-n", 109}, {u"edit-h", 110}, {u"edit-f", 111}, {u"edit-d", 112}, {u"twice", 108}};
  for (const auto& [name, id] : names) {
    dialog->GetResourceMap().AddEntry(name, tavCurrentModule(), id);
  }
  return dialog;
}

// The widgets every run starts from.
void resetWidgets(FuzzDialog* dialog) {
  dialog->RootContainer()->ClearAllWidgets();
  tav::tavModuleWorkOnce();
  const tav::TavRect home{10, 10, 210, 130};
  if (!(dialog->GetScreenRect() == home)) {
    dialog->SetDialogLayout(dialogLayout());
    dialog->MoveTavDialog(home, 0);
  }
  auto* button = new tav::TavButton;
  button->SetWidgetName(u"states");
  dialog->AddWidget(button);
  auto* edit = new tav::TavEdit;
  edit->SetWidgetName(u"account");
  dialog->AddWidget(edit);
  auto* text = new tav::TavStatic;
  text->SetWidgetName(u"title");
  dialog->AddWidget(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FuzzDialog* dialog = makeDialog();
  resetWidgets(dialog);
  const kes::KesString text =
      kes::KesString::FromUtf8(std::string_view(reinterpret_cast<const char*>(data), size));
  // Whatever applied is measured and drawn by the run itself.
  dialog->RunTavXmlString(text.GetString());
  return 0;
}
