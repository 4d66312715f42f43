// TavPictureBox: shows one picture of its list (slices of one PNG, a single PNG, or PNG bytes
// appended at run time) scaled to its rectangle, with its text centred inside the text
// margins. A left-button release sends "Click"; with the hand cursor set the pointer becomes
// a hand over it.
//
// UI thread only.

#pragma once

#include <vector>

#include "KesBuffer.h"
#include "TavSharedBitmap.h"
#include "TavWidget.h"
#include "TavWidgetKinds.h"

namespace tav {

struct TavPictureBoxSingleImageResource {
  TavModuleHandle module = nullptr;
  int resourceId = 0;
};

struct TavPictureBoxImagesFromSingleResource {
  TavModuleHandle module = nullptr;
  int resourceId = 0;
  std::vector<TavRect> rects;  // one picture per rectangle
};

// One PNG cut into |count| equal vertical slices, picture i being slice i.
struct TavPictureBoxAutoCutResource {
  TavModuleHandle module = nullptr;
  int resourceId = 0;
  int count = 0;
};

class TAV_EXPORT TavPictureBox : public TavWidget {
 public:
  static const TavWidgetKind& Kind();

  void SetPictureSingleImage(const TavPictureBoxSingleImageResource& image);
  void SetPictureImages(const TavPictureBoxImagesFromSingleResource& images);
  void SetPictureImages(const TavPictureBoxAutoCutResource& images);
  // Decodes |pngBytes| into a new picture at the end of the list; its index, or -1 when the
  // bytes are no image.
  int AppendPicture(const kes::KesBuffer& pngBytes);
  // Empties the list; the picture shown stays.
  void ClearPictures() { pictures_.clear(); }
  int CountOfPictures() const { return static_cast<int>(pictures_.size()); }
  // Shows picture |index| and redraws; an index outside the list is ignored.
  void ChangePictureIndex(int index);
  // The position of the shown picture in the list, or -1.
  int CurrentPictureIndex() const;
  void SetHandCursor(int hand) { handCursor_ = hand; }
  void SetTextMargin(int left, int top, int right, int bottom);

  void OnTavDraw(TavGraphics& graphics) override;
  void OnTavMouseMoveEvent(const TavMouseMoveEvent& event, TavMouseMoveResult& result) override;
  void OnTavMouseButtonEvent(const TavMouseButtonEvent& event) override;

 private:
  std::vector<TavSharedBitmap> pictures_;
  TavSharedBitmap shown_;
  int handCursor_ = 0;
  TavRect margin_;
};

}  // namespace tav
