// tav-preview: renders a sample dialog of the toolkit, a dialog script, or the contact sheet
// of the product's artwork, to a PNG file, without a display (it uses Qt's offscreen platform
// unless QT_QPA_PLATFORM says otherwise).
//
//   tav-preview [--dialog sample|fit] [--width W --height H] output.png
//   tav-preview --script dialog.lua [--width W --height H] output.png
//   tav-preview --art <owner>/art/catalog.txt [--art ...] output.png
//   tav-preview --xml layout.xml [--image name=file.png ...] [--width W --height H] output.png
//   tav-preview --show [--for SECONDS] --script dialog.lua [output.png]
//
// --show puts the script's dialog on the display in its real window and runs it
// until it ends itself (a script's "EndModal"), its window is closed or --for SECONDS have
// passed; the output file, when given, receives its last picture. On standard output it
// says "showing <title>" once the window is up, one line per widget command
// ("command <widget> <command>", with an edit's text after "TextEditing"), and
// "ended <result>" at the end. It is how the window tests drive a dialog.
//
// A script runs in a plain dialog as a module's dialog would run it: getModuleHandle() is
// the preview itself, which carries the program's images (app/ui/resources.txt) and the
// samples' (resources.txt here). Animations the script queues run to their end on a manual
// clock before the picture is taken.
//
// A layout file runs on a plain dialog (of W x H, 320 x 240 unless given, or the size its
// Properties set). Its image names find the preview's own images (panel, frame, fit,
// states, check, checked, edit-n, edit-h, edit-f, edit-d) and those given with --image.

#include <QTimer>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "KesTickSource.h"
#include "TavAnimation.h"
#include "TavContactSheet.h"
#include "TavDialogLuaState.h"
#include "TavEdit.h"
#include "TavModule.h"
#include "TavPictureCheck.h"
#include "TavResources.h"
#include "TavSampleDialogs.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: tav-preview [--dialog sample|fit] [--width W --height H] output.png\n"
               "       tav-preview --script dialog.lua [--width W --height H] output.png\n"
               "       tav-preview --art <owner>/art/catalog.txt [--art ...] output.png\n"
               "       tav-preview --xml layout.xml [--image name=file.png ...] "
               "[--width W --height H] output.png\n"
               "       tav-preview --show [--for SECONDS] --script dialog.lua [output.png]\n");
  return 2;
}

int renderContactSheet(const std::vector<std::string>& paths, const std::string& output) {
  std::vector<tav::preview::TavArtCatalog> catalogs(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    std::string error;
    if (!tav::preview::tavReadArtCatalog(paths[i], catalogs[i], error)) {
      std::fprintf(stderr, "tav-preview: %s\n", error.c_str());
      return 1;
    }
  }
  const QImage sheet = tav::preview::tavRenderContactSheet(catalogs);
  tav::tavModuleTerminate();
  if (sheet.isNull() || !tav::tavSavePicture(sheet, QString::fromLocal8Bit(output.c_str()))) {
    std::fprintf(stderr, "tav-preview: cannot write %s\n", output.c_str());
    return 1;
  }
  std::printf("%s: %dx%d\n", output.c_str(), sheet.width(), sheet.height());
  return 0;
}

// Animation ticks of 25 ms; enough for a chain of animations several minutes long.
constexpr int kAnimationStepMs = 25;
constexpr int kMaxAnimationSteps = 20000;

std::string utf8Of(const kes::KesString& text) {
  kes::KesString copy = text;
  return copy.UTF8String();
}

// A dialog shown with --show: every widget command is reported on standard output.
class ReportingDialog : public tav::TavDialog {
 public:
  using TavDialog::TavDialog;

