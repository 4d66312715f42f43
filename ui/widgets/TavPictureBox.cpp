/*
 * Configures a picture box from property lists and holds its pictures. Each apply function reads
 * its arguments with a TavPropertyReader. When reading fails it returns 0 and leaves the widget
 * untouched; otherwise it calls the matching setter and returns 1. The three setters rebuild
 * pictures_ from a PNG resource and show the first picture, or an empty bitmap when nothing
 * loaded, while AppendPicture adds decoded bytes without changing what is shown. shown_ is kept
 * apart from the list, so ChangePictureIndex picks from pictures_ and CurrentPictureIndex finds
 * shown_ again by comparing image and rectangle.
 */
#include "TavPictureBox.h"

#include <QImage>

#include "TavSharedFont.h"

namespace tav {

namespace {

// Unchecked downcast; the apply functions below assume w is a TavPictureBox.
TavPictureBox& box(TavWidget& w) {
  return static_cast<TavPictureBox&>(w);
}

int applySingleImage(TavWidget& w, const TavPropertyArgs& args) {
  TavPropertyReader in(args);
  TavPictureBoxSingleImageResource image;
  image.module = in.NextModule();
  image.resourceId = static_cast<int>(in.NextNumber());
  if (!in.Ok()) {
    return 0;
  }
  box(w).SetPictureSingleImage(image);
  return 1;
}

// module, resourceId, count, rect1 .. rectN; a missing or short rectangle is empty.
int applyPictureImages(TavWidget& w, const TavPropertyArgs& args) {
  TavPropertyReader in(args);
  TavPictureBoxImagesFromSingleResource images;
  images.module = in.NextModule();
  images.resourceId = static_cast<int>(in.NextNumber());
  const int64_t count = in.NextNumber();
  // The count bounds the loop below, so negative counts and counts over 4096 are refused before
  // any rectangle is read.
  if (!in.Ok() || count < 0 || count > 4096) {
    return 0;
  }
  for (int64_t i = 0; i < count; ++i) {
    TavRect rect;
    // Rectangle i is argument 3 + i, after module, resourceId and count; e.g. count 2 with four
    // arguments takes args[3] as the first rectangle and an empty one for the second, so rects
    // always has count entries.
    const size_t at = 3 + static_cast<size_t>(i);
    if (at < args.size()) {
      // Each rectangle is read from its own one-value list, so a malformed one becomes empty
      // instead of failing the property.
      const TavPropertyArgs single{args[at]};
      TavPropertyReader one(single);
      rect = one.NextRect();
      if (!one.Ok()) {
        rect = TavRect();
      }
    }
    images.rects.push_back(rect);
  }
  box(w).SetPictureImages(images);
  return 1;
}

// The XML form: resource and a count of equal slices.
int applyAutoCut(TavWidget& w, const TavPropertyArgs& args) {
  TavPropertyReader in(args);
  TavPictureBoxAutoCutResource images;
  images.module = in.NextModule();
  images.resourceId = static_cast<int>(in.NextNumber());
  images.count = static_cast<int>(in.NextNumber());
  if (!in.Ok()) {
    return 0;
  }
  box(w).SetPictureImages(images);
  return 1;
}

int applyHandCursor(TavWidget& w, const TavPropertyArgs& args) {
  TavPropertyReader in(args);
  const int64_t hand = in.NextNumber();
  if (!in.Ok()) {
    return 0;
  }
  // Any nonzero number turns the hand cursor on; e.g. 2 and -1 both store 1.
  box(w).SetHandCursor(hand != 0 ? 1 : 0);
  return 1;
}

int applyTextMargin(TavWidget& w, const TavPropertyArgs& args) {
  TavPropertyReader in(args);
  const std::vector<int64_t> m = in.NextList();
  // Values past the fourth are ignored; fewer than four fail the property.
  if (!in.Ok() || m.size() < 4) {
    return 0;
  }
  box(w).SetTextMargin(static_cast<int>(m[0]), static_cast<int>(m[1]), static_cast<int>(m[2]),
                       static_cast<int>(m[3]));
  return 1;
}

int applyIndex(TavWidget& w, const TavPropertyArgs& args) {
  TavPropertyReader in(args);
  const int64_t index = in.NextNumber();
  if (!in.Ok()) {
    return 0;
  }
  // Returns 1 even for an index outside the list, which ChangePictureIndex ignores.
  box(w).ChangePictureIndex(static_cast<int>(index));
  return 1;
}

const TavWidgetProperty kProperties[] = {
    {{u"SingleImage"}, u"module, resourceId", applySingleImage},
    {{u"SetPictureImages"}, u"module, resourceId, count, rect1 .. rectN", applyPictureImages},
    {{u"SingleResource"}, u"module, resourceId, count", applyAutoCut},
    {{u"HandCursor"}, u"boolean", applyHandCursor},
    {{u"TextMargin"}, u"{left, top, right, bottom}", applyTextMargin},
    {{u"ChangePictureIndex"}, u"index", applyIndex},
};

const TavWidgetKind kKind{u"TavPictureBox",
                          [] { return static_cast<TavWidget*>(new TavPictureBox); }, kProperties,
                          tavWidgetIs<TavPictureBox>};

}  // namespace

const TavWidgetKind& TavPictureBox::Kind() {
  return kKind;
}

void TavPictureBox::SetPictureSingleImage(const TavPictureBoxSingleImageResource& image) {
  // The list is emptied first, so a failed load leaves no pictures and an empty shown_.
  pictures_.clear();
  TavSharedBitmap bitmap;
  if (bitmap.LoadFrom(image.module, image.resourceId, u"PNG") != 0) {
    pictures_.push_back(bitmap);
  }
  shown_ = pictures_.empty() ? TavSharedBitmap() : pictures_.front();
}

void TavPictureBox::SetPictureImages(const TavPictureBoxImagesFromSingleResource& images) {
  pictures_.clear();
  TavSharedBitmap source;
  // Every rectangle yields a picture, even an empty one, so once the PNG loads the list length
  // equals images.rects.size().
  if (source.LoadFrom(images.module, images.resourceId, u"PNG") != 0) {
    for (const TavRect& rect : images.rects) {
      TavSharedBitmap part;
      part.FromPartialOf(&source, rect);
      pictures_.push_back(part);
    }
  }
  shown_ = pictures_.empty() ? TavSharedBitmap() : pictures_.front();
}

void TavPictureBox::SetPictureImages(const TavPictureBoxAutoCutResource& images) {
  pictures_.clear();
  TavSharedBitmap source;
  // More slices than pixel columns would be pictures of no width.
  if (images.count > 0 && source.LoadFrom(images.module, images.resourceId, u"PNG") != 0 &&
      images.count <= source.GetValidWidth()) {
    // Integer division drops leftover columns: width 50 with count 3 gives slices 0..16, 16..32
    // and 32..48, leaving columns 48 and 49 unused.
    const int width = source.GetValidWidth() / images.count;
    for (int i = 0; i < images.count; ++i) {
      TavSharedBitmap part;
      part.FromPartialOf(&source, TavRect{i * width, 0, (i + 1) * width, source.GetValidHeight()});
      pictures_.push_back(part);
    }
  }
  shown_ = pictures_.empty() ? TavSharedBitmap() : pictures_.front();
}

int TavPictureBox::AppendPicture(const kes::KesBuffer& pngBytes) {
  QImage image;
  if (pngBytes.IsEmpty() ||
      !image.loadFromData(pngBytes.GetByteBuffer(), static_cast<int>(pngBytes.Size()))) {
    return -1;
  }
  TavSharedBitmap bitmap;
  if (bitmap.LoadFrom(image) == 0) {
    return -1;
  }
  pictures_.push_back(bitmap);
  // The new picture is last, so the second successful append returns 1.
  return static_cast<int>(pictures_.size()) - 1;
}

void TavPictureBox::ChangePictureIndex(int index) {
  if (index < 0 || index >= static_cast<int>(pictures_.size())) {
    return;
  }
  // shown_ is its own TavSharedBitmap, which is why it stays visible after ClearPictures.
  shown_ = pictures_[static_cast<size_t>(index)];
  TavRedraw();
}

int TavPictureBox::CurrentPictureIndex() const {
  // An empty shown_, as after appends alone, reports -1.
  if (!shown_.IsBitmapValid()) {
    return -1;
  }
  for (size_t i = 0; i < pictures_.size(); ++i) {
    // Both fields must match because slices of one PNG share the image and differ only in
    // rectangle.
    if (pictures_[i].SharedImage() == shown_.SharedImage() &&
        pictures_[i].GetValidRect() == shown_.GetValidRect()) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

void TavPictureBox::SetTextMargin(int left, int top, int right, int bottom) {
  // These are insets, not a rectangle: OnTavDraw subtracts right and bottom from the widget's
  // edges.
  margin_ = TavRect{left, top, right, bottom};
}

void TavPictureBox::OnTavDraw(TavGraphics& graphics) {
  const TavRect& rect = GetWidgetRect();
  // The picture goes first so the text lies on top of it.
  shown_.DrawOnGraphics(graphics, rect);
  if (!GetWidgetText().IsEmpty()) {
    // E.g. widget 10,10,40,40 with margins 2,3,4,5 gives the text area 12,13,36,35.
    const TavRect inner{rect.left + margin_.left, rect.top + margin_.top,
                        rect.right - margin_.right, rect.bottom - margin_.bottom};
    TavSharedFont::Make(GetWidgetTextStyle())
        .DrawText(graphics, inner, GetWidgetText(), TavTextHCenter | TavTextVCenter);
  }
}

void TavPictureBox::OnTavMouseMoveEvent(const TavMouseMoveEvent& event,
                                        TavMouseMoveResult& result) {
  // With the hand cursor off, result.cursor is left as it came.
  if (handCursor_ && (event.kind == TavMouseMove || event.kind == TavMouseEnter)) {
    result.cursor = TavCursorHand;
  }
}

void TavPictureBox::OnTavMouseButtonEvent(const TavMouseButtonEvent& event) {
  if (event.button == 0 && event.action == 1) {
    TavSendCommand(u"Click", nullptr);
  }
}

}  // namespace tav
