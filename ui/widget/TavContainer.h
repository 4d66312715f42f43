// TavContainer: a widget that holds widgets. It owns its children (deleting them with itself),
// draws its background (one image stretched over it, or nine pieces) and then its visible
// children in insertion order, measures its children against its own rectangle, finds the
// widget under a point (last added first) and the tab stops.
//
// A dialog's root container is created with the dialog as owner; others get their owner when
// they are added into a tree that belongs to a dialog.
//
// UI thread only.

#pragma once

#include <map>
#include <string>
#include <vector>

#include "TavExport.h"
#include "TavResources.h"
#include "TavSharedBitmap.h"
#include "TavWidget.h"

namespace tav {

class TAV_EXPORT TavContainer : public TavWidget {
 public:
  TavContainer();
  explicit TavContainer(TavDialog* owner);
  ~TavContainer() override;

  int IsContainer() override;
  int IsTavClientArea() override;
  void OnTavHasContainer(TavContainer* container) override;
  void OnTavDraw(TavGraphics& graphics) override;
  void OnTavAfterMeasureRect() override;

  // Appends |widget| (taking it); it inherits this container's text style.
  void AddWidget(TavWidget* widget);
  // Takes the widget named |name| out of the tree and puts it on the deletion list; returns
  // it (valid until the current event ends) or null.
  TavWidget* RemoveWidget(const kes::KesString& name);
  // This container's names first, then (when |recursive|) each child container in turn.
  TavWidget* FindWidget(const kes::KesString& name, int recursive) const;
  void ClearAllWidgets();
  void MeasureChildrenRects();
  // The innermost visible, enabled widget under |point|; this container when none of its
  // children is, null when |point| is outside.
  TavWidget* GetWidgetHasPoint(const TavPoint& point);
  TavWidget* FindFirstTabStopWidget() const;
  TavWidget* FindNextTabStopWidget(unsigned int index) const;
  // A single PNG resource stretched over the whole container.
  int LoadBackgroundImage(TavModuleHandle module, int id);
  // A PNG resource cut into nine pieces with |stretching|'s borders.
  int LoadBackgroundPieces(TavModuleHandle module, int id, const TavImageStretching& stretching);

  const std::vector<TavWidget*>& Children() const { return children_; }

 private:
  friend class TavDialog;

  void Detach(TavWidget* widget);
  // Finds the tab stop with the smallest index (greater than |after| when given).
  void FindTabStop(const TavNullableValue<unsigned int>& after, TavWidget*& best) const;

  std::vector<TavWidget*> children_;
  std::map<std::u16string, TavWidget*> names_;
  std::vector<TavContainer*> containers_;
  TavSharedBitmap background_;
  TavImageStretching stretching_;
  std::vector<TavSharedBitmap> pieces_;
};

}  // namespace tav
