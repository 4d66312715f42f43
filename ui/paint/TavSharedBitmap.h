// TavSharedBitmap: a part (the valid rectangle) of a decoded image, shared without copying.
// Several bitmaps may stand for different parts of one image: state images, the nine pieces
// of a background and picture slices are all views into the image that was decoded once.
// Copies share the same record; the image goes with its last holder (the image cache holds
// every image loaded from a resource until tavModuleTerminate).
//
// Bitmaps loaded from a "PNG" resource (and every part cut from them) draw from the
// resource's "PNG2X" variant on a surface whose device pixel ratio is above 1, when the
// module carries one exactly twice the size: the valid rectangle and every cut stay in the
// 1x image's pixels and are doubled for the variant, and the picture lands in the same
// logical rectangle. Without a variant the 1x image is scaled up smoothly.
//
// TavImageStretching: the widths of the four borders of a nine-piece background.
//
// UI thread only.

#pragma once

#include <QImage>
#include <array>
#include <memory>
#include <vector>

#include "TavExport.h"
#include "TavGraphics.h"
#include "TavNullableValue.h"
#include "TavResources.h"
#include "TavTypes.h"

namespace tav {

struct TavImageStretching {
  TavNullableValue<int> left;
  TavNullableValue<int> top;
  TavNullableValue<int> right;
  TavNullableValue<int> bottom;
  bool operator==(const TavImageStretching&) const = default;
};

class TAV_EXPORT TavSharedBitmap {
 public:
  TavSharedBitmap() = default;

  // The image of resource |id| of |type| (the toolkit always asks for "PNG") through the
  // image cache; the valid rectangle is the whole image. A missing or undecodable resource is
  // logged and leaves the bitmap empty. Returns 1 when the bitmap holds an image. A "PNG"
  // resource's "PNG2X" variant is looked for when the bitmap is first drawn at a ratio above 1.
  int LoadFrom(TavModuleHandle module, int resourceId, const char16_t* resourceType);
  // A new image of 32-bit straight-alpha ARGB pixels (stride width * 4), not cached.
  int LoadFrom(int width, int height, const unsigned char* bits);
  // A new image taken over as it is (converted to premultiplied ARGB if needed), not cached.
  int LoadFrom(const QImage& image);

  // Shares |source|'s image with |part| (relative to the source's valid rectangle, clipped
  // to it) as the valid rectangle.
  void FromPartialOf(const TavSharedBitmap* source, const TavRect& part);
  void CutPartial(const TavRect& part, TavSharedBitmap* out) const;
  // The nine pieces of a border cut: corners, 2-pixel strips of the edges and a 2 x 2 block
  // of the centre, in reading order. |out9| receives nine bitmaps.
  void CutNinePieces(int left, int top, int right, int bottom, TavSharedBitmap* out9) const;
  std::array<TavSharedBitmap, 9> CutNinePieces(int left, int top, int right, int bottom) const;
  // The nine pieces of the "PNG" resource |resourceId| cut by |stretching|; empty when the
  // image cannot be loaded.
  static std::vector<TavSharedBitmap> LoadNinePieces(TavModuleHandle module,
                                                     int resourceId,
                                                     const TavImageStretching& stretching);

  int GetValidWidth() const;
  int GetValidHeight() const;
  TavSize GetValidSize() const { return {GetValidWidth(), GetValidHeight()}; }
  // The valid rectangle in image coordinates.
  TavRect GetValidRect() const;
  int IsBitmapValid() const;

  // Draws the valid rectangle stretched over |destination|; nothing for an empty bitmap.
  void DrawOnGraphics(TavGraphics& graphics, const TavRect& destination) const;
  // Draws |part| (relative to the valid rectangle, clipped to it) stretched over |destination|.
  void DrawOnGraphics(TavGraphics& graphics, const TavRect& destination, const TavRect& part) const;

  // The decoded image this bitmap is a view into (null when empty). Always the 1x image.
  const QImage* SharedImage() const;

 private:
  // The resource a bitmap was loaded from, shared by every part cut from it, with its 2x
  // variant once looked for.
  struct Origin {
    TavModuleHandle module = nullptr;
    int resourceId = 0;
    bool looked = false;
    std::shared_ptr<const QImage> twice;
  };
  struct Record {
    std::shared_ptr<const QImage> image;
    TavRect valid;
    std::shared_ptr<Origin> origin;  // null: not from a "PNG" resource
  };
  // The 2x variant of the image when the bitmap came from a resource that carries one.
  const QImage* DoubleImage() const;
  std::shared_ptr<const Record> record_;
};

}  // namespace tav
