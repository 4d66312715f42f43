// TavGraphics: a painter drawing into a TavBitmapDC, either a surface owned by someone else
// (Attach / Detach) or one of its own (Create / Destroy).
//
//   TavGraphics g;
//   g.Attach(&surface);
//   bitmap.DrawOnGraphics(g, {0, 0, 40, 40});
//   g.Detach();
//
// UI thread only.

#pragma once

#include <QPainter>
#include <memory>

#include "TavBitmapDC.h"
#include "TavExport.h"
#include "TavTypes.h"

namespace tav {

class TAV_EXPORT TavGraphics {
 public:
  TavGraphics() = default;
  ~TavGraphics();
  TavGraphics(const TavGraphics&) = delete;
  TavGraphics& operator=(const TavGraphics&) = delete;

  // Draws into |surface| (which must have a size) until Detach; returns 1 on success.
  int Attach(TavBitmapDC* surface);
  void Detach();
  // Makes and draws into a surface of its own; returns 1 on success.
  int Create(int width, int height);
  void Destroy();

  // The painter (null when detached).
  QPainter* GetNativeDC() { return painter_.get(); }
  QImage* GetNativeBitmapHandle() { return surface_ == nullptr ? nullptr : surface_->GetImage(); }
  TavBitmapDC* GetBitmapDC() { return surface_; }

  // Fills |rect| with ARGB 0xEEFF0000; a debugging aid.
  void TestDraw(const TavRect& rect);

 private:
  std::unique_ptr<QPainter> painter_;
  TavBitmapDC* surface_ = nullptr;
  bool ownsSurface_ = false;
};

}  // namespace tav
