/*
 * Exposes a dialog's widgets to assistive technology through Qt's accessibility API. A factory
 * installed once answers for each TavDialogWindow with a DialogAccessible, whose children are the
 * dialog's visible widgets in depth-first order. Each child is a WidgetAccessible, registered with
 * QAccessible and cached by widget address. Every query walks the tree again, so an interface
 * whose widget was hidden or removed reports invalid instead of touching it. tavAccessibleInfoOf
 * turns a widget's kind and texts into role, name, description, value and flags. The notify
 * functions send Qt events only while accessibility is active and the widget is currently shown.
 */
#include "TavAccessible.h"

#include <QAccessibleWidget>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPointer>
#include <algorithm>
#include <map>
#include <vector>

#include "TavBubble.h"
#include "TavButton.h"
#include "TavCheckBox.h"
#include "TavComboGroup.h"
#include "TavContainer.h"
#include "TavDialog.h"
#include "TavDialogWindow.h"
#include "TavEdit.h"
#include "TavLinkButton.h"
#include "TavPictureBox.h"
#include "TavProgressBar.h"
#include "TavQt.h"
#include "TavStatic.h"
#include "TavStaticText.h"

namespace tav {

// Names fall back from the widget text to the tooltip, and descriptions from the given description
// to the tooltip. A kind-specific branch may then replace them, and a given accessible name
// overrides everything at the end. For example, a button with no text and tooltip "Open" is named
// "Open"; after SetAccessibleName("Replies") it stays "Replies" even once its text is set.
TavAccessibleInfo tavAccessibleInfoOf(TavWidget* widget) {
  TavAccessibleInfo info;
  info.name = toQString(widget->GetWidgetText());
  if (info.name.isEmpty()) {
    info.name = toQString(widget->GetTooltipText());
  }
  info.description = toQString(widget->GetAccessibleDescription());
  if (info.description.isEmpty()) {
    info.description = toQString(widget->GetTooltipText());
  }
  // The first matching cast decides, so a widget that passes more than one of these casts takes
  // the earliest role in this chain.
  if (auto* combo = dynamic_cast<TavCombo*>(widget)) {
    info.role = QAccessible::RadioButton;
    info.checkable = true;
    info.checked = combo->IsSelected() != 0;
    info.pressable = true;
  } else if (auto* box = dynamic_cast<TavCheckBox*>(widget)) {
    info.role = QAccessible::CheckBox;
    info.checkable = true;
    info.checked = box->IsChecked() != 0;
    info.pressable = true;
  } else if (auto* button = dynamic_cast<TavButton*>(widget)) {
    info.role = QAccessible::Button;
    info.checkable = button->IsSwitchMode() != 0;
    info.checked = button->IsSwitchedOn() != 0;
    info.pressable = true;
  } else if (dynamic_cast<TavLinkButton*>(widget) != nullptr) {
    info.role = QAccessible::Link;
    info.pressable = true;
  } else if (auto* edit = dynamic_cast<TavEdit*>(widget)) {
    // The text is the edit's value; what names it is its prompt, else its tooltip.
    info.role = QAccessible::EditableText;
    info.editable = true;
    info.password = edit->IsPasswordMode() != 0;
    // The edit's own text becomes its value, not its name, so the widget-text name chosen above is
    // discarded here.
    info.name = toQString(edit->PromptText());
    if (info.name.isEmpty()) {
      info.name = toQString(widget->GetTooltipText());
    }
    info.value = toQString(edit->DisplayText());
  } else if (dynamic_cast<TavPictureBox*>(widget) != nullptr) {
    info.role = QAccessible::Graphic;
    info.value = toQString(widget->GetWidgetText());
  } else if (auto* bar = dynamic_cast<TavProgressBar*>(widget)) {
    info.role = QAccessible::ProgressBar;
    // The value is the position followed by a percent sign, so a position of 40 reads "40%".
    info.value = QStringLiteral("%1%").arg(bar->ProgressPos());
  } else if (dynamic_cast<TavStaticText*>(widget) != nullptr ||
             dynamic_cast<TavStatic*>(widget) != nullptr) {
    info.role = QAccessible::StaticText;
  } else if (dynamic_cast<TavBubble*>(widget) != nullptr) {
    info.role = QAccessible::ToolTip;
  } else if (widget->IsContainer()) {
    info.role = QAccessible::Grouping;
  }
  // Checked last so that a given name wins over every earlier choice, the edit prompt included.
  if (!widget->GetAccessibleName().IsEmpty()) {
    info.name = toQString(widget->GetAccessibleName());
  }
  return info;
}

namespace {

// Visible widgets below |container|, depth first.
void collect(TavContainer* container, std::vector<TavWidget*>& out) {
  // A hidden child is skipped together with everything below it, because the recursion never
  // enters it. Parents come before their children, which fixes the child indices that
  // DialogAccessible reports.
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

// Builds a fresh list on each call, empty when the window has no dialog or root. Every validity
// check and index lookup therefore costs a walk of the visible tree.
std::vector<TavWidget*> widgetsOf(const TavDialogWindow* window) {
  std::vector<TavWidget*> widgets;
  TavDialog* dialog = window->Dialog();
  if (dialog != nullptr && dialog->RootContainer() != nullptr) {
    collect(dialog->RootContainer(), widgets);
  }
  return widgets;
}

// One widget of a dialog. It holds the widget's address only: every call first finds the
// widget among the dialog's visible widgets, so a removed or hidden widget answers as invalid
// and is never touched.
class WidgetAccessible : public QAccessibleInterface,
                         public QAccessibleActionInterface,
                         public QAccessibleTextInterface,
                         public QAccessibleEditableTextInterface,
                         public QAccessibleImageInterface {
 public:
  // The window is held in a QPointer, which becomes null when the window is deleted. The widget
  // pointer is dereferenced only after Index has found it among the visible widgets.
  WidgetAccessible(TavDialogWindow* window, TavWidget* widget) : window_(window), widget_(widget) {}

  // Every method that reads the widget goes through this check, so each call first walks the
  // dialog's visible tree.
  bool isValid() const override { return Index() >= 0; }
  // No QObject stands behind a widget, so Qt cannot use object-based lookups for it.
  QObject* object() const override { return nullptr; }
  QWindow* window() const override { return window_ ? window_->windowHandle() : nullptr; }
  // The window's interface is the DialogAccessible made by the factory below, so parent() matches
  // the root the tests query.
  QAccessibleInterface* parent() const override {
    return window_ ? QAccessible::queryAccessibleInterface(window_.data()) : nullptr;
  }
  // The tree is flat: widgets inside nested containers appear as siblings directly under the
  // dialog, so no widget reports children.
  QAccessibleInterface* child(int) const override { return nullptr; }
  int childCount() const override { return 0; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }

  // The action interface is offered for every valid widget. Text reading is offered to edits only,
  // and writing only to non-password edits, so a password edit can be read as its '*'s but not
  // changed. The image interface is offered to pictures only.
  void* interface_cast(QAccessible::InterfaceType type) override {
    if (!isValid()) {
      return nullptr;
    }
    const TavAccessibleInfo info = tavAccessibleInfoOf(widget_);
    switch (type) {
      case QAccessible::ActionInterface:
        return static_cast<QAccessibleActionInterface*>(this);
      case QAccessible::TextInterface:
        return info.editable ? static_cast<QAccessibleTextInterface*>(this) : nullptr;
      case QAccessible::EditableTextInterface:
        return info.editable && !info.password
                   ? static_cast<QAccessibleEditableTextInterface*>(this)
                   : nullptr;
      case QAccessible::ImageInterface:
        return info.role == QAccessible::Graphic ? static_cast<QAccessibleImageInterface*>(this)
                                                 : nullptr;
      default:
        return nullptr;
    }
  }

  // The info is computed again on each call, so a changed text shows at the next query even when
  // no event was sent.
  QString text(QAccessible::Text t) const override {
    if (!isValid()) {
      return QString();
    }
    const TavAccessibleInfo info = tavAccessibleInfoOf(widget_);
    switch (t) {
      case QAccessible::Name:
        return info.name;
      case QAccessible::Description:
        return info.description;
      case QAccessible::Value:
        return info.value;
      default:
        return QString();
    }
  }
  // Only the Value text of an enabled, non-password edit can be set. Other widgets, and other
  // kinds of text, ignore the request.
  void setText(QAccessible::Text t, const QString& text) override {
    if (t == QAccessible::Value && isValid()) {
      auto* edit = dynamic_cast<TavEdit*>(widget_);
      if (edit != nullptr && !edit->IsPasswordMode() && !edit->IsDisable()) {
        edit->EnterText(text);
      }
    }
  }

  QRect rect() const override {
    if (!isValid()) {
      return QRect();
    }
    return widget_->GetWidgetScreenRect().ToQRect();
  }
  QAccessible::Role role() const override {
    return isValid() ? tavAccessibleInfoOf(widget_).role : QAccessible::NoRole;
  }
  // An invalid interface reports only the invalid flag. Editability is dropped while the widget is
  // disabled, and static text reports read-only.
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
    s.editable = info.editable && !s.disabled;
    s.passwordEdit = info.password;
    s.readOnly = info.role == QAccessible::StaticText;
    return s;
  }

  // Actions: press (toggle for what keeps a checked state) and taking the focus.
  QStringList actionNames() const override {
    // A disabled or invalid widget offers no actions. Widgets that keep a checked state get toggle
    // instead of press. Focus is offered to edits and to pressable widgets that have a tab-stop
    // index, so a button with tab stop 1 offers press and setFocus, while a check box without one
    // offers only toggle.
    QStringList names;
    if (!isValid() || widget_->IsDisable()) {
      return names;
    }
    const TavAccessibleInfo info = tavAccessibleInfoOf(widget_);
    if (info.pressable) {
      names << (info.checkable ? toggleAction() : pressAction());
    }
    if (info.editable || (info.pressable && widget_->GetTabStopIndex())) {
      names << setFocusAction();
    }
    return names;
  }
  void doAction(const QString& name) override {
    // Checking against actionNames() also rejects invalid and disabled widgets, because both get
    // an empty list, so widget_ is never used once it has left the tree.
    if (!actionNames().contains(name)) {
      return;
    }
    TavDialog* dialog = widget_->GetOwnerDialog();
    if (dialog == nullptr) {
      return;
    }
    if (name == setFocusAction()) {
      dialog->SetFocus(widget_);
    } else {
      // Press and toggle both reach the widget as a button-down and button-up at its centre.
      dialog->PressWidget(widget_);
    }
  }
  QStringList keyBindingsForAction(const QString&) const override { return QStringList(); }

  // Text of an edit; offsets in UTF-16 code units of the shown text.
  void selection(int index, int* start, int* end) const override {
    *start = 0;
    *end = 0;
    // With no open typing field, no selection is reported and both offsets stay 0.
    QLineEdit* field = Field();
    if (index == 0 && field != nullptr && field->hasSelectedText()) {
      *start = static_cast<int>(field->selectionStart());
      *end = static_cast<int>(field->selectionEnd());
    }
  }
  int selectionCount() const override {
    QLineEdit* field = Field();
    return field != nullptr && field->hasSelectedText() ? 1 : 0;
  }
  void addSelection(int start, int end) override { setSelection(0, start, end); }
  void removeSelection(int) override {
    if (QLineEdit* field = Field()) {
      field->deselect();
    }
  }
  void setSelection(int, int start, int end) override {
    QLineEdit* field = Field();
    const int length = characterCount();
    // Ranges are checked against the shown text, and Qt takes a start and a length, so start 1 and
    // end 3 select 2 characters from offset 1.
    if (field != nullptr && start >= 0 && start <= end && end <= length) {
      field->setSelection(start, end - start);
    }
  }
  int cursorPosition() const override {
    QLineEdit* field = Field();
    // With no open typing field, the cursor is reported at the end of the shown text.
    return field != nullptr ? static_cast<int>(field->cursorPosition()) : characterCount();
  }
  void setCursorPosition(int position) override {
    QLineEdit* field = Field();
    if (field != nullptr && position >= 0 && position <= characterCount()) {
      field->setCursorPosition(position);
    }
  }
  QString text(int start, int end) const override {
    const QString shown = Shown();
    // A range past the end gives an empty string. With "alice" shown, (3, 9) is refused because 9
    // is greater than 5.
    if (start < 0 || start > end || end > shown.size()) {
      return QString();
    }
    return shown.mid(start, end - start);
  }
  // Non-edit widgets show no text, so they count 0 characters.
  int characterCount() const override { return static_cast<int>(Shown().size()); }
  QRect characterRect(int) const override { return QRect(); }
  int offsetAtPoint(const QPoint&) const override { return -1; }
  void scrollToSubstring(int, int) override {}
  QString attributes(int offset, int* start, int* end) const override {
    *start = offset;
    *end = offset;
    return QString();
  }

  // Editing of a plain edit; the result goes in as the user's typing would.
  void deleteText(int start, int end) override { replaceText(start, end, QString()); }
  void insertText(int offset, const QString& text) override { replaceText(offset, offset, text); }
  void replaceText(int start, int end, const QString& text) override {
    // The range is applied to the edit's real text, not to its shown text, and the whole result is
    // entered at once. Inserting "@demo" at offset 5 of "alice" replaces the empty range 5–5 and
    // enters "alice@demo".
    auto* edit = isValid() ? dynamic_cast<TavEdit*>(widget_) : nullptr;
    if (edit == nullptr || edit->IsPasswordMode() || edit->IsDisable()) {
      return;
    }
    QString current = toQString(edit->GetWidgetText());
    if (start < 0 || start > end || end > current.size()) {
      return;
    }
    current.replace(start, end - start, text);
    edit->EnterText(current);
  }

  // A picture's description is its name; its size and place are the widget's.
  QString imageDescription() const override { return text(QAccessible::Name); }
  QSize imageSize() const override { return rect().size(); }
  QPoint imagePosition() const override { return rect().topLeft(); }

  TavWidget* Widget() const { return widget_; }

 private:
  // Returns the widget's position in the depth-first list of visible widgets, or -1 when the
  // window is gone or the widget is not in that list.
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
  QString Shown() const {
    auto* edit = isValid() ? dynamic_cast<TavEdit*>(widget_) : nullptr;
    return edit != nullptr ? toQString(edit->DisplayText()) : QString();
  }
  // The open typing field of an edit (its selection and cursor are the edit's).
  QLineEdit* Field() const {
    // The field is only reported while the edit's editor is open; otherwise selection and cursor
    // calls fall back to their defaults.
    auto* edit = isValid() ? dynamic_cast<TavEdit*>(widget_) : nullptr;
    return edit != nullptr && edit->IsEditorOpen() ? edit->EditorField() : nullptr;
  }

  // Clears itself when the window is destroyed, which makes every later isValid() false.
  QPointer<TavDialogWindow> window_;
  // Compared by address only; the widget is read only after it has been found in the tree.
  TavWidget* widget_;
};

// Answers for the dialog window with the Dialog role. Its children are computed from the live
// widget tree on each call.
class DialogAccessible : public QAccessibleWidget {
 public:
  explicit DialogAccessible(TavDialogWindow* window)
      : QAccessibleWidget(window, QAccessible::Dialog), window_(window) {}
  ~DialogAccessible() override {
    // Interfaces registered through InterfaceOf are removed from Qt's registry together with the
    // dialog's interface.
    for (const auto& [widget, id] : ids_) {
      QAccessible::deleteAccessibleInterface(id);
    }
  }

