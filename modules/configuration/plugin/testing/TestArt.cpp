// The program's images for the module's in-process tests, in a library of their own: the
// test program already carries the module's resources as its own, and a binary has one
// resource table.
#include "TavResources.h"

extern "C" __attribute__((visibility("default"))) tav::TavModuleHandle kesmTestProgramArt() {
  return tavCurrentModule();
}
