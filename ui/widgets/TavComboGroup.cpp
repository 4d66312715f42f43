/*
 * Gives TavComboGroup its properties, kind and selection logic, and TavCombo its overrides of the
 * check box hooks. A mouse press selects an unselected item and a key release does the same;
 * either way selection goes through the parent group's SelectItem, which marks one item selected,
 * records its id and sends "ItemSelected". The group keeps the last images and text style it was
 * given, so that AddItem can apply them to items added later, and stacks each new item under the
 * children added before it.
 */
#include "TavComboGroup.h"

#include "KesString.h"
#include "TavDialog.h"

namespace tav {

// Defined in TavCheckBox.cpp; the image properties here reuse its argument formats.
int tavReadDoubleResources(const TavPropertyArgs& args, TavCheckBoxDoubleResources& out);
int tavReadAutoCutDoubleResources(const TavPropertyArgs& args,
                                  TavCheckBoxAutoCutDoubleResources& out);

namespace {

TavComboGroup& group(TavWidget& w) {
  return static_cast<TavComboGroup&>(w);
}

int applyItemSize(TavWidget& w, const TavPropertyArgs& args) {
  TavPropertyReader in(args);
  // The list needs at least two numbers, width then height; any more are ignored.
  const std::vector<int64_t> size = in.NextList();
  if (!in.Ok() || size.size() < 2) {
    return 0;
  }
  group(w).SetItemSize(TavSize{static_cast<int32_t>(size[0]), static_cast<int32_t>(size[1])});
  return 1;
}

int applyAddItem(TavWidget& w, const TavPropertyArgs& args) {
  TavPropertyReader in(args);
  const int64_t id = in.NextNumber();
  const kes::KesString text = in.NextText();
  // The tab stop is optional; when absent it stays null and AddItem sets no tab stop.
  TavNullableValue<unsigned int> tabStop;
  if (in.HasNext()) {
    tabStop = static_cast<unsigned int>(in.NextNumber());
  }
  if (!in.Ok()) {
    return 0;
  }
  group(w).AddItem(static_cast<unsigned long>(id), text, tabStop);
  return 1;
}

int applySelectedId(TavWidget& w, const TavPropertyArgs& args) {
  TavPropertyReader in(args);
  const int64_t id = in.NextNumber();
  if (!in.Ok()) {
    return 0;
  }
  group(w).SetSelectedId(static_cast<unsigned long>(id));
  return 1;
}

int applyImages(TavWidget& w, const TavPropertyArgs& args) {
  // Tries the rectangle form first and falls back to the auto-cut form; the property fails only
  // when neither reads.
  TavComboImagesFromDoubleResources images;
  if (tavReadDoubleResources(args, images) != 0) {
    group(w).SetComboImages(images);
    return 1;
  }
  TavCheckBoxAutoCutDoubleResources cut;
  if (tavReadAutoCutDoubleResources(args, cut) != 0) {
    group(w).SetComboImages(cut);
    return 1;
  }
  return 0;
}

const TavWidgetProperty kProperties[] = {
    {{u"SetItemSize", u"ItemSize"}, u"{width, height}", applyItemSize},
    {{u"AddItem"}, u"id, text, [tabStopIndex]", applyAddItem},
    {{u"SetSelectedId", u"SelectedId"}, u"id", applySelectedId},
    {{u"SetComboImages", u"DoubleResources", u"DoubleResource"},
     u"module, unselectedId, letters, rect1..rect4, selectedId, letters, rect5..rect8 | "
     u"module, unselectedId, cut, selectedId, cut",
     applyImages},
};

const TavWidgetQuery kQueries[] = {
    {{u"SelectedId"},
     [](const TavWidget& w) {
       return TavWidgetValue{
           TavWidgetValue::Number,
           static_cast<int64_t>(static_cast<const TavComboGroup&>(w).GetSelectedItemId()),
           {}};
     }},
};

const TavWidgetKind kKind{u"TavComboGroup",
                          [] { return static_cast<TavWidget*>(new TavComboGroup); }, kProperties,
                          tavWidgetIs<TavComboGroup>, kQueries};

}  // namespace

void TavCombo::OnPress() {
  // Pressing an item that is already selected does nothing, so no second "ItemSelected" is sent.
  if (!IsSelected()) {
    SelectInGroup();
  }
}

void TavCombo::OnRelease() {
  // Only a key release selects; the mouse selects on the press.
}

void TavCombo::OnKeyRelease() {
  // Releasing a key on the selected item only redraws, dropping the pressed look.
  if (!IsSelected()) {
    SelectInGroup();
  } else {
    TavRedraw();
  }
}

void TavCombo::SelectInGroup() {
  // Outside a group the item selects itself, with a redraw and no command.
  auto* owner = dynamic_cast<TavComboGroup*>(GetParentContainer());
  if (owner != nullptr) {
    owner->SelectItem(this, 1);
  } else {
    SetSelected(1);
    TavRedraw();
  }
}

const TavWidgetKind& TavComboGroup::Kind() {
  return kKind;
}

TavCombo* TavComboGroup::AddItem(unsigned long id,
                                 const kes::KesString& text,
                                 TavNullableValue<unsigned int> tabStop) {
  auto* item = new TavCombo;
  kes::KesString name;
  // The name uses the id cast to int: id 9 gives "ChildCombo-9".
  name.Format(u"ChildCombo-%d", static_cast<int>(id));
  item->SetWidgetName(name);
  item->SetWidgetText(text);
  item->SetComboId(id);
  // Counts every child, not only combos, so the new item goes below all of them: with item height
  // 20 and one child, T is 20.
  const int before = static_cast<int>(Children().size());
  TavLayout layout;
  layout.L = 0u;
  layout.T = static_cast<unsigned int>(itemSize_.cy * before);
  layout.W = static_cast<unsigned int>(itemSize_.cx);
  layout.H = static_cast<unsigned int>(itemSize_.cy);
  item->SetWidgetLayout(layout);
  // The auto-cut form wins when set; items added before SetItemSize get a zero size.
  if (autoCut_) {
    item->SetCheckBoxImages(autoCutImages_);
  } else if (hasImages_) {
    item->SetComboImages(images_);
  }
  if (hasItemStyle_) {
    item->SetWidgetTextStyle(itemStyle_);
  }
  if (tabStop) {
    item->SetTabStopIndex(tabStop);
  }
  AddWidget(item);
  // Rectangles are measured only once the group itself has a rectangle.
  if (!GetWidgetRect().IsEmpty()) {
    MeasureChildrenRects();
  }
  return item;
}

void TavComboGroup::SetSelectedId(unsigned long id) {
  // The id is stored even when no item matches, in which case every item ends unselected.
  selectedId_ = id;
  for (TavWidget* child : Children()) {
    if (auto* item = dynamic_cast<TavCombo*>(child)) {
      item->SetSelected(item->GetComboId() == id ? 1 : 0);
    }
  }
  TavRedraw();
}

void TavComboGroup::SelectItem(TavCombo* selected, int sendCommand) {
  // Selection is by pointer here, not by id.
  selectedId_ = selected->GetComboId();
  for (TavWidget* child : Children()) {
    if (auto* item = dynamic_cast<TavCombo*>(child)) {
      item->SetSelected(item == selected ? 1 : 0);
    }
  }
  TavRedraw();
  if (sendCommand) {
    // The args live only for this call and are passed by pointer.
    TavComboSelectedArgs args(selectedId_);
    TavSendCommand(u"ItemSelected", &args);
  }
}

void TavComboGroup::SetComboImages(const TavComboImagesFromDoubleResources& images) {
  images_ = images;
  // Each image form clears the other's flag, so AddItem uses whichever form was set last.
  hasImages_ = 1;
  autoCut_ = 0;
  for (TavWidget* child : Children()) {
    if (auto* item = dynamic_cast<TavCombo*>(child)) {
      item->SetComboImages(images);
    }
  }
}

void TavComboGroup::SetComboImages(const TavCheckBoxAutoCutDoubleResources& images) {
  autoCutImages_ = images;
  autoCut_ = 1;
  hasImages_ = 0;
  for (TavWidget* child : Children()) {
    if (auto* item = dynamic_cast<TavCombo*>(child)) {
      item->SetCheckBoxImages(images);
    }
  }
}

void TavComboGroup::OnTavWidgetTextStyleChanged(const TavTextStyle& style) {
  itemStyle_ = style;
  hasItemStyle_ = 1;
  for (TavWidget* child : Children()) {
    // Every child gets the style, not only combos.
    child->SetWidgetTextStyle(style);
  }
}

}  // namespace tav
