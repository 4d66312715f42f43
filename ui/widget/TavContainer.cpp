/*
 * Keeps a widget tree in which each container owns its children in insertion order, indexes them
 * by name (the latest added wins) and keeps a separate list of its child containers for recursive
 * search. Adding sets a child's parent and owner dialog and then runs its container hook, which
 * for a container pushes the owner down its own subtree. Removal goes through Detach: the dialog
 * forgets the widget, its destroy hook runs, its name passes back to a namesake and its deletion
 * is deferred; the destructor instead deletes the children at once. Drawing and tab-stop search
 * walk children_ forward, while hit testing walks it from the end.
 */
#include "TavContainer.h"

#include <algorithm>

#include "TavDialog.h"
#include "TavModule.h"
#include "TavNinePieces.h"

namespace tav {

TavContainer::TavContainer() = default;

TavContainer::TavContainer(TavDialog* owner) {
  ownerDialog_ = owner;
}

// Children still attached are deleted directly here, with no destroy hook and no deferral.
TavContainer::~TavContainer() {
  TAV_DCHECK_UI_THREAD();
  for (TavWidget* child : children_) {
    delete child;
  }
}

int TavContainer::IsContainer() {
  return 1;
}

int TavContainer::IsTavClientArea() {
  return 0;
}

// Runs when this container is itself added, so the owner it just received reaches every descendant
// and not only the direct children.
void TavContainer::OnTavHasContainer(TavContainer*) {
  // A subtree added later joins the dialog and inherits again from its new ancestors.
  for (TavWidget* child : children_) {
    child->ownerDialog_ = ownerDialog_;
    child->DoTavHasContainer(this);
  }
}

void TavContainer::AddWidget(TavWidget* widget) {
  TAV_DCHECK_UI_THREAD();
  if (widget == nullptr) {
    return;
  }
  children_.push_back(widget);
  // Assigning over the map entry lets a later child with the same name take the name, while both
  // stay in children_.
  names_[widget->GetWidgetName().Str()] = widget;
  if (widget->IsContainer()) {
    containers_.push_back(static_cast<TavContainer*>(widget));
  }
  // Parent and owner are set before the hook so that the child, and for a container its whole
  // subtree, sees its new ancestors.
  widget->parent_ = this;
  widget->ownerDialog_ = ownerDialog_;
  widget->DoTavHasContainer(this);
}

void TavContainer::Detach(TavWidget* widget) {
  // The dialog drops its own references first (hover, focus, default keys and tooltips, as the
  // tests check), while the widget is still intact.
  if (ownerDialog_ != nullptr) {
    ownerDialog_->ForgetWidget(widget);
  }
  widget->OnTavDestroy();
  widget->ownerDialog_ = nullptr;
  const auto named = names_.find(widget->GetWidgetName().Str());
  // The name is released only if it points at this widget; a namesake that already took the name
  // keeps it.
  if (named != names_.end() && named->second == widget) {
    names_.erase(named);
    // A namesake added earlier takes the name back.
    for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
      if (*it != widget && (*it)->GetWidgetName().Compare(widget->GetWidgetName()) == 0) {
        names_[widget->GetWidgetName().Str()] = *it;
        break;
      }
    }
  }
  children_.erase(std::remove(children_.begin(), children_.end(), widget), children_.end());
  if (widget->IsContainer()) {
    auto* container = static_cast<TavContainer*>(widget);
    // Empties the subtree through the same Detach path, after the container's owner has already
    // been cleared.
    container->ClearAllWidgets();
    containers_.erase(std::remove(containers_.begin(), containers_.end(), container),
                      containers_.end());
  }
  widget->parent_ = nullptr;
  // Deletion is deferred, so the pointer RemoveWidget returns stays usable until the current event
  // ends.
  tavDeferWidgetDeletion(widget);
}

TavWidget* TavContainer::RemoveWidget(const kes::KesString& name) {
  TAV_DCHECK_UI_THREAD();
  const auto it = names_.find(name.Str());
  if (it == names_.end()) {
    return nullptr;
  }
  TavWidget* widget = it->second;
  Detach(widget);
  return widget;
}

