// The desktop program's entry. It takes no arguments.

#include "QuillonStartup.h"

int main() {
  return quillon::runQuillon();
}
