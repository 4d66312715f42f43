// TavComboGroup: a group of radio items (TavCombo), one per AddItem, stacked top to bottom in
// items of SetItemSize. Pressing an item that is not selected (or releasing Enter / Space on
// it) selects it, unselects the others and sends "ItemSelected" from the group with the item's
// id (TavComboSelectedArgs).
//
// UI thread only.

#pragma once

#include "TavCheckBox.h"
#include "TavContainer.h"
#include "TavNullableValue.h"
#include "TavTextStyle.h"

namespace tav {

class TavComboGroup;

// The argument of "ItemSelected".
class TAV_EXPORT TavComboSelectedArgs : public TavWidgetCommandArgs {
 public:
  explicit TavComboSelectedArgs(unsigned long id) : id(id) {}
  unsigned long id;
};

// One radio item: drawn like a check box, "selected" standing for "checked".
class TAV_EXPORT TavCombo : public TavCheckBox {
 public:
  void SetComboImages(const TavComboImagesFromDoubleResources& images) {
    SetCheckBoxImages(images);
  }
  void SetComboId(unsigned long id) { id_ = id; }
  unsigned long GetComboId() const { return id_; }
  // No command, no redraw.
  void SetSelected(int selected) { SetChecked(selected); }
  int IsSelected() const { return IsChecked(); }

 protected:
  void OnPress() override;
  void OnRelease() override;
  void OnKeyRelease() override;

 private:
  void SelectInGroup();
  unsigned long id_ = 0;
};

class TAV_EXPORT TavComboGroup : public TavContainer {
 public:
  static const TavWidgetKind& Kind();

  // A new item named "ChildCombo-<id>" below the items added before it.
  TavCombo* AddItem(unsigned long id,
                    const kes::KesString& text,
                    TavNullableValue<unsigned int> tabStop = TavNullableValue<unsigned int>());
  void SetItemSize(const TavSize& size) { itemSize_ = size; }
  // Selects without a command; an unknown id unselects every item.
  void SetSelectedId(unsigned long id);
  unsigned long GetSelectedItemId() const { return selectedId_; }
  void SetComboImages(const TavComboImagesFromDoubleResources& images);
  void SetComboImages(const TavCheckBoxAutoCutDoubleResources& images);

  // Keeps |style| for later items and copies it into every existing item.
  virtual void OnTavWidgetTextStyleChanged(const TavTextStyle& style);

 private:
  friend class TavCombo;
  // Records |item|'s id, unselects the others, redraws and sends "ItemSelected".
  void SelectItem(TavCombo* item, int sendCommand);

  TavSize itemSize_;
  unsigned long selectedId_ = 0;
  int hasImages_ = 0;
  int autoCut_ = 0;
  TavComboImagesFromDoubleResources images_;
  TavCheckBoxAutoCutDoubleResources autoCutImages_;
  int hasItemStyle_ = 0;
  TavTextStyle itemStyle_;
};

}  // namespace tav
