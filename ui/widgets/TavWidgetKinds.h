// The widget kinds the toolkit knows by name, and what scripts and XML layouts may set on
// each of them. Every kind declares its settable properties in one table; the script binding
// and the XML loader both read these tables (after turning their own arguments into a
// TavPropertyArgs list), so a property is declared once.
//
//   const TavWidgetKind* kind = tavFindWidgetKind(u"TavButton");
//   TavWidget* button = kind->create();
//   tavApplyWidgetProperty(button, *kind, u"PushButtonMode", {TavPropertyValue::Int(1)});
//
// UI thread only.

#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "KesString.h"
#include "TavExport.h"
#include "TavResources.h"
#include "TavTypes.h"
#include "TavWidgetCreator.h"

namespace tav {

class TavWidget;

// One argument of a property: a number (also booleans), a text, a module handle, a
// rectangle { left, top, right, bottom } or a list of numbers.
struct TAV_EXPORT TavPropertyValue {
  enum Type { Number, Text, Module, Rect, NumberList };
  Type type = Number;
  int64_t number = 0;
  kes::KesString text;
  TavModuleHandle module = nullptr;
  TavRect rect;
  std::vector<int64_t> list;

  static TavPropertyValue Int(int64_t value);
  static TavPropertyValue String(const kes::KesString& value);
  static TavPropertyValue Of(TavModuleHandle value);
  static TavPropertyValue Of(const TavRect& value);
  static TavPropertyValue List(std::vector<int64_t> values);
};
using TavPropertyArgs = std::vector<TavPropertyValue>;

// A reader over a TavPropertyArgs list: each getter takes the next argument and fails (Ok()
// turns false) when it is missing or of another type.
class TAV_EXPORT TavPropertyReader {
 public:
  explicit TavPropertyReader(const TavPropertyArgs& args) : args_(args) {}
  int64_t NextNumber();
  kes::KesString NextText();
  TavModuleHandle NextModule();
  // A Rect, or a list of at least four numbers read as left, top, right, bottom.
  TavRect NextRect();
  std::vector<int64_t> NextList();
  bool HasNext() const { return next_ < args_.size(); }
  size_t Remaining() const { return args_.size() - next_; }
  bool Ok() const { return ok_; }

 private:
  const TavPropertyValue* Take(TavPropertyValue::Type type);
  const TavPropertyArgs& args_;
  size_t next_ = 0;
  bool ok_ = true;
};

struct TavWidgetProperty {
  // The key and its aliases (script keys and XML element names), compared case-sensitively.
  std::vector<const char16_t*> names;
  // The argument shape, as the binding's error messages show it.
  const char16_t* arguments;
  // Returns 1 when the arguments fit and were applied, 0 otherwise. |widget| is of the kind
  // that declares the property.
  int (*apply)(TavWidget& widget, const TavPropertyArgs& args);
};

// A value a script or a layout may read back from a widget.
struct TAV_EXPORT TavWidgetValue {
  enum Type { Boolean, Number, Text };
  Type type = Number;
  int64_t number = 0;
  kes::KesString text;
};

struct TavWidgetQuery {
  std::vector<const char16_t*> names;
  // |widget| is of the kind that declares the query.
  TavWidgetValue (*read)(const TavWidget& widget);
};

struct TavWidgetKind {
  const char16_t* name;
  TavWidget* (*create)();
  std::span<const TavWidgetProperty> properties;
  // Whether |widget| is of this kind (or derived from it); null for kinds that only create.
  bool (*matches)(const TavWidget& widget);
  std::span<const TavWidgetQuery> queries;
};

// The matcher of kind T, for TavWidgetKind::matches.
template <typename T>
bool tavWidgetIs(const TavWidget& widget) {
  return dynamic_cast<const T*>(&widget) != nullptr;
}

// Every kind the default creator makes.
TAV_EXPORT std::span<const TavWidgetKind* const> tavWidgetKinds();
// The kind named |name| (case-sensitive), or null.
TAV_EXPORT const TavWidgetKind* tavFindWidgetKind(const kes::KesString& name);
TAV_EXPORT const TavWidgetProperty* tavFindWidgetProperty(const TavWidgetKind& kind,
                                                          const kes::KesString& key);
// The kind of |widget|: the first kind of tavWidgetKinds() that matches it, so that list names
// a derived kind before its base. Null for widgets of no listed kind.
TAV_EXPORT const TavWidgetKind* tavWidgetKindOf(const TavWidget& widget);
TAV_EXPORT const TavWidgetQuery* tavFindWidgetQuery(const TavWidgetKind& kind,
                                                    const kes::KesString& key);
// Applies property |key| of |kind| to |widget| (which must be of that kind); 0 when the kind
// has no such property or the arguments do not fit.
TAV_EXPORT int tavApplyWidgetProperty(TavWidget* widget,
                                      const TavWidgetKind& kind,
                                      const kes::KesString& key,
                                      const TavPropertyArgs& args);

// Makes every kind of tavWidgetKinds() by its name: the XML layout's element name (the
// element's "Name" attribute names the widget) or the script's kind argument.
class TAV_EXPORT TavDefaultWidgetCreator : public TavWidgetCreator {
 public:
  TavWidget* CreateTavWidgetFromXml(TavXmlState* state) override;
  TavWidget* CreateTavWidgetFromLua(TavDialogLuaState* state) override;
  // A new widget of kind |kind|, or null for an unknown kind.
  TavWidget* CreateTavWidgetByKind(const kes::KesString& kind);
};

// The creator the toolkit registers at start-up.
TAV_EXPORT TavDefaultWidgetCreator* tavDefaultWidgetCreator();

}  // namespace tav
