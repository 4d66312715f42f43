/*
 * Keeps one dialog's name-to-resource map. A later addition under the same name overwrites the
 * earlier one, and a null name is ignored.
 */
#include "TavResourceMap.h"

#include "TavModule.h"

namespace tav {

void TavResourceMap::AddEntry(const char16_t* name, const TavResourceEntry& entry) {
  TAV_DCHECK_UI_THREAD();
  if (name != nullptr) {
    entries_[name] = entry;
  }
}

void TavResourceMap::AddEntry(const char16_t* name, TavModuleHandle module, int id) {
  AddEntry(name, TavResourceEntry{module, id});
}

int TavResourceMap::FindEntry(const char16_t* name, TavResourceEntry& out) const {
  TAV_DCHECK_UI_THREAD();
  if (name == nullptr) {
    return 0;
  }
  const auto it = entries_.find(name);
  if (it == entries_.end()) {
    return 0;
  }
  // out is written only on a hit; a 0 result leaves the caller's value as it was.
  out = it->second;
  return 1;
}

}  // namespace tav
