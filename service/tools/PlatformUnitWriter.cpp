// quilplatform-unit: writes the platform service's systemd unit and polkit rule for an
// installed program, so that an installation lays out the same files as the program's own
// "install" mode. The build's install step runs it; it is not installed itself.
//
//   quilplatform-unit PROGRAM UNIT-FILE RULE-FILE
//
// PROGRAM is the absolute path the service program has once installed; the two files are
// written (replaced) with mode 0644. Exit code 0 on success, 1 on a usage error, 2 when a
// file cannot be written.
#include <cstdio>
#include <fstream>
#include <string>

#include <sys/stat.h>

#include "PlatformService.h"

namespace {

bool writeText(const char* path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return out && chmod(path, 0644) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || argv[1][0] != '/') {
    fprintf(stderr, "usage: quilplatform-unit /absolute/QuilPlatformService UNIT-FILE RULE-FILE\n");
    return 1;
  }
  if (!writeText(argv[2], quil::serviceUnitText(argv[1]))) {
    fprintf(stderr, "quilplatform-unit: cannot write %s\n", argv[2]);
    return 2;
  }
  if (!writeText(argv[3], quil::polkitRuleText())) {
    fprintf(stderr, "quilplatform-unit: cannot write %s\n", argv[3]);
    return 2;
  }
  return 0;
}