  int childCount() const override { return static_cast<int>(widgetsOf(window_).size()); }
  // Uses the same depth-first list as indexOfChild, so child(i) and indexOfChild agree while the
  // tree is unchanged.
  QAccessibleInterface* child(int index) const override {
    const std::vector<TavWidget*> widgets = widgetsOf(window_);
    if (index < 0 || index >= static_cast<int>(widgets.size())) {
      return nullptr;
    }
    return InterfaceOf(widgets[static_cast<size_t>(index)]);
  }
  int indexOfChild(const QAccessibleInterface* child) const override {
    // Interfaces of other kinds are not children of this dialog and get -1.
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
    // Qt passes screen coordinates, and the hit test works in window coordinates.
    const QPoint local = window_->mapFromGlobal(QPoint(x, y));
    TavWidget* hit = dialog->RootContainer()->GetWidgetHasPoint(TavPoint{local.x(), local.y()});
    // A point on the bare background hits the root itself, which is not one of the children.
    if (hit == nullptr || hit == dialog->RootContainer()) {
      return nullptr;
    }
    return InterfaceOf(hit);
  }
  QAccessibleInterface* focusChild() const override {
    TavDialog* dialog = window_->Dialog();
    TavWidget* focus = dialog != nullptr ? dialog->FocusWidget() : nullptr;
    // A focus widget that is itself hidden is not reported as the focused child.
    if (focus == nullptr || !focus->IsVisible()) {
      return nullptr;
    }
    return InterfaceOf(focus);
  }
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name) {
      // A window without a title of its own goes by the program's name, as the window
      // manager shows it, rather than unnamed.
      const QString title = window_->windowTitle();
      return title.isEmpty() ? QGuiApplication::applicationDisplayName() : title;
    }
    return QAccessibleWidget::text(t);
  }

