// TavResourceMap: names (case-sensitive) of the resources a dialog's XML layout refers to,
// each a module handle and a resource id. Every dialog owns one.
//
// UI thread only.

#pragma once

#include <map>
#include <string>

#include "TavExport.h"
#include "TavResources.h"

namespace tav {

struct TavResourceEntry {
  TavModuleHandle module = nullptr;
  int id = 0;
};

class TAV_EXPORT TavResourceMap {
 public:
  // Inserts or replaces.
  void AddEntry(const char16_t* name, const TavResourceEntry& entry);
  void AddEntry(const char16_t* name, TavModuleHandle module, int id);
  // 1 and the entry when |name| is known, else 0.
  int FindEntry(const char16_t* name, TavResourceEntry& out) const;

 private:
  std::map<std::u16string, TavResourceEntry> entries_;
};

}  // namespace tav
