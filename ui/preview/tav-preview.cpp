// tav-preview: renders a sample dialog of the toolkit, a dialog script, or the contact sheet
// of the product's artwork, to a PNG file, without a display (it uses Qt's offscreen platform
// unless QT_QPA_PLATFORM says otherwise).
//
//   tav-preview [--dialog sample|fit] [--width W --height H] output.png
//   tav-preview --script dialog.lua [--width W --height H] output.png
//   tav-preview --art <owner>/art/catalog.txt [--art ...] output.png
//
// A script runs in a plain dialog as a module's dialog would run it: getModuleHandle() is
// the preview itself, which carries the program's images (app/ui/resources.txt) and the
// samples' (resources.txt here). Animations the script queues run to their end on a manual
// clock before the picture is taken.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "KesTickSource.h"
#include "TavAnimation.h"
#include "TavContactSheet.h"
#include "TavDialogLuaState.h"
#include "TavModule.h"
#include "TavPictureCheck.h"
#include "TavResources.h"
#include "TavSampleDialogs.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: tav-preview [--dialog sample|fit] [--width W --height H] output.png\n"
               "       tav-preview --script dialog.lua [--width W --height H] output.png\n"
               "       tav-preview --art <owner>/art/catalog.txt [--art ...] output.png\n");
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

// Loads |path| into a plain dialog and creates its window; null (with a message) when the
// script cannot be read or the script ended the dialog.
tav::TavDialog* openScriptDialog(const std::string& path) {
  kes::tickSource::useManualTicks(0);
  auto* dialog = new tav::TavDialog(nullptr);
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

}  // namespace

int main(int argc, char** argv) {
  std::string dialogName = "sample";
  std::string output;
  int width = 0;
  int height = 0;
  std::vector<std::string> catalogs;
  std::string script;
  for (int i = 1; i < argc; ++i) {
    const bool hasValue = i + 1 < argc;
    if (std::strcmp(argv[i], "--dialog") == 0 && hasValue) {
      dialogName = argv[++i];
    } else if (std::strcmp(argv[i], "--width") == 0 && hasValue) {
      width = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--height") == 0 && hasValue) {
      height = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--script") == 0 && hasValue) {
      script = argv[++i];
    } else if (std::strcmp(argv[i], "--art") == 0 && hasValue) {
      catalogs.push_back(argv[++i]);
    } else if (argv[i][0] == '-') {
      return usage();
    } else {
      output = argv[i];
    }
  }
  if (output.empty() || width < 0 || height < 0 || width > 8192 || height > 8192) {
    return usage();
  }
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
  tav::tavModuleInitialize(tavCurrentModule());
  if (!catalogs.empty()) {
    return renderContactSheet(catalogs, output);
  }

  tav::TavDialog* dialog = nullptr;
  if (!script.empty()) {
    dialog = openScriptDialog(script);
    if (dialog == nullptr) {
      tav::tavModuleTerminate();
      return 1;
    }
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
