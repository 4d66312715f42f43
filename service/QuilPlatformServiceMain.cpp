// QuilPlatformService: the platform service program (see PlatformService.h).
#include <string>
#include <vector>

#include "PlatformService.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  return quil::runPlatformService(arguments);
}
