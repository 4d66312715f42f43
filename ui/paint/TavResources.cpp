/*
 * Finds resources in a module's item table by id and case-insensitive type, and keeps a
 * process-wide name-to-module registry. Registration, lookup by name and the membership check each
 * take the registry's one mutex.
 */
#include "TavResources.h"

#include <map>
#include <mutex>
#include <string>

namespace tav {

namespace {

// Upper-cases only ASCII a-z on both sides and stops at the first mismatch or a shared terminator,
// so "png" matches u"PNG" but not u"pngx".
bool typeEquals(const char* stored, const char16_t* wanted) {
  for (;; ++stored, ++wanted) {
    char16_t a = static_cast<unsigned char>(*stored);
    char16_t b = *wanted;
    if (a >= u'a' && a <= u'z') {
      a = static_cast<char16_t>(a - 32);
    }
    if (b >= u'a' && b <= u'z') {
      b = static_cast<char16_t>(b - 32);
    }
    if (a != b) {
      return false;
    }
    if (a == 0) {
      return true;
    }
  }
}

struct ModuleRegistry {
  std::mutex lock;
  std::map<std::u16string, TavModuleHandle> handles;
};

ModuleRegistry& registry() {
  // Allocated once and never freed, so it stays usable during static destruction.
  static ModuleRegistry* instance = new ModuleRegistry();
  return *instance;
}

}  // namespace

int tavFindResource(TavModuleHandle module, int id, const char16_t* type, TavResourceData& out) {
  // Cleared first, so a failed lookup leaves out empty.
  out = TavResourceData();
  if (module == nullptr || type == nullptr) {
    return 0;
  }
  // The first item matching both id and type wins.
  for (size_t i = 0; i < module->count; ++i) {
    const TavResourceItem& item = module->items[i];
    if (item.id == id && typeEquals(item.type, type)) {
      out.data = item.begin;
      out.size = static_cast<size_t>(item.end - item.begin);
      return 1;
    }
  }
  return 0;
}

void tavAddModuleHandle(const char16_t* name, TavModuleHandle module) {
  if (name == nullptr) {
    return;
  }
  ModuleRegistry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  // Registering a name again replaces its handle.
  r.handles[name] = module;
}

TavModuleHandle tavFindModuleHandle(const char16_t* name) {
  if (name == nullptr) {
    return nullptr;
  }
  ModuleRegistry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  const auto it = r.handles.find(name);
  return it == r.handles.end() ? nullptr : it->second;
}

int tavIsRegisteredModuleHandle(TavModuleHandle module) {
  if (module == nullptr) {
    return 0;
  }
  ModuleRegistry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  // A linear scan over the values, since the map is keyed by name.
  for (const auto& [name, handle] : r.handles) {
    if (handle == module) {
      return 1;
    }
  }
  return 0;
}

}  // namespace tav
