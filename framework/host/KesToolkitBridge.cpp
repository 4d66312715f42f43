#include "KesToolkitBridge.h"

#include <dlfcn.h>

// The toolkit's own declarations (TavResources.h, TavModule.h), repeated with weak linkage so
// that a process without the toolkit still loads the framework.
namespace tav {
struct TavModule;
using TavModuleHandle = const TavModule*;
__attribute__((weak, visibility("default"))) void tavAddModuleHandle(const char16_t* name,
                                                                     TavModuleHandle module);
__attribute__((weak, visibility("default"))) void tavDestroyAllModalDialogs();
}  // namespace tav

namespace kes::toolkitBridge {

namespace {
using ResourceFunction = const void* (*)();
}  // namespace

bool toolkitPresent() {
  return &tav::tavAddModuleHandle != nullptr && &tav::tavDestroyAllModalDialogs != nullptr;
}

const void* resourceHandleOf(void* dlHandle) {
  if (dlHandle == nullptr) {
    return nullptr;
  }
  void* symbol = dlsym(dlHandle, "KesModuleResources");
  if (symbol == nullptr) {
    return nullptr;
  }
  return reinterpret_cast<ResourceFunction>(symbol)();
}

void registerModuleHandle(const KesString& name, const void* handle) {
  if (&tav::tavAddModuleHandle != nullptr) {
    tav::tavAddModuleHandle(name.GetString(), static_cast<tav::TavModuleHandle>(handle));
  }
}

void destroyAllModalDialogs() {
  if (&tav::tavDestroyAllModalDialogs != nullptr) {
    tav::tavDestroyAllModalDialogs();
  }
}

}  // namespace kes::toolkitBridge
