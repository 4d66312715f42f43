/*
 * Reads a parsed XML layout and applies it to a dialog. LoadDocument parses the text and stands on
 * the root Tav element, then RunDocument walks that element's sections: Properties runs against
 * the dialog, and add, set and remove sections run against the root container.
 * RunElementWithContainer and RunWidgetElement call each other to descend through nested
 * containers, and nesting_ bounds the depth. For each widget element the default creator records
 * the widget's kind in createdKind_, so that tavRunXmlWidgetData can read that kind's child
 * elements. One document holds both the current position and the child position below it, and it
 * is swapped for an empty one when a run ends, so each run needs a fresh LoadDocument.
 */
#include "TavXmlState.h"

#include "KesXmlDocument.h"
#include "TavContainer.h"
#include "TavDialog.h"
#include "TavModule.h"
#include "TavResourceMap.h"
#include "TavWidget.h"
#include "TavWidgetCreator.h"
#include "TavWidgetKinds.h"
#include "TavXmlNumbers.h"
#include "TavXmlWidgetData.h"

namespace tav {

namespace {

// The six layout values; a layout applies only when at least two of them are present.
// Values beyond kMaxLayoutValue count as absent, so that measuring never overflows.
template <typename Read>
bool readLayout(Read read, TavLayout& out) {
  // Pairs each attribute name with the TavLayout member it fills, so one loop reads all six
  // values.
  struct Slot {
    const char16_t* name;
    TavNullableValue<unsigned int> TavLayout::*value;
  };
  static const Slot kSlots[] = {{u"L", &TavLayout::L}, {u"T", &TavLayout::T},
                                {u"R", &TavLayout::R}, {u"B", &TavLayout::B},
                                {u"W", &TavLayout::W}, {u"H", &TavLayout::H}};
  // Built in a local so that |out| is left untouched when the layout is rejected; for example,
  // L="5" W="10" counts two values, and |out| gets a layout holding only L and W.
  TavLayout layout;
  int present = 0;
  for (const Slot& slot : kSlots) {
    // Null when the attribute is absent or unparsable; L="-5" does not parse as unsigned, so it
    // counts as absent.
    const TavNullableValue<unsigned int> v = read(slot.name);
    if (v && v.Value() <= kMaxLayoutValue) {
      layout.*slot.value = v.Value();
      ++present;
    }
  }
  // With a single usable value, such as L="5" alone, nothing is written and the widget or dialog
  // keeps the layout it already had.
  if (present < 2) {
    return false;
  }
  out = layout;
  return true;
}

}  // namespace

// document_ is never null: it starts as an empty document, and later code only ever replaces it
// with another fresh one.
TavXmlState::TavXmlState(TavDialog* dialog)
    : dialog_(dialog), document_(std::make_unique<kes::KesXmlDocument>()) {}

TavXmlState::~TavXmlState() = default;

// Resets mode and nesting so that values left by an earlier run do not carry into this one.
// Returns 1 only when the text parses and a top-level Tav element is found, which then becomes the
// current element.
int TavXmlState::LoadDocument(const char16_t* text) {
  TAV_DCHECK_UI_THREAD();
  mode_ = ModeNone;
  nesting_ = 0;
  if (text == nullptr || !document_->SetDoc(text)) {
    return 0;
  }
  document_->ResetPos();
  return document_->FindElement(u"Tav") ? 1 : 0;
}

int TavXmlState::NextElement() {
  return document_->FindElement() ? 1 : 0;
}

kes::KesString TavXmlState::NameOfElement() const {
  return document_->GetTagName();
}

int TavXmlState::IntoElement() {
  return document_->IntoElement() ? 1 : 0;
}

int TavXmlState::OutOfElement() {
  return document_->OutOfElement() ? 1 : 0;
}

kes::KesString TavXmlState::ReadStringAttribute(const char16_t* name) const {
  return document_->GetAttribute(name);
}

TavNullableValue<int> TavXmlState::ReadIntAttribute(const char16_t* name) const {
  return tavParseXmlInt(document_->GetAttribute(name));
}

TavNullableValue<unsigned int> TavXmlState::ReadUIntAttribute(const char16_t* name) const {
  return tavParseXmlUInt(document_->GetAttribute(name));
}

kes::KesString TavXmlState::ReadStringData() const {
  return document_->GetData();
}

int TavXmlState::ChildNextElement() {
  return document_->FindChildElement() ? 1 : 0;
}

// Because the child position restarts first, the search covers every child no matter how earlier
// child moves left it; RunProperties passes null here to begin its walk over all children.
int TavXmlState::ChildFindElement(const char16_t* name) {
  document_->ResetChildPos();
  return document_->FindChildElement(name) ? 1 : 0;
}

kes::KesString TavXmlState::NameOfChildElement() const {
  return document_->GetChildTagName();
}

kes::KesString TavXmlState::ReadStringChildAttribute(const char16_t* name) const {
  return document_->GetChildAttribute(name);
}

TavNullableValue<int> TavXmlState::ReadIntChildAttribute(const char16_t* name) const {
  return tavParseXmlInt(document_->GetChildAttribute(name));
}

TavNullableValue<unsigned int> TavXmlState::ReadUIntChildAttribute(const char16_t* name) const {
  return tavParseXmlUInt(document_->GetChildAttribute(name));
}

kes::KesString TavXmlState::ReadStringChildData() const {
  return document_->GetChildData();
}

// Returns 0 for an empty name without consulting the map, so a missing Resource attribute behaves
// like an unknown image name.
int TavXmlState::FindResource(const kes::KesString& name, TavResourceEntry& out) const {
  if (dialog_ == nullptr || name.IsEmpty()) {
    return 0;
  }
  return dialog_->GetResourceMap().FindEntry(name.GetString(), out);
}

void TavXmlState::RegisterWidgetCreator(TavWidgetCreator* creator) {
  tavRegisterWidgetCreator(creator);
}

// Expects LoadDocument to have stood on Tav. Add, Set and Remove sections (under either of their
// two names) set the mode and run against the root container; Properties runs directly; any other
// name is skipped together with its subtree.
void TavXmlState::RunDocument() {
  TAV_DCHECK_UI_THREAD();
  if (dialog_ == nullptr || !IntoElement()) {
    // The document is freed on this early exit as well, so a failed run leaves no parsed text
    // behind.
    document_ = std::make_unique<kes::KesXmlDocument>();
    return;
  }
  while (NextElement()) {
    const kes::KesString name = NameOfElement();
    if (name.Compare(u"AddWidgets") == 0 || name.Compare(u"Add") == 0) {
      mode_ = ModeAdd;
    } else if (name.Compare(u"SetWidgets") == 0 || name.Compare(u"Set") == 0) {
      mode_ = ModeSet;
    } else if (name.Compare(u"RemoveWidgets") == 0 || name.Compare(u"Remove") == 0) {
      mode_ = ModeRemove;
    } else if (name.Compare(u"Properties") == 0) {
      RunProperties();
      continue;
    } else {
      continue;
    }
    // A section may run before the dialog has a window: the root may have been replaced.
    if (TavContainer* root = dialog_->RootContainer()) {
      RunElementWithContainer(root);
    }
    // The mode is cleared after each section, so code that reads GetMode never sees the previous
    // section's mode.
    mode_ = ModeNone;
  }
  // Frees the parsed text, so running again without another LoadDocument finds no root to enter.
  document_ = std::make_unique<kes::KesXmlDocument>();
}

void TavXmlState::RunProperties() {
  // Becomes 1 only when Layout or BackgroundFit took effect; BackgroundPieces does not change the
  // size, so it leaves this flag alone.
  int layoutChanged = 0;
  for (int more = ChildFindElement(nullptr); more; more = ChildNextElement()) {
    const kes::KesString name = NameOfChildElement();
    if (name.Compare(u"Layout") == 0) {
      TavLayout layout;
      // Properties' children are read at the child position rather than entered, so the layout
      // comes from child attributes.
      if (readLayout([this](const char16_t* n) { return ReadUIntChildAttribute(n); }, layout)) {
        dialog_->SetDialogLayout(layout);
        layoutChanged = 1;
      }
    } else if (name.Compare(u"BackgroundFit") == 0) {
      TavResourceEntry entry;
      // Both steps must succeed; an unknown name makes FindResource return 0, and the fit is then
      // never attempted.
      if (FindResource(ReadStringChildAttribute(u"Resource"), entry) &&
          dialog_->SetLayoutFitWithBackgroundImage(entry.module, entry.id)) {
        layoutChanged = 1;
      }
    } else if (name.Compare(u"BackgroundPieces") == 0) {
      TavResourceEntry entry;
      TavImageStretching stretching;
      // The stretching is parsed first. A value such as "1,2,3" fails, and the image is then
      // neither looked up nor loaded.
      if (tavParseXmlStretching(ReadStringChildAttribute(u"Stretching"), stretching) &&
          FindResource(ReadStringChildAttribute(u"Resource"), entry)) {
        dialog_->LoadBackgroundImage(entry.module, entry.id, stretching);
      }
    }
  }
  // A dialog that already has its window takes its new size at once.
  if (layoutChanged && dialog_->WindowHandle() != nullptr) {
    dialog_->MeasureAgainstDesktop();
  }
}

// Enters the container's element. In add mode every child element becomes a widget. OutOfElement
// restores the position afterwards, so the caller's NextElement carries on with the container
// element's siblings.
void TavXmlState::RunElementWithContainer(TavContainer* container) {
  if (container == nullptr || !IntoElement()) {
    return;
  }
  while (NextElement()) {
    if (mode_ == ModeAdd) {
      RunWidgetElement(container);
    }
    // Set and remove sections are walked without effect.
  }
  OutOfElement();
}

void TavXmlState::RunWidgetElement(TavContainer* container) {
  // Returning before IntoElement skips the whole subtree. With kMaxNesting at 32, the elements c0
  // to c31 are created at nesting_ 0 to 31, and c32 is dropped.
  if (nesting_ >= kMaxNesting) {
    return;
  }
  // Cleared before creation so that a kind left by an earlier element is never applied to a widget
  // made by another creator.
  createdKind_ = nullptr;
  TavWidget* widget = tavCreateWidgetFromXml(this);
  if (widget == nullptr) {
    return;
  }
  const TavWidgetKind* kind = createdKind_;
  // Cleared again straight away, because nested elements run before this widget's data is
  // finished; |kind| keeps this element's value through the recursion.
  createdKind_ = nullptr;
  // The container files its children by name when they are added.
  if (widget->GetWidgetName().IsEmpty()) {
    widget->SetWidgetName(ReadStringAttribute(u"Name"));
  }
  // Order matters: the widget is added first, then common attributes, then kind data, then the
  // widget's own hook, and only then its nested children.
  container->AddWidget(widget);
  ApplyCommonAttributes(widget);
  if (kind != nullptr) {
    tavRunXmlWidgetData(*this, widget, *kind);
  }
  // Called for every created widget, including those from creators that record no kind.
  widget->OnTavRunXmlData(this);
  if (auto* nested = dynamic_cast<TavContainer*>(widget); nested != nullptr) {
    // Depth is counted per container level, incremented around the recursion and decremented after
    // it.
    ++nesting_;
    RunElementWithContainer(nested);
    --nesting_;
  }
}

// Absent or unusable attributes leave the widget as it was. Empty Text is skipped, Visible accepts
// only true or false in any case, and RGB applies only when it parses.
void TavXmlState::ApplyCommonAttributes(TavWidget* widget) {
  const kes::KesString text = ReadStringAttribute(u"Text");
  if (!text.IsEmpty()) {
    widget->SetWidgetText(text);
  }
  TavLayout layout;
  if (readLayout([this](const char16_t* n) { return ReadUIntAttribute(n); }, layout)) {
    widget->SetWidgetLayout(layout);
  }
  const kes::KesString visible = ReadStringAttribute(u"Visible");
  if (visible.CompareNoCase(u"true") == 0) {
    widget->SetVisible(1);
  } else if (visible.CompareNoCase(u"false") == 0) {
    widget->SetVisible(0);
  }
  uint32_t rgb = 0;
  if (tavParseXmlRgb(ReadStringAttribute(u"RGB"), rgb)) {
    widget->SetWidgetTextColorRGB(rgb);
  }
}

// The default creator makes every kind of tavWidgetKinds() by the element's name and tells
// the state which kind it made, so that the kind's own elements can be read.
TavWidget* TavDefaultWidgetCreator::CreateTavWidgetFromXml(TavXmlState* state) {
  if (state == nullptr) {
    return nullptr;
  }
  // An unknown element name yields null, and RunWidgetElement then skips the element with its
  // subtree.
  const TavWidgetKind* kind = tavFindWidgetKind(state->NameOfElement());
  if (kind == nullptr) {
    return nullptr;
  }
  TavWidget* widget = kind->create();
  widget->SetWidgetName(state->ReadStringAttribute(u"Name"));
  // Set through friend access; RunWidgetElement picks it up right after this call returns.
  state->createdKind_ = kind;
  return widget;
}

}  // namespace tav