// Depth first: this container's own names, then each child container in the order it was added,
// each searched fully before the next.
TavWidget* TavContainer::FindWidget(const kes::KesString& name, int recursive) const {
  const auto it = names_.find(name.Str());
  if (it != names_.end()) {
    return it->second;
  }
  if (recursive) {
    for (TavContainer* container : containers_) {
      if (TavWidget* found = container->FindWidget(name, 1)) {
        return found;
      }
    }
  }
  return nullptr;
}

void TavContainer::ClearAllWidgets() {
  TAV_DCHECK_UI_THREAD();
  // Detaching from the back shrinks children_ on each turn, which ends the loop; on an empty
  // container it does nothing.
  while (!children_.empty()) {
    Detach(children_.back());
  }
}

void TavContainer::OnTavAfterMeasureRect() {
  MeasureChildrenRects();
}

void TavContainer::MeasureChildrenRects() {
  TAV_DCHECK_UI_THREAD();
  for (TavWidget* child : children_) {
    TavRect out;
    // Each child is measured against this container's rectangle and stored before its own
    // after-measure hook, so a nested container measures its children against its new rectangle.
    child->OnTavMeasureRect(rect_, out);
    child->StoreMeasuredRect(out);
    child->OnTavAfterMeasureRect();
  }
}

TavWidget* TavContainer::GetWidgetHasPoint(const TavPoint& point) {
  TAV_DCHECK_UI_THREAD();
  // Reverse order makes the last added, which is drawn on top, win. Hidden or disabled children
  // are skipped along with everything inside them.
  for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
    TavWidget* child = *it;
    if (!child->IsVisible() || child->IsDisable() || !child->GetWidgetRect().Contains(point)) {
      continue;
    }
    if (child->IsContainer()) {
      // The inner container answers for the point and returns itself when none of its children is
      // under it.
      return static_cast<TavContainer*>(child)->GetWidgetHasPoint(point);
    }
    return child;
  }
  return rect_.Contains(point) ? this : nullptr;
}

void TavContainer::FindTabStop(const TavNullableValue<unsigned int>& after,
                               TavWidget*& best) const {
  for (TavWidget* child : children_) {
    if (!child->IsVisible() || child->IsDisable()) {
      continue;
    }
    const TavNullableValue<unsigned int> index = child->GetTabStopIndex();
    // Strict comparisons: an index equal to |after| is passed over, and on a tie the first widget
    // found in pre-order stays best.
    if (index && (!after || index.Value() > after.Value()) &&
        (best == nullptr || index.Value() < best->GetTabStopIndex().Value())) {
      best = child;
    }
    // The recursion comes after the visibility and enabled check, so a hidden or disabled
    // container's tab stops are never reached.
    if (child->IsContainer()) {
      static_cast<TavContainer*>(child)->FindTabStop(after, best);
    }
  }
}

TavWidget* TavContainer::FindFirstTabStopWidget() const {
  TavWidget* best = nullptr;
  FindTabStop(TavNullableValue<unsigned int>(), best);
  return best;
}

TavWidget* TavContainer::FindNextTabStopWidget(unsigned int index) const {
  TavWidget* best = nullptr;
  FindTabStop(TavNullableValue<unsigned int>(index), best);
  return best;
}

int TavContainer::LoadBackgroundImage(TavModuleHandle module, int id) {
  return background_.LoadFrom(module, id, u"PNG");
}

int TavContainer::LoadBackgroundPieces(TavModuleHandle module,
                                       int id,
                                       const TavImageStretching& stretching) {
  stretching_ = stretching;
  pieces_ = TavSharedBitmap::LoadNinePieces(module, id, stretching);
  // An empty piece list counts as failure (0).
  return pieces_.empty() ? 0 : 1;
}

void TavContainer::OnTavDraw(TavGraphics& graphics) {
  // A valid single image wins; the nine pieces are drawn only without one.
  if (background_.IsBitmapValid()) {
    background_.DrawOnGraphics(graphics, rect_);
  } else {
    tavDrawNinePieces(graphics, pieces_, stretching_, rect_);
  }
  for (TavWidget* child : children_) {
    // Children with an empty rectangle (an unresolved layout) are skipped.
    if (child->IsVisible() && !child->GetWidgetRect().IsEmpty()) {
      child->OnTavDraw(graphics);
    }
  }
}

}  // namespace tav