  void OnTavWidgetCommand(const tav::TavWidgetCommand& command) override {
    std::string line = "command " + utf8Of(command.widgetName) + " " + utf8Of(command.command);
    if (command.command == u"TextEditing" && dynamic_cast<tav::TavEdit*>(command.widget)) {
      line += " " + utf8Of(command.widget->GetWidgetText());
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }
};

// Loads |path| into a plain dialog and creates its window; null (with a message) when the
// script cannot be read or the script ended the dialog.
tav::TavDialog* openScriptDialog(const std::string& path, bool report) {
  kes::tickSource::useManualTicks(0);
  auto* dialog = report ? new ReportingDialog(nullptr) : new tav::TavDialog(nullptr);
  // A path on the command line is the caller's, relative to the working folder (the dialog
  // would take it from the program's folder).
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  const kes::KesString file = kes::KesString::FromUtf8(error ? path : absolute.string());
  if (dialog->LoadTavLua(file.GetString()) != 1) {
    std::fprintf(stderr, "tav-preview: cannot read %s\n", path.c_str());
    dialog->DestroyTavDialog(0);
    return nullptr;
  }
  if (dialog->CreateTavWindow(0) != 1) {
    std::fprintf(stderr, "tav-preview: the script ended the dialog while it was created\n");
    return nullptr;
  }
  return dialog;
}

// Runs the queued animations to their end; false when they do not end in time.
bool runAnimations(tav::TavDialog* dialog) {
  for (int step = 0; step < kMaxAnimationSteps; ++step) {
    if (dialog->IsDestroying() || dialog->RunningAnimation() == nullptr) {
      return true;
    }
    kes::tickSource::advanceTicks(kAnimationStepMs);
    dialog->OnWmAnimationTimer();
  }
  return false;
}

bool readFile(const std::string& path, std::vector<unsigned char>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return false;
  }
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// A plain dialog that a layout file fills.
class XmlPreviewDialog : public tav::TavDialog {
 public:
  XmlPreviewDialog(int width, int height) : TavDialog(nullptr) {
    tav::TavLayout layout;
    layout.W = static_cast<unsigned int>(width);
    layout.H = static_cast<unsigned int>(height);
    SetDialogLayout(layout);
    tav::TavTextStyle style;
    style.fontSize = 13u;
    style.textColor = 0xFF202020u;
    SetDialogTextStyle(style);
  }
};

// The layout file and the --image files become the resources of a module made here, so the
// layout runs through the dialog's resource path as a module's layout does.
int renderXmlLayout(const std::string& layoutPath,
                    const std::vector<std::string>& images,
                    int width,
                    int height,
                    const std::string& output) {
  std::vector<std::vector<unsigned char>> files(images.size() + 1);
  if (!readFile(layoutPath, files[0])) {
    std::fprintf(stderr, "tav-preview: cannot read %s\n", layoutPath.c_str());
    return 1;
  }
  std::vector<tav::TavResourceItem> items;
  items.push_back({"XML", 1, files[0].data(), files[0].data() + files[0].size()});
  std::vector<std::pair<std::u16string, int>> names;
  for (size_t i = 0; i < images.size(); ++i) {
    const size_t equals = images[i].find('=');
    if (equals == std::string::npos || equals == 0 ||
        !readFile(images[i].substr(equals + 1), files[i + 1])) {
      std::fprintf(stderr, "tav-preview: cannot use image %s\n", images[i].c_str());
      return 1;
    }
    const int id = 1000 + static_cast<int>(i);
    items.push_back({"PNG", id, files[i + 1].data(), files[i + 1].data() + files[i + 1].size()});
    names.emplace_back(kes::KesString::FromUtf8(images[i].substr(0, equals)).Str(), id);
  }
  const tav::TavModule layoutModule{"tav-preview-layout", items.data(), items.size()};

  auto* dialog = new XmlPreviewDialog(width > 0 ? width : 320, height > 0 ? height : 240);
  const std::pair<const char16_t*, int> builtIn[] = {
      {u"panel", 101},   {u"frame", 102},  {u"fit", 104},    {u"states", 105}, {u"check", 106},
      {u"checked", 107}, {u"edit-n", 109}, {u"edit-h", 110}, {u"edit-f", 111}, {u"edit-d", 112}};
  for (const auto& [name, id] : builtIn) {
    dialog->GetResourceMap().AddEntry(name, tavCurrentModule(), id);
  }
  for (const auto& [name, id] : names) {
    dialog->GetResourceMap().AddEntry(name.c_str(), &layoutModule, id);
  }
  dialog->CreateTavWindow(0);
  const int ran = dialog->RunTavXml(&layoutModule, 1);
  const QImage picture = ran ? dialog->RenderPicture() : QImage();
  dialog->DestroyTavDialog(0);
  tav::tavModuleTerminate();
  if (!ran) {
    std::fprintf(stderr, "tav-preview: %s is no layout (it does not parse or has no Tav root)\n",
                 layoutPath.c_str());
    return 1;
  }
  if (picture.isNull() || !tav::tavSavePicture(picture, QString::fromLocal8Bit(output.c_str()))) {
    std::fprintf(stderr, "tav-preview: cannot write %s\n", output.c_str());
    return 1;
  }
  std::printf("%s: %dx%d\n", output.c_str(), picture.width(), picture.height());
  return 0;
}

// Runs |dialog| on the display until it ends, its window closes or |seconds| pass (0: no
// limit); then writes its last picture to |output| when that is given.
int showDialog(tav::TavDialog* dialog, int seconds, const std::string& output) {
  kes::tickSource::useSystemTicks();
  dialog->ShowTavDialog(tav::TavDialogShowNormal);
  if (seconds > 0) {
    QTimer::singleShot(seconds * 1000, [dialog] {
      if (!dialog->IsDestroying()) {
        dialog->DestroyTavDialog(0);
      }
    });
  }
  QWidget* window = dialog->WindowHandle();
  std::printf("showing %s\n", window != nullptr ? window->windowTitle().toUtf8().constData() : "");
  std::fflush(stdout);
  const uint32_t result = dialog->RunModal();
  const QImage picture = dialog->IsDestroying() ? QImage() : dialog->RenderPicture();
  if (!dialog->IsDestroying()) {
    dialog->DestroyTavDialog(result);
  }
  std::printf("ended %u\n", result);
  std::fflush(stdout);
  tav::tavModuleTerminate();
  if (!output.empty() && !picture.isNull() &&
      !tav::tavSavePicture(picture, QString::fromLocal8Bit(output.c_str()))) {
    std::fprintf(stderr, "tav-preview: cannot write %s\n", output.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dialogName = "sample";
  std::string output;
  int width = 0;
  int height = 0;
  std::vector<std::string> catalogs;
  std::string script;
  std::string layout;
  std::vector<std::string> images;
  bool show = false;
  int seconds = 0;
  for (int i = 1; i < argc; ++i) {
    const bool hasValue = i + 1 < argc;
    if (std::strcmp(argv[i], "--show") == 0) {
      show = true;
    } else if (std::strcmp(argv[i], "--for") == 0 && hasValue) {
      seconds = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--dialog") == 0 && hasValue) {
      dialogName = argv[++i];
    } else if (std::strcmp(argv[i], "--width") == 0 && hasValue) {
      width = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--height") == 0 && hasValue) {
      height = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--script") == 0 && hasValue) {
      script = argv[++i];
    } else if (std::strcmp(argv[i], "--xml") == 0 && hasValue) {
      layout = argv[++i];
    } else if (std::strcmp(argv[i], "--image") == 0 && hasValue) {
      images.push_back(argv[++i]);
    } else if (std::strcmp(argv[i], "--art") == 0 && hasValue) {
      catalogs.push_back(argv[++i]);
    } else if (argv[i][0] == '-') {
      return usage();
    } else {
      output = argv[i];
    }
  }
  if ((output.empty() && !show) || width < 0 || height < 0 || width > 8192 || height > 8192 ||
      seconds < 0 || (show && (!catalogs.empty() || !layout.empty()))) {
    return usage();
  }
  // Shown dialogs need a display; the rest renders without one.
  if (!show && std::getenv("QT_QPA_PLATFORM") == nullptr) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
  tav::tavModuleInitialize(tavCurrentModule());
  if (!catalogs.empty()) {
    return renderContactSheet(catalogs, output);
  }
  if (!layout.empty()) {
    return renderXmlLayout(layout, images, width, height, output);
  }

  tav::TavDialog* dialog = nullptr;
  if (!script.empty()) {
    dialog = openScriptDialog(script, show);
    if (dialog == nullptr) {
      tav::tavModuleTerminate();
      return 1;
    }
  } else if (show) {
    std::fprintf(stderr, "tav-preview: --show takes a script dialog\n");
    return 2;
  } else if (dialogName == "sample") {
    dialog = new tav::samples::TavSampleDialog(tavCurrentModule());
  } else if (dialogName == "fit") {
    dialog = new tav::samples::TavFitSampleDialog(tavCurrentModule());
  } else {
    std::fprintf(stderr, "tav-preview: unknown dialog '%s'\n", dialogName.c_str());
    return 2;
  }
  if (script.empty()) {
    dialog->CreateTavWindow(0);
  }
  if (width > 0 && height > 0) {
    const tav::TavRect r = dialog->GetScreenRect();
    dialog->MoveTavDialog(tav::TavRect{r.left, r.top, r.left + width, r.top + height}, 0);
  }
  if (!runAnimations(dialog)) {
    std::fprintf(stderr, "tav-preview: the animations did not end within %d ms\n",
                 kAnimationStepMs * kMaxAnimationSteps);
  }
  if (dialog->IsDestroying()) {
    std::fprintf(stderr, "tav-preview: the script destroyed its dialog\n");
    tav::tavModuleTerminate();
    return 1;
  }
  if (show) {
    return showDialog(dialog, seconds, output);
  }
  const QImage picture = dialog->RenderPicture();
  dialog->DestroyTavDialog(0);
  tav::tavModuleTerminate();
  if (picture.isNull()) {
    std::fprintf(stderr, "tav-preview: the dialog has no area\n");
    return 1;
  }
  if (!tav::tavSavePicture(picture, QString::fromLocal8Bit(output.c_str()))) {
    std::fprintf(stderr, "tav-preview: cannot write %s\n", output.c_str());
    return 1;
  }
  std::printf("%s: %dx%d\n", output.c_str(), picture.width(), picture.height());
  return 0;
}
