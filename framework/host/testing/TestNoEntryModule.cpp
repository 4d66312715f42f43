// A library listed as a module that does not export KesEntry.

extern "C" __attribute__((visibility("default"))) int KesNotAnEntry() {
  return 1;
}
