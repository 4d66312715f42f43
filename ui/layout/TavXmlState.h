// TavXmlState: the reader of XML layouts. A layout adds widgets to an existing dialog and
// sets some of the dialog's own properties:
//
//   <Tav>
//     <Properties><Layout W="300" H="200"/><BackgroundFit Resource="panel"/></Properties>
//     <AddWidgets>
//       <TavContainer Name="PushPanel" L="79" T="45" R="20" H="31">
//         <TavButton Name="chat" L="0" B="0" W="30" H="26"><SingleResource Cut="NHPS"/></TavButton>
//       </TavContainer>
//     </AddWidgets>
//   </Tav>
//
// Layouts run through TavDialog::RunTavXml / RunTavXmlString. Images are named, and the names
// are looked up in the dialog's TavResourceMap. A layout is data that ships with modules, so
// a damaged one must never harm the program: the document's size and depth limits hold,
// unknown elements are skipped with their subtree, unknown names and unparsable or
// out-of-range numbers are ignored, widgets nested deeper than kMaxNesting are skipped, and
// the rest of the layout applies. Nothing is logged.
//
// The state keeps a position at one level of the element tree (the current element) and a
// child position below it; widget creators and widget kinds read the element they are
// handed through it.
//
// UI thread only; a state is used for one layout run at a time.

#pragma once

#include <memory>

#include "KesString.h"
#include "TavExport.h"
#include "TavNullableValue.h"

namespace kes {
class KesXmlDocument;
}

namespace tav {

class TavContainer;
class TavDialog;
struct TavResourceEntry;
class TavWidget;
class TavWidgetCreator;
struct TavWidgetKind;

class TAV_EXPORT TavXmlState {
 public:
  enum Mode {
    ModeNone = 0,
    ModeAdd = 1,
    ModeRemove = 2,
    ModeSet = 3,
  };

  // Containers nested deeper than this are skipped with their subtree.
  static constexpr int kMaxNesting = 32;

  // |dialog| gives the resource map for image names; it may be null (no image resolves).
  explicit TavXmlState(TavDialog* dialog);
  ~TavXmlState();
  TavXmlState(const TavXmlState&) = delete;
  TavXmlState& operator=(const TavXmlState&) = delete;

  // Parses |text|, resets the position and stands on the root element "Tav"; 0 when the text
  // does not parse or has no top-level "Tav".
  int LoadDocument(const char16_t* text);

  // The current level.
  int NextElement();
  kes::KesString NameOfElement() const;
  int IntoElement();
  int OutOfElement();
  kes::KesString ReadStringAttribute(const char16_t* name) const;
  // Null when absent or not a decimal number within range.
  TavNullableValue<int> ReadIntAttribute(const char16_t* name) const;
  TavNullableValue<unsigned int> ReadUIntAttribute(const char16_t* name) const;
  kes::KesString ReadStringData() const;

  // The child level under the current element.
  int ChildNextElement();
  // Restarts the child position, then moves to the first child named |name|.
  int ChildFindElement(const char16_t* name);
  kes::KesString NameOfChildElement() const;
  kes::KesString ReadStringChildAttribute(const char16_t* name) const;
  TavNullableValue<int> ReadIntChildAttribute(const char16_t* name) const;
  TavNullableValue<unsigned int> ReadUIntChildAttribute(const char16_t* name) const;
  kes::KesString ReadStringChildData() const;

  // Runs the current element's children against |container|: in add mode each child is
  // offered to the widget creators (newest first), added to |container| and given its
  // attributes and data; in the other modes the children are walked without effect.
  void RunElementWithContainer(TavContainer* container);

  // Runs the whole loaded document: its sections in order, then frees the document.
  void RunDocument();

  Mode GetMode() const { return mode_; }
  void SetMode(Mode mode) { mode_ = mode; }
  TavDialog* GetDialog() const { return dialog_; }
  // The resource map entry of |name| in the dialog's map; 0 when unknown.
  int FindResource(const kes::KesString& name, TavResourceEntry& out) const;

  static void RegisterWidgetCreator(TavWidgetCreator* creator);

 private:
  friend class TavDefaultWidgetCreator;

  void RunProperties();
  void RunWidgetElement(TavContainer* container);
  void ApplyCommonAttributes(TavWidget* widget);

  TavDialog* dialog_;
  std::unique_ptr<kes::KesXmlDocument> document_;
  Mode mode_ = ModeNone;
  int nesting_ = 0;
  // The kind the default creator made for the element being run (null for other creators).
  const TavWidgetKind* createdKind_ = nullptr;
};

}  // namespace tav
