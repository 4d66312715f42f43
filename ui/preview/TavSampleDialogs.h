// Sample dialogs built from the toolkit's own parts, used by tav-preview, the toolkit's
// picture tests and its drawing benchmark. Their images come from the binary's resources
// (ids 101 "panel.png", 102 "frame.png", 104 "fit.png", see ui/testdata/resources.txt).
//
// UI thread only.

#pragma once

#include "TavContainer.h"
#include "TavDialog.h"
#include "TavSharedFont.h"

namespace tav::samples {

inline constexpr int kPanelImage = 101;
inline constexpr int kFrameImage = 102;
inline constexpr int kFitImage = 104;

// A line of text drawn with the widget's (inherited) style.
class TavSampleLabel : public TavWidget {
 public:
  TavSampleLabel(const char16_t* name, const char16_t* text, const TavLayout& layout);
  void OnTavDraw(TavGraphics& graphics) override;
  int IsTavClientArea() override { return 0; }
  // Draws centred instead of top-left.
  void SetCentred(bool centred) { centred_ = centred; }

 private:
  bool centred_ = false;
};

// 360 x 250, a nine-piece background, a title, and five containers (a framed panel with two
// lines of text, and a row of three framed buttons with captions), centred on the desktop.
class TavSampleDialog : public TavDialog {
 public:
  explicit TavSampleDialog(TavModuleHandle images);

 protected:
  void OnTavCreate() override;

 private:
  TavModuleHandle images_;
};

// A dialog in the size of its fit background (20 x 10), with nothing else.
class TavFitSampleDialog : public TavDialog {
 public:
  explicit TavFitSampleDialog(TavModuleHandle images);
};

// The layout helper of the samples: "ltwh"-style codes.
TavLayout layoutOf(const char16_t* code, std::initializer_list<unsigned int> values);

}  // namespace tav::samples
