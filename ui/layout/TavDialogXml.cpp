// The dialog's entry points for XML layouts.

#include "KesString.h"
#include "TavContainer.h"
#include "TavDialog.h"
#include "TavModule.h"
#include "TavResources.h"
#include "TavXmlState.h"

namespace tav {

// Looks up the module's XML resource with this id, drops a three-byte leading marker if present,
// converts the rest from UTF-8 and runs it. Returns 0 when the resource is missing.
int TavDialog::RunTavXml(TavModuleHandle module, int id) {
  TAV_DCHECK_UI_THREAD();
  TavResourceData data;
  if (tavFindResource(module, id, u"XML", data) == 0) {
    return 0;
  }
  std::string_view bytes(reinterpret_cast<const char*>(data.data), data.size);
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    bytes.remove_prefix(3);
  }
  const kes::KesString text = kes::KesString::FromUtf8(bytes);
  return RunTavXmlString(text.GetString());
}

// Returns 0 with no change when the dialog is being destroyed or the document fails to load.
// Otherwise it runs the document, remeasures the root's children and redraws.
int TavDialog::RunTavXmlString(const char16_t* text) {
  TAV_DCHECK_UI_THREAD();
  if (destroying_) {
    return 0;
  }
  TavXmlState state(this);
  if (state.LoadDocument(text) == 0) {
    return 0;
  }
  state.RunDocument();
  if (root_) {
    root_->MeasureChildrenRects();
  }
  TavRedraw();
  return 1;
}

}  // namespace tav
