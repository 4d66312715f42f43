// Assistive technology reads a dialog's widgets through Qt's accessibility interfaces: the
// dialog's window answers with one child per visible widget of its tree (depth first), each
// with a role by its kind, a name from its text (or tooltip), its states and its geometry.
//
// tavInstallAccessibility() is called once by tavModuleInitialize.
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
  QString name;
  QString value;
};

TAV_EXPORT TavAccessibleInfo tavAccessibleInfoOf(TavWidget* widget);

}  // namespace tav