  // The interface of |widget|, made once and kept while it stays valid.
  QAccessibleInterface* InterfaceOf(TavWidget* widget) const {
    // A cached interface is returned only while it still reports valid. Otherwise its registration
    // is dropped and a new interface is made for the widget.
    const auto found = ids_.find(widget);
    if (found != ids_.end()) {
      QAccessibleInterface* known = QAccessible::accessibleInterface(found->second);
      if (known != nullptr && known->isValid()) {
        return known;
      }
      // Qt may already have deleted the registered interface; in that case only the cache entry is
      // erased.
      if (known != nullptr) {
        QAccessible::deleteAccessibleInterface(found->second);
      }
      ids_.erase(found);
    }
    auto* item = new WidgetAccessible(window_, widget);
    // Registration hands the interface to Qt's registry under an id, and the destructor deletes it
    // by that id.
    ids_[widget] = QAccessible::registerAccessibleInterface(item);
    return item;
  }

 private:
  // Passed to each WidgetAccessible it creates, which keeps it in a QPointer.
  TavDialogWindow* window_;
  // Mutable because the cache is filled from const query methods such as child() and childAt().
  mutable std::map<TavWidget*, QAccessible::Id> ids_;
};

// Returning null for any other object leaves that object to Qt's own interfaces.
QAccessibleInterface* factory(const QString&, QObject* object) {
  if (auto* window = dynamic_cast<TavDialogWindow*>(object)) {
    return new DialogAccessible(window);
  }
  return nullptr;
}

