// KesComponentEntry: what every plug-in module offers the framework host.
//
// A module is a shared library that exports the C function KesEntry, which returns the
// module's one entry object (a function-local static, created on the first call). The host
// (KesFrameworkV3) calls KesEntry the first time someone asks for the module's publisher,
// then OnLoaded once on thread 1; when the program ends it asks every entered module whether
// its work is done (OnAppExit) and gives the ones that answer 0 up to 3 seconds, calling
// OnAppExitCountDown at each countdown step until they answer non-zero.
//
//   class EntrySample : public kes::KesComponentEntry {
//    public:
//     kes::KesPublisherV3* GetPublisher() override { return &publisher_; }
//     void OnLoaded() override { ... }
//     void OnAppExit(int* allWorkDone) override { *allWorkDone = uploads_.empty(); }
//     void OnAppExitCountDown(int remainMs, int* allWorkDone) override { ... }
//    private:
//     PublisherSample publisher_;
//   };
//   KES_DEFINE_MODULE_ENTRY(EntrySample)
//
// Ownership: the entry belongs to its module and lives until the process ends; libraries
// are never unloaded. The publisher it returns lives as long.
// Thread: OnLoaded, OnAppExit and OnAppExitCountDown run on thread 1 ("KesUI"); GetPublisher
// may be called from any thread.

#pragma once

#include "KesFrameworkExport.h"
#include "KesPublisherV3.h"

namespace kes {

class KES_FRAMEWORK_EXPORT KesComponentEntry {
 public:
  virtual ~KesComponentEntry();

  virtual KesPublisherV3* GetPublisher() = 0;
  // Once, on thread 1, right after the host obtained the entry.
  virtual void OnLoaded() = 0;
  // Once when the program exits. The host sets *allWorkDone to 1 before the call; the module
  // sets it to 0 when it needs time to finish.
  virtual void OnAppExit(int* allWorkDone) = 0;
  // At each countdown step for the modules that answered 0 so far; |remainMs| is the time
  // left before the host stops waiting.
  virtual void OnAppExitCountDown(int remainMs, int* allWorkDone) = 0;
};

// The signature of the function every module exports under the name "KesEntry".
using KesEntryFunction = KesComponentEntry* (*)();

}  // namespace kes

// Defines the module's exported KesEntry with one static object of |EntryClass|.
#define KES_DEFINE_MODULE_ENTRY(EntryClass)                                                \
  extern "C" __attribute__((visibility("default"))) ::kes::KesComponentEntry* KesEntry() { \
    static EntryClass entry;                                                               \
    return &entry;                                                                         \
  }
