/*
 * Builds the typed argument values that scripts and layouts pass to widget properties, reads them
 * back in order through TavPropertyReader, and keeps the fixed list of widget kinds with the
 * lookups over it. A caller finds a kind by name, creates a widget from it or finds the kind of an
 * existing widget, then finds a property by key and hands over the argument list. The property's
 * apply function reads that list with a TavPropertyReader and returns 1 or 0. The container kind
 * and its two properties are defined here; the other kinds come from each widget class's Kind(),
 * and TavDefaultWidgetCreator creates widgets through the same name lookup.
 */
#include "TavWidgetKinds.h"

#include <array>

#include "TavBubble.h"
#include "TavButton.h"
#include "TavCheckBox.h"
#include "TavComboGroup.h"
#include "TavContainer.h"
#include "TavEdit.h"
#include "TavLinkButton.h"
#include "TavPictureBox.h"
#include "TavProgressBar.h"
#include "TavStatic.h"
#include "TavStaticText.h"

namespace tav {

// Each factory sets only the field matching its type; the other fields keep their defaults.
TavPropertyValue TavPropertyValue::Int(int64_t value) {
  TavPropertyValue v;
  v.type = Number;
  v.number = value;
  return v;
}

TavPropertyValue TavPropertyValue::String(const kes::KesString& value) {
  TavPropertyValue v;
  v.type = Text;
  v.text = value;
  return v;
}

TavPropertyValue TavPropertyValue::Of(TavModuleHandle value) {
  TavPropertyValue v;
  v.type = Module;
  v.module = value;
  return v;
}

TavPropertyValue TavPropertyValue::Of(const TavRect& value) {
  TavPropertyValue v;
  v.type = Rect;
  v.rect = value;
  return v;
}

TavPropertyValue TavPropertyValue::List(std::vector<int64_t> values) {
  TavPropertyValue v;
  v.type = NumberList;
  v.list = std::move(values);
  return v;
}

// Shared by the typed getters: on a missing or mismatched argument it clears ok_ and still moves
// past the slot, so the next getter reads the following position and Ok() stays false for the rest
// of the read.
const TavPropertyValue* TavPropertyReader::Take(TavPropertyValue::Type type) {
  if (next_ >= args_.size() || args_[next_].type != type) {
    ok_ = false;
    ++next_;
    return nullptr;
  }
  return &args_[next_++];
}

// A failed read yields 0 here, and an empty text or a null module below, so callers must check
// Ok() rather than these values.
int64_t TavPropertyReader::NextNumber() {
  const TavPropertyValue* v = Take(TavPropertyValue::Number);
  return v == nullptr ? 0 : v->number;
}

kes::KesString TavPropertyReader::NextText() {
  const TavPropertyValue* v = Take(TavPropertyValue::Text);
  return v == nullptr ? kes::KesString() : v->text;
}

TavModuleHandle TavPropertyReader::NextModule() {
  const TavPropertyValue* v = Take(TavPropertyValue::Module);
  return v == nullptr ? nullptr : v->module;
}

TavRect TavPropertyReader::NextRect() {
  // A number list stands in for a rectangle: {0, 0, 50, 20} reads as left 0, top 0, right 50,
  // bottom 20; numbers past the fourth are ignored and the values are narrowed to int32_t.
  if (next_ < args_.size() && args_[next_].type == TavPropertyValue::NumberList) {
    const auto& list = args_[next_++].list;
    // A list of fewer than four numbers fails, but the position has already moved past it.
    if (list.size() < 4) {
      ok_ = false;
      return {};
    }
    return TavRect{static_cast<int32_t>(list[0]), static_cast<int32_t>(list[1]),
                   static_cast<int32_t>(list[2]), static_cast<int32_t>(list[3])};
  }
  const TavPropertyValue* v = Take(TavPropertyValue::Rect);
  return v == nullptr ? TavRect() : v->rect;
}

std::vector<int64_t> TavPropertyReader::NextList() {
  // The converse of NextRect: a Rect argument is accepted where a list is expected and comes back
  // as its four edges in left, top, right, bottom order.
  if (next_ < args_.size() && args_[next_].type == TavPropertyValue::Rect) {
    const TavRect& r = args_[next_++].rect;
    return {r.left, r.top, r.right, r.bottom};
  }
  const TavPropertyValue* v = Take(TavPropertyValue::NumberList);
  return v == nullptr ? std::vector<int64_t>() : v->list;
}

namespace {

int applyContainerBackground(TavWidget& w, const TavPropertyArgs& args) {
  TavPropertyReader in(args);
  const TavModuleHandle module = in.NextModule();
  const int64_t id = in.NextNumber();
  // Both reads run before this one check, which covers a failure in either because Ok() stays
  // false once any read fails.
  if (!in.Ok()) {
    return 0;
  }
  // The cast relies on the caller passing a widget of the container kind, as
  // tavApplyWidgetProperty requires.
  static_cast<TavContainer&>(w).LoadBackgroundImage(module, static_cast<int>(id));
  return 1;
}

int applyContainerPieces(TavWidget& w, const TavPropertyArgs& args) {
  TavPropertyReader in(args);
  const TavModuleHandle module = in.NextModule();
  const int64_t id = in.NextNumber();
  const TavRect borders = in.NextRect();
  if (!in.Ok()) {
    return 0;
  }
  // The rectangle's four edges are copied one by one into the stretching borders passed along with
  // the image.
  TavImageStretching stretching;
  stretching.left = borders.left;
  stretching.top = borders.top;
  stretching.right = borders.right;
  stretching.bottom = borders.bottom;
  static_cast<TavContainer&>(w).LoadBackgroundPieces(module, static_cast<int>(id), stretching);
  return 1;
}

const TavWidgetProperty kContainerProperties[] = {
    {{u"Background"}, u"module, resourceId", applyContainerBackground},
    {{u"BackgroundPieces"}, u"module, resourceId, {l, t, r, b}", applyContainerPieces},
};

// Its matcher uses dynamic_cast, and as the last entry of tavWidgetKinds() it is only chosen for a
// widget that no earlier kind matches.
const TavWidgetKind kContainerKind{u"TavContainer",
                                   [] { return static_cast<TavWidget*>(new TavContainer); },
                                   kContainerProperties, tavWidgetIs<TavContainer>};

}  // namespace

std::span<const TavWidgetKind* const> tavWidgetKinds() {
  // Built on the first call, which is when each class's Kind() is first reached; the order matters
  // to tavWidgetKindOf, which returns the first match.
  static const std::array<const TavWidgetKind*, 11> kinds = {
      &TavButton::Kind(), &TavCheckBox::Kind(),   &TavComboGroup::Kind(), &TavStaticText::Kind(),
      &TavStatic::Kind(), &TavPictureBox::Kind(), &TavLinkButton::Kind(), &TavProgressBar::Kind(),
      &TavBubble::Kind(), &TavEdit::Kind(),       &kContainerKind,
  };
  return kinds;
}

const TavWidgetKind* tavFindWidgetKind(const kes::KesString& name) {
  for (const TavWidgetKind* kind : tavWidgetKinds()) {
    // Case-sensitive exact match; the first kind with the name wins.
    if (name.Compare(kind->name) == 0) {
      return kind;
    }
  }
  return nullptr;
}

const TavWidgetProperty* tavFindWidgetProperty(const TavWidgetKind& kind,
                                               const kes::KesString& key) {
  // A property may carry several aliases; the first property with any alias equal to key is
  // returned.
  for (const TavWidgetProperty& property : kind.properties) {
    for (const char16_t* name : property.names) {
      if (key.Compare(name) == 0) {
        return &property;
      }
    }
  }
  return nullptr;
}

const TavWidgetKind* tavWidgetKindOf(const TavWidget& widget) {
  for (const TavWidgetKind* kind : tavWidgetKinds()) {
    // Kinds without a matcher are skipped, so they can be created by name but are never reported
    // as a widget's kind.
    if (kind->matches != nullptr && kind->matches(widget)) {
      return kind;
    }
  }
  return nullptr;
}

const TavWidgetQuery* tavFindWidgetQuery(const TavWidgetKind& kind, const kes::KesString& key) {
  for (const TavWidgetQuery& query : kind.queries) {
    for (const char16_t* name : query.names) {
      if (key.Compare(name) == 0) {
        return &query;
      }
    }
  }
  return nullptr;
}

int tavApplyWidgetProperty(TavWidget* widget,
                           const TavWidgetKind& kind,
                           const kes::KesString& key,
                           const TavPropertyArgs& args) {
  const TavWidgetProperty* property = tavFindWidgetProperty(kind, key);
  // A null widget and an unknown key both give 0; whether the widget is really of the kind is not
  // checked here.
  if (widget == nullptr || property == nullptr) {
    return 0;
  }
  return property->apply(*widget, args);
}

// CreateTavWidgetFromXml lives with the XML reader (layout/), which this folder never includes.

TavWidget* TavDefaultWidgetCreator::CreateTavWidgetFromLua(TavDialogLuaState* state) {
  // The kind name comes from the script state and goes through the same case-sensitive lookup as
  // every other caller.
  return CreateTavWidgetByKind(tavLuaWidgetKind(state));
}

TavWidget* TavDefaultWidgetCreator::CreateTavWidgetByKind(const kes::KesString& kind) {
  const TavWidgetKind* found = tavFindWidgetKind(kind);
  // The new widget goes to the caller, who takes it over; an unknown name yields null and creates
  // nothing.
  return found == nullptr ? nullptr : found->create();
}

TavDefaultWidgetCreator* tavDefaultWidgetCreator() {
  // One creator for the whole process, made on first use.
  static TavDefaultWidgetCreator creator;
  return &creator;
}

}  // namespace tav
