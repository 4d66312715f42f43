// Assistive technology reads a dialog's widgets through Qt's accessibility interfaces: the
// dialog's window answers as a dialog named by its title, with one child per visible widget
// of its tree (depth first), each with a role by its kind, a name from its text (or tooltip;
// an edit's from its prompt), its states and its geometry. Buttons, links, check boxes and
// radio buttons can be pressed (the press reaches the widget as a click at its centre does);
// edits offer their text for reading and editing (a password edit only its '*'s).
//
// tavInstallAccessibility() is called once by tavModuleInitialize. The dialog and its
// widgets report focus moves, text changes and checked-state changes through the
// tavAccessibleNotify... calls, which cost nothing while no assistive technology listens.
//
// UI thread only.

#pragma once

#include <QAccessible>

#include "TavExport.h"

namespace tav {

class TavWidget;

TAV_EXPORT void tavInstallAccessibility();

// What a widget tells assistive technology: role, name, checked state, and its value text.
struct TavAccessibleInfo {
  QAccessible::Role role = QAccessible::Client;
  bool checkable = false;
  bool checked = false;
  bool editable = false;
  bool password = false;
  bool pressable = false;
  QString name;
  QString description;
  QString value;
};

TAV_EXPORT TavAccessibleInfo tavAccessibleInfoOf(TavWidget* widget);

// |widget| took the dialog's focus.
void tavAccessibleNotifyFocus(TavWidget* widget);
// |widget|'s text changed (its name, or an edit's value).
void tavAccessibleNotifyText(TavWidget* widget);
// |widget|'s accessible description changed.
void tavAccessibleNotifyDescription(TavWidget* widget);
// |widget| sent a command; a checkable widget's checked state may have changed with it.
void tavAccessibleNotifyCommand(TavWidget* widget);

}  // namespace tav
