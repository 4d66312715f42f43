#include "TavAccessible.h"

#include <QAccessibleWidget>
#include <vector>

#include "TavBubble.h"
#include "TavButton.h"
#include "TavCheckBox.h"
#include "TavComboGroup.h"
#include "TavContainer.h"
#include "TavDialog.h"
#include "TavDialogWindow.h"
#include "TavLinkButton.h"
#include "TavPictureBox.h"
#include "TavProgressBar.h"
#include "TavQt.h"
#include "TavStatic.h"
#include "TavStaticText.h"

namespace tav {

TavAccessibleInfo tavAccessibleInfoOf(TavWidget* widget) {
  TavAccessibleInfo info;
  info.name = toQString(widget->GetWidgetText());
  if (info.name.isEmpty()) {
    info.name = toQString(widget->GetTooltipText());
  }
  if (auto* combo = dynamic_cast<TavCombo*>(widget)) {
    info.role = QAccessible::RadioButton;
    info.checkable = true;
    info.checked = combo->IsSelected() != 0;
  } else if (auto* box = dynamic_cast<TavCheckBox*>(widget)) {
    info.role = QAccessible::CheckBox;
    info.checkable = true;
    info.checked = box->IsChecked() != 0;
  } else if (auto* button = dynamic_cast<TavButton*>(widget)) {
    info.role = QAccessible::Button;
    info.checkable = button->IsSwitchMode() != 0;
    info.checked = button->IsSwitchedOn() != 0;
  } else if (dynamic_cast<TavLinkButton*>(widget) != nullptr) {
    info.role = QAccessible::Link;
  } else if (dynamic_cast<TavPictureBox*>(widget) != nullptr) {
    info.role = QAccessible::Graphic;
    info.value = toQString(widget->GetWidgetText());
  } else if (auto* bar = dynamic_cast<TavProgressBar*>(widget)) {
    info.role = QAccessible::ProgressBar;
    info.value = QStringLiteral("%1%").arg(bar->ProgressPos());
  } else if (dynamic_cast<TavStaticText*>(widget) != nullptr ||
             dynamic_cast<TavStatic*>(widget) != nullptr) {
    info.role = QAccessible::StaticText;
  } else if (dynamic_cast<TavBubble*>(widget) != nullptr) {
    info.role = QAccessible::ToolTip;
  } else if (widget->IsContainer()) {
    info.role = QAccessible::Grouping;
  }
  return info;
}

namespace {

// Visible widgets below |container|, depth first.
void collect(TavContainer* container, std::vector<TavWidget*>& out) {
  for (TavWidget* child : container->Children()) {
    if (!child->IsVisible()) {
      continue;
    }
    out.push_back(child);
    if (child->IsContainer()) {
      collect(static_cast<TavContainer*>(child), out);
    }
  }
}

std::vector<TavWidget*> widgetsOf(const TavDialogWindow* window) {
  std::vector<TavWidget*> widgets;
  TavDialog* dialog = window->Dialog();
  if (dialog != nullptr && dialog->RootContainer() != nullptr) {
    collect(dialog->RootContainer(), widgets);
  }
  return widgets;
}

class WidgetAccessible : public QAccessibleInterface {
 public:
  WidgetAccessible(TavDialogWindow* window, TavWidget* widget) : window_(window), widget_(widget) {}

  bool isValid() const override { return Index() >= 0; }
  QObject* object() const override { return nullptr; }
  QWindow* window() const override { return window_ ? window_->windowHandle() : nullptr; }
  QAccessibleInterface* parent() const override {
    return window_ ? QAccessible::queryAccessibleInterface(window_.data()) : nullptr;
  }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int childCount() const override { return 0; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }

  QString text(QAccessible::Text t) const override {
    if (!isValid()) {
      return QString();
    }
    const TavAccessibleInfo info = tavAccessibleInfoOf(widget_);
    switch (t) {
      case QAccessible::Name:
        return info.name;
      case QAccessible::Description:
        return toQString(widget_->GetTooltipText());
      case QAccessible::Value:
        return info.value;
      default:
        return QString();
    }
  }
  void setText(QAccessible::Text, const QString&) override {}

