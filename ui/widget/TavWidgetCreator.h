// TavWidgetCreator: makes widgets by kind name for dialog scripts and XML layouts. The toolkit
// asks the registered creators from the most recently registered to the first; the first
// widget returned wins. Creators are registered with tavRegisterWidgetCreator and stay
// registered until tavUnregisterWidgetCreator (a module that is unloaded takes its creators
// back first) or the process ends; the caller keeps ownership.
//
// UI thread only.

#pragma once

#include "KesString.h"
#include "TavExport.h"

namespace tav {

class TavWidget;
class TavXmlState;
class TavDialogLuaState;

class TAV_EXPORT TavWidgetCreator {
 public:
  virtual ~TavWidgetCreator();
  // A widget for the element the XML state stands on, or null when its kind is unknown here.
  virtual TavWidget* CreateTavWidgetFromXml(TavXmlState* state) = 0;
  // A widget for the script call's arguments, or null when the kind is unknown here.
  virtual TavWidget* CreateTavWidgetFromLua(TavDialogLuaState* state) = 0;
};

// The kind a script's createWidget call asks for (its first argument); empty when that is no
// text. Creators read the script call's arguments through this.
TAV_EXPORT kes::KesString tavLuaWidgetKind(TavDialogLuaState* state);

// Asks the creators, newest first; null when none knows the kind.
TAV_EXPORT TavWidget* tavCreateWidgetFromXml(TavXmlState* state);
TAV_EXPORT TavWidget* tavCreateWidgetFromLua(TavDialogLuaState* state);

}  // namespace tav