// The interface of |widget| when assistive technology listens and the widget is shown in a
// dialog's window; null otherwise.
QAccessibleInterface* listenedInterfaceOf(TavWidget* widget) {
  // Checked first so that nothing walks the tree while no assistive technology is listening.
  if (!QAccessible::isActive() || widget == nullptr) {
    return nullptr;
  }
  TavDialog* dialog = widget->GetOwnerDialog();
  auto* window =
      dialog != nullptr ? dynamic_cast<TavDialogWindow*>(dialog->WindowHandle()) : nullptr;
  if (window == nullptr) {
    return nullptr;
  }
  const std::vector<TavWidget*> shown = widgetsOf(window);
  // Hidden or detached widgets produce no events, and no interface is made for them.
  if (std::find(shown.begin(), shown.end(), widget) == shown.end()) {
    return nullptr;
  }
  // The query makes the dialog's interface through the factory when none exists yet; the cast
  // fails for any other kind of interface.
  auto* root = dynamic_cast<DialogAccessible*>(QAccessible::queryAccessibleInterface(window));
  return root != nullptr ? root->InterfaceOf(widget) : nullptr;
}

}  // namespace

void tavAccessibleNotifyFocus(TavWidget* widget) {
  if (QAccessibleInterface* item = listenedInterfaceOf(widget)) {
    QAccessibleEvent event(item, QAccessible::Focus);
    QAccessible::updateAccessibility(&event);
  }
}

