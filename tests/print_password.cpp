// Prints the deployment password (what the updaters send) for the test
// harness's stand-in server. A test tool: the updaters themselves never write
// the password anywhere.
#include <cstdio>

#include "unit1_helpers.h"

int main() {
  std::printf("%s\n", ToUtf8(Password().View()).c_str());
  return 0;
}
