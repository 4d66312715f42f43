/*
 * Builds a callout widget that sizes itself from its text and margins and is placed by one corner
 * of its layout. Two script and XML properties, an image and a text margin, reach the widget
 * through the kind record and its property table. The image is split once into nine bitmaps when
 * it is set. Drawing scales those pieces over the measured rectangle, with the corners kept at
 * their border sizes, and then draws the text inside the margins.
 */
#include "TavBubble.h"

#include "TavSharedFont.h"

namespace tav {

namespace {

TavBubble& bubble(TavWidget& w) {
  return static_cast<TavBubble&>(w);
}

// The arguments are a module, a resource id and a list of left, top, right and bottom borders. A
// bad read or fewer than four borders leaves the widget unchanged and reports 0; any extra entries
// in the list are ignored.
int applyImage(TavWidget& w, const TavPropertyArgs& args) {
  TavPropertyReader in(args);
  TavBubbleImageSingleResource image;
  image.module = in.NextModule();
  image.resourceId = static_cast<int>(in.NextNumber());
  const std::vector<int64_t> borders = in.NextList();
  if (!in.Ok() || borders.size() < 4) {
    return 0;
  }
  image.stretching.left = static_cast<int>(borders[0]);
  image.stretching.top = static_cast<int>(borders[1]);
  image.stretching.right = static_cast<int>(borders[2]);
  image.stretching.bottom = static_cast<int>(borders[3]);
  bubble(w).SetBubbleImage(image);
  return 1;
}

// This needs at least four list entries in the order left, top, right, bottom; with fewer the
// margin is left as it was.
int applyTextMargin(TavWidget& w, const TavPropertyArgs& args) {
  TavPropertyReader in(args);
  const std::vector<int64_t> m = in.NextList();
  if (!in.Ok() || m.size() < 4) {
    return 0;
  }
  bubble(w).SetTextMargin(static_cast<int>(m[0]), static_cast<int>(m[1]), static_cast<int>(m[2]),
                          static_cast<int>(m[3]));
  return 1;
}

// Each entry gives a property name, a short text describing its arguments, and the function that
// applies it to a widget of this kind.
const TavWidgetProperty kProperties[] = {
    {{u"BubbleImage"}, u"module, resourceId, {l, t, r, b}", applyImage},
    {{u"TextMargin"}, u"{left, top, right, bottom}", applyTextMargin},
};

const TavWidgetKind kKind{u"TavBubble", [] { return static_cast<TavWidget*>(new TavBubble); },
                          kProperties, tavWidgetIs<TavBubble>};

}  // namespace

const TavWidgetKind& TavBubble::Kind() {
  return kKind;
}

void TavBubble::SetBubbleImage(const TavBubbleImageSingleResource& image) {
  stretching_ = image.stretching;
  pieces_ = TavSharedBitmap::LoadNinePieces(image.module, image.resourceId, image.stretching);
}

void TavBubble::SetTextMargin(int left, int top, int right, int bottom) {
  margin_ = TavRect{left, top, right, bottom};
}

// The parent rectangle is not used. The size is the text plus the margins: text of 80x16 with
// margins 6,4,8,2 gives 94x22, so L=150 and B=40 give {150,18,244,40}. Pairs are checked in the
// order L+T, L+B, R+T, R+B, so L+T wins when both L and R are set. A layout with neither usable
// pair, for example only L and R, measures as an empty rectangle.
void TavBubble::OnTavMeasureRect(const TavRect&, TavRect& out) {
  const TavSize text = TavSharedFont::Make(GetWidgetTextStyle()).MeasureText(GetWidgetText());
  const int width = text.cx + margin_.left + margin_.right;
  const int height = text.cy + margin_.top + margin_.bottom;
  const TavLayout& layout = GetWidgetLayout();
  const auto at = [](const TavNullableValue<unsigned int>& v) {
    return static_cast<int>(v.Value());
  };
  if (layout.L && layout.T) {
    out = TavRect{at(layout.L), at(layout.T), at(layout.L) + width, at(layout.T) + height};
  } else if (layout.L && layout.B) {
    out = TavRect{at(layout.L), at(layout.B) - height, at(layout.L) + width, at(layout.B)};
  } else if (layout.R && layout.T) {
    out = TavRect{at(layout.R) - width, at(layout.T), at(layout.R), at(layout.T) + height};
  } else if (layout.R && layout.B) {
    out = TavRect{at(layout.R) - width, at(layout.B) - height, at(layout.R), at(layout.B)};
  } else {
    out = TavRect();
  }
}

void TavBubble::OnTavDraw(TavGraphics& graphics) {
  const TavRect& rect = GetWidgetRect();
  // Without exactly nine loaded pieces no image is drawn, but the text still is.
  if (pieces_.size() == 9) {
    const int l = stretching_.left ? stretching_.left.Value() : 0;
    const int t = stretching_.top ? stretching_.top.Value() : 0;
    const int r = stretching_.right ? stretching_.right.Value() : 0;
    const int b = stretching_.bottom ? stretching_.bottom.Value() : 0;
    const int w = rect.Width();
    const int h = rect.Height();
    // The grid is in widget-local coordinates and is shifted to the rectangle below. Unset borders
    // count as 0, and the cells they leave empty are skipped rather than drawn.
    const TavRect parts[9] = {
        {0, 0, l, t},     {l, 0, w - r, t},     {w - r, 0, w, t},
        {0, t, l, h - b}, {l, t, w - r, h - b}, {w - r, t, w, h - b},
        {0, h - b, l, h}, {l, h - b, w - r, h}, {w - r, h - b, w, h},
    };
    for (size_t i = 0; i < 9; ++i) {
      if (!parts[i].IsEmpty()) {
        pieces_[i].DrawOnGraphics(graphics, parts[i].Offset(rect.left, rect.top));
      }
    }
  }
  if (!GetWidgetText().IsEmpty()) {
    const TavRect inner{rect.left + margin_.left, rect.top + margin_.top,
                        rect.right - margin_.right, rect.bottom - margin_.bottom};
    TavSharedFont::Make(GetWidgetTextStyle())
        .DrawText(graphics, inner, GetWidgetText(), TavTextSingleLine);
  }
}

}  // namespace tav