// An edit announces its new value, and any other widget a changed name.
void tavAccessibleNotifyText(TavWidget* widget) {
  if (QAccessibleInterface* item = listenedInterfaceOf(widget)) {
    const TavAccessibleInfo info = tavAccessibleInfoOf(widget);
    if (info.editable) {
      QAccessibleValueChangeEvent event(item, info.value);
      QAccessible::updateAccessibility(&event);
    } else {
      QAccessibleEvent event(item, QAccessible::NameChanged);
      QAccessible::updateAccessibility(&event);
    }
  }
}

void tavAccessibleNotifyDescription(TavWidget* widget) {
  if (QAccessibleInterface* item = listenedInterfaceOf(widget)) {
    QAccessibleEvent event(item, QAccessible::DescriptionChanged);
    QAccessible::updateAccessibility(&event);
  }
}

void tavAccessibleNotifyCommand(TavWidget* widget) {
  QAccessibleInterface* item = listenedInterfaceOf(widget);
  // Only widgets that keep a checked state announce anything. The event says the checked flag
  // changed, and listeners read the new value from state().
  if (item == nullptr || !tavAccessibleInfoOf(widget).checkable) {
    return;
  }
  QAccessible::State changed;
  changed.checked = true;
  QAccessibleStateChangeEvent event(item, changed);
  QAccessible::updateAccessibility(&event);
}

void tavInstallAccessibility() {
  // The static flag makes repeated calls install the factory only once per process.
  static bool installed = false;
  if (!installed) {
    installed = true;
    QAccessible::installFactory(factory);
  }
}

}  // namespace tav
