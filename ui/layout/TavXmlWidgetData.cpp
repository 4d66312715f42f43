/*
 * Reads the kind-specific child elements of a widget element and turns each one into an argument
 * list for tavApplyWidgetProperty. tavRunXmlWidgetData enters the widget's element and looks up a
 * reader in kReaders by kind name and element name. It applies the arguments only when that reader
 * returns some; unknown elements are skipped, and the position is restored on the way out. Readers
 * resolve image names through the state's FindResource and parse numbers with the tavParseXml
 * helpers. They return nullopt when something required is missing or unusable, so a bad element
 * changes nothing.
 */
#include "TavXmlWidgetData.h"

#include <optional>

#include "TavResourceMap.h"
#include "TavWidget.h"
#include "TavWidgetKinds.h"
#include "TavXmlNumbers.h"
#include "TavXmlState.h"

namespace tav {

namespace {

using Args = TavPropertyArgs;

// Images named by letters: each found name adds its letter and id; names from another
// module than the first found one cannot share the argument list and stay unset.
struct NamedImages {
  // The module of the first name found; letters and ids grow in step, one letter per id.
  TavModuleHandle module = nullptr;
  kes::KesString letters;
  std::vector<int64_t> ids;
};

void addNamed(const TavXmlState& state,
              const kes::KesString& name,
              char16_t letter,
              NamedImages& out) {
  TavResourceEntry entry;
  if (!state.FindResource(name, entry)) {
    return;
  }
  // The first found name fixes the module. If N and H resolve in one module and P in another, the
  // result is letters "NH" with two ids, and P stays unset.
  if (out.ids.empty()) {
    out.module = entry.module;
  } else if (entry.module != out.module) {
    return;
  }
  out.letters.AppendChar(letter);
  out.ids.push_back(entry.id);
}

// Exact, case-sensitive matches, unlike buttonMode's CompareNoCase; "True" is neither true nor
// false here.
bool isTrue(const kes::KesString& text) {
  return text.Compare(u"1") == 0 || text.Compare(u"true") == 0;
}

bool isFalse(const kes::KesString& text) {
  return text.Compare(u"0") == 0 || text.Compare(u"false") == 0;
}

// Trimmed so that whitespace around the content, as in " Switcher ", still matches.
kes::KesString trimmedData(const TavXmlState& state) {
  kes::KesString data = state.ReadStringData();
  data.Trim();
  return data;
}

// TavButton SingleResource: Resource (default: the button's name), Cut letters.
std::optional<Args> buttonSingleResource(TavXmlState& state, const TavWidget& widget) {
  kes::KesString name = state.ReadStringAttribute(u"Resource");
  if (name.IsEmpty()) {
    // A SingleResource without Resource falls back to the button's name; the panel test's "states"
    // button relies on this.
    name = widget.GetWidgetName();
  }
  TavResourceEntry entry;
  if (!state.FindResource(name, entry)) {
    return std::nullopt;
  }
  // The Cut letters are passed through unchecked for the property to interpret.
  return Args{TavPropertyValue::Of(entry.module), TavPropertyValue::Int(entry.id),
              TavPropertyValue::String(state.ReadStringAttribute(u"Cut"))};
}

// TavButton MultiResource: N, H, P, D, S names.
std::optional<Args> buttonMultiResource(TavXmlState& state, const TavWidget&) {
  NamedImages images;
  for (const char16_t* letter : {u"N", u"H", u"P", u"D", u"S"}) {
    // Each letter is a one-character string, used both as the attribute name and, through
    // letter[0], as the letter appended.
    addNamed(state, state.ReadStringAttribute(letter), letter[0], images);
  }
  // When no name resolves, as with N="none", nothing is applied.
  if (images.ids.empty()) {
    return std::nullopt;
  }
  Args args{TavPropertyValue::Of(images.module), TavPropertyValue::String(images.letters)};
  for (int64_t id : images.ids) {
    args.push_back(TavPropertyValue::Int(id));
  }
  return args;
}

// TavButton Mode: content "Switcher" / "Normal", or attributes Switcher and NoClickPushUp.
std::optional<Args> buttonMode(TavXmlState& state, const TavWidget&) {
  // Element content takes precedence over attributes. Switcher="true" yields two arguments, the
  // second taken from NoClickPushUp; Switcher="false" yields one.
  const kes::KesString content = trimmedData(state);
  if (content.Compare(u"Switcher") == 0) {
    return Args{TavPropertyValue::Int(1)};
  }
  if (content.Compare(u"Normal") == 0) {
    return Args{TavPropertyValue::Int(0)};
  }
  const kes::KesString switcher = state.ReadStringAttribute(u"Switcher");
  if (switcher.CompareNoCase(u"true") == 0) {
    const bool noClickOff = state.ReadStringAttribute(u"NoClickPushUp").CompareNoCase(u"true") == 0;
    return Args{TavPropertyValue::Int(1), TavPropertyValue::Int(noClickOff ? 1 : 0)};
  }
  if (switcher.CompareNoCase(u"false") == 0) {
    return Args{TavPropertyValue::Int(0)};
  }
  return std::nullopt;
}

// TavCheckBox DoubleResource: children Default and Selected, each Resource and Cut.
std::optional<Args> checkBoxDoubleResource(TavXmlState& state, const TavWidget&) {
  Args args;
  // Both children are required. ChildFindElement restarts the child position for each search, so
  // Default and Selected can appear in either order. The arguments are module, id, cut, id, cut.
  for (const char16_t* child : {u"Default", u"Selected"}) {
    TavResourceEntry entry;
    if (!state.ChildFindElement(child) ||
        !state.FindResource(state.ReadStringChildAttribute(u"Resource"), entry)) {
      return std::nullopt;
    }
    if (args.empty()) {
      args.push_back(TavPropertyValue::Of(entry.module));
    } else if (args.front().module != entry.module) {
      return std::nullopt;
    }
    args.push_back(TavPropertyValue::Int(entry.id));
    args.push_back(TavPropertyValue::String(state.ReadStringChildAttribute(u"Cut")));
  }
  return args;
}

// TavCheckBox Checked: "1" or "true" / "0" or "false".
std::optional<Args> checkBoxChecked(TavXmlState& state, const TavWidget&) {
  const kes::KesString content = trimmedData(state);
  if (isTrue(content)) {
    return Args{TavPropertyValue::Int(1)};
  }
  if (isFalse(content)) {
    return Args{TavPropertyValue::Int(0)};
  }
  return std::nullopt;
}

// TavEdit FrameMultiResource: N, H, F, D names and Stretch "l,t,r,b".
std::optional<Args> editFrameMultiResource(TavXmlState& state, const TavWidget&) {
  TavImageStretching stretching;
  // Stretch must parse as four values; "4,4,4" fails, and the whole element is ignored.
  if (!tavParseXmlStretching(state.ReadStringAttribute(u"Stretch"), stretching)) {
    return std::nullopt;
  }
  // The frame form wants four letters and four ids: absent frames get id 0 (no image).
  TavModuleHandle module = nullptr;
  std::vector<int64_t> ids;
  for (const char16_t* letter : {u"N", u"H", u"F", u"D"}) {
    TavResourceEntry entry;
    int64_t id = 0;
    // A name from a module other than the first found one also gets id 0.
    if (state.FindResource(state.ReadStringAttribute(letter), entry) &&
        (module == nullptr || entry.module == module)) {
      module = entry.module;
      id = entry.id;
    }
    ids.push_back(id);
  }
  // No name resolved at all, so nothing is applied.
  if (module == nullptr) {
    return std::nullopt;
  }
  Args args{TavPropertyValue::Of(module), TavPropertyValue::String(u"nhfd")};
  for (int64_t id : ids) {
    args.push_back(TavPropertyValue::Int(id));
  }
  args.push_back(TavPropertyValue::List({stretching.left.Value(), stretching.top.Value(),
                                         stretching.right.Value(), stretching.bottom.Value()}));
  return args;
}

// TavEdit TextMargin: Horizontal and Vertical, both needed.
std::optional<Args> editTextMargin(TavXmlState& state, const TavWidget&) {
  const auto h = state.ReadUIntAttribute(u"Horizontal");
  const auto v = state.ReadUIntAttribute(u"Vertical");
  // Both values are required. Horizontal="5" alone gives nullopt, and the edit's margin stays 0.
  if (!h || !v || h.Value() > kMaxLayoutValue || v.Value() > kMaxLayoutValue) {
    return std::nullopt;
  }
  return Args{TavPropertyValue::Int(h.Value()), TavPropertyValue::Int(v.Value())};
}

// TavPictureBox SingleResource: Resource and Cut, a count of equal slices.
std::optional<Args> pictureSingleResource(TavXmlState& state, const TavWidget&) {
  TavResourceEntry entry;
  if (!state.FindResource(state.ReadStringAttribute(u"Resource"), entry)) {
    return std::nullopt;
  }
  // An absent or unparsable Cut gives 1, meaning the whole image as a single slice.
  const auto count = state.ReadUIntAttribute(u"Cut");
  return Args{TavPropertyValue::Of(entry.module), TavPropertyValue::Int(entry.id),
              TavPropertyValue::Int(count ? count.Value() : 1)};
}

// TavPictureBox TextMargin: L, T, R, B integers, absent 0.
std::optional<Args> pictureTextMargin(TavXmlState& state, const TavWidget&) {
  std::vector<int64_t> margins;
  for (const char16_t* side : {u"L", u"T", u"R", u"B"}) {
    // Read as signed. Absent or unparsable values become 0, as do values beyond kMaxLayoutValue on
    // either side; L="-99999999999" does not parse, so that side gets 0.
    const auto v = state.ReadIntAttribute(side);
    const int64_t value = v ? v.Value() : 0;
    margins.push_back(value < -static_cast<int64_t>(kMaxLayoutValue) ||
                              value > static_cast<int64_t>(kMaxLayoutValue)
                          ? 0
                          : value);
  }
  return Args{TavPropertyValue::List(std::move(margins))};
}

// TavStaticText TextFlag: flag names separated by commas.
std::optional<Args> staticTextFlag(TavXmlState& state, const TavWidget&) {
  // The untrimmed content is passed whole, and the property splits the flag names.
  return Args{TavPropertyValue::String(state.ReadStringData())};
}

struct ElementReader {
  const char16_t* kind;
  const char16_t* element;
  std::optional<Args> (*read)(TavXmlState& state, const TavWidget& widget);
};

// Kind and element names match exactly, so a kind not listed here has no child elements read.
const ElementReader kReaders[] = {
    {u"TavButton", u"SingleResource", buttonSingleResource},
    {u"TavButton", u"MultiResource", buttonMultiResource},
    {u"TavButton", u"Mode", buttonMode},
    {u"TavCheckBox", u"DoubleResource", checkBoxDoubleResource},
    {u"TavCheckBox", u"Checked", checkBoxChecked},
    {u"TavEdit", u"FrameMultiResource", editFrameMultiResource},
    {u"TavEdit", u"TextMargin", editTextMargin},
    {u"TavPictureBox", u"SingleResource", pictureSingleResource},
    {u"TavPictureBox", u"TextMargin", pictureTextMargin},
    {u"TavStaticText", u"TextFlag", staticTextFlag},
};

// Linear search in which the first matching pair wins.
const ElementReader* findReader(const TavWidgetKind& kind, const kes::KesString& element) {
  for (const ElementReader& reader : kReaders) {
    if (element.Compare(reader.element) == 0 &&
        kes::KesString(kind.name).Compare(reader.kind) == 0) {
      return &reader;
    }
  }
  return nullptr;
}

}  // namespace

void tavRunXmlWidgetData(TavXmlState& state, TavWidget* widget, const TavWidgetKind& kind) {
  // Nothing happens if the element cannot be entered, for example when it has no children.
  if (widget == nullptr || !state.IntoElement()) {
    return;
  }
  while (state.NextElement()) {
    const kes::KesString element = state.NameOfElement();
    const ElementReader* reader = findReader(kind, element);
    if (reader == nullptr) {
      continue;
    }
    // Readers may move the child position. Arguments are applied only when the reader returned
    // some.
    if (const std::optional<Args> args = reader->read(state, *widget)) {
      tavApplyWidgetProperty(widget, kind, element, *args);
    }
  }
  // Returns to the widget element, so that OnTavRunXmlData and, for containers,
  // RunElementWithContainer start from the same element.
  state.OutOfElement();
}

}  // namespace tav
