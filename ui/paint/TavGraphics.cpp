#include "TavGraphics.h"

namespace tav {

TavGraphics::~TavGraphics() {
  Destroy();
}

int TavGraphics::Attach(TavBitmapDC* surface) {
  Destroy();
  if (surface == nullptr || surface->GetImage()->isNull()) {
    return 0;
  }
  surface_ = surface;
  painter_ = std::make_unique<QPainter>(surface->GetImage());
  // Stretched pieces of backgrounds are uniform along the stretch; nearest sampling keeps
  // them exact and never pulls in pixels from beside the piece.
  painter_->setRenderHint(QPainter::SmoothPixmapTransform, false);
  painter_->setRenderHint(QPainter::TextAntialiasing, true);
  return 1;
}

void TavGraphics::Detach() {
  painter_.reset();
  if (ownsSurface_) {
    delete surface_;
    ownsSurface_ = false;
  }
  surface_ = nullptr;
}

int TavGraphics::Create(int width, int height) {
  Destroy();
  auto surface = std::make_unique<TavBitmapDC>();
  if (surface->Create(width, height) == 0) {
    return 0;
  }
  if (Attach(surface.get()) == 0) {
    return 0;
  }
  surface.release();
  ownsSurface_ = true;
  return 1;
}

void TavGraphics::Destroy() {
  Detach();
}

void TavGraphics::TestDraw(const TavRect& rect) {
  if (painter_) {
    painter_->fillRect(rect.ToQRect(), QColor::fromRgba(0xEEFF0000u));
  }
}

}  // namespace tav
