// The kind-specific elements of XML layouts. Each element of a widget element is turned into
// the argument list of the property of the same name in the kind's property table
// (TavWidgetKinds.h) and applied through it, so that layouts and scripts set widgets the same
// way. Image names are resolved through the state's resource map; a name that is not in the
// map leaves that image unset.
//
// UI thread only.

#pragma once

namespace tav {

class TavWidget;
class TavXmlState;
struct TavWidgetKind;

// Reads the children of the element |state| stands on as |kind|'s elements and applies them
// to |widget| (of that kind). Unknown elements and unusable values are skipped.
void tavRunXmlWidgetData(TavXmlState& state, TavWidget* widget, const TavWidgetKind& kind);

}  // namespace tav