  QRect rect() const override {
    if (!isValid()) {
      return QRect();
    }
    return widget_->GetWidgetScreenRect().ToQRect();
  }
  QAccessible::Role role() const override {
    return isValid() ? tavAccessibleInfoOf(widget_).role : QAccessible::NoRole;
  }
  QAccessible::State state() const override {
    QAccessible::State s;
    if (!isValid()) {
      s.invalid = true;
      return s;
    }
    const TavAccessibleInfo info = tavAccessibleInfoOf(widget_);
    s.disabled = widget_->IsDisable() != 0;
    s.focusable = widget_->IsTavClientArea() != 0 && !widget_->IsContainer();
    s.focused = widget_->IsFocus() != 0;
    s.hotTracked = widget_->IsHovered() != 0;
    s.pressed = widget_->IsPressed() != 0;
    s.checkable = info.checkable;
    s.checked = info.checked;
    s.readOnly = info.role == QAccessible::StaticText;
    return s;
  }

  TavWidget* Widget() const { return widget_; }

 private:
  int Index() const {
    if (!window_) {
      return -1;
    }
    const std::vector<TavWidget*> widgets = widgetsOf(window_.data());
    for (size_t i = 0; i < widgets.size(); ++i) {
      if (widgets[i] == widget_) {
        return static_cast<int>(i);
      }
    }
    return -1;
  }

  QPointer<TavDialogWindow> window_;
  TavWidget* widget_;
};

class DialogAccessible : public QAccessibleWidget {
 public:
  explicit DialogAccessible(TavDialogWindow* window)
      : QAccessibleWidget(window, QAccessible::Dialog), window_(window) {}
  ~DialogAccessible() override {
    for (const auto& [widget, id] : ids_) {
      QAccessible::deleteAccessibleInterface(id);
    }
  }

  int childCount() const override { return static_cast<int>(widgetsOf(window_).size()); }
  QAccessibleInterface* child(int index) const override {
    const std::vector<TavWidget*> widgets = widgetsOf(window_);
    if (index < 0 || index >= static_cast<int>(widgets.size())) {
      return nullptr;
    }
    return InterfaceOf(widgets[static_cast<size_t>(index)]);
  }
  int indexOfChild(const QAccessibleInterface* child) const override {
    const auto* item = dynamic_cast<const WidgetAccessible*>(child);
    if (item == nullptr) {
      return -1;
    }
    const std::vector<TavWidget*> widgets = widgetsOf(window_);
    for (size_t i = 0; i < widgets.size(); ++i) {
      if (widgets[i] == item->Widget()) {
        return static_cast<int>(i);
      }
    }
    return -1;
  }
  QAccessibleInterface* childAt(int x, int y) const override {
    TavDialog* dialog = window_->Dialog();
    if (dialog == nullptr || dialog->RootContainer() == nullptr) {
      return nullptr;
    }
    const QPoint local = window_->mapFromGlobal(QPoint(x, y));
    TavWidget* hit = dialog->RootContainer()->GetWidgetHasPoint(TavPoint{local.x(), local.y()});
    if (hit == nullptr || hit == dialog->RootContainer()) {
      return nullptr;
    }
    return InterfaceOf(hit);
  }
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name) {
      return window_->windowTitle();
    }
    return QAccessibleWidget::text(t);
  }

 private:
  QAccessibleInterface* InterfaceOf(TavWidget* widget) const {
    const auto found = ids_.find(widget);
    if (found != ids_.end()) {
      QAccessibleInterface* known = QAccessible::accessibleInterface(found->second);
      if (known != nullptr && known->isValid()) {
        return known;
      }
      if (known != nullptr) {
        QAccessible::deleteAccessibleInterface(found->second);
      }
      ids_.erase(found);
    }
    auto* item = new WidgetAccessible(window_, widget);
    ids_[widget] = QAccessible::registerAccessibleInterface(item);
    return item;
  }

  TavDialogWindow* window_;
  mutable std::map<TavWidget*, QAccessible::Id> ids_;
};

QAccessibleInterface* factory(const QString&, QObject* object) {
  if (auto* window = dynamic_cast<TavDialogWindow*>(object)) {
    return new DialogAccessible(window);
  }
  return nullptr;
}

}  // namespace

void tavInstallAccessibility() {
  static bool installed = false;
  if (!installed) {
    installed = true;
    QAccessible::installFactory(factory);
  }
}

}  // namespace tav
