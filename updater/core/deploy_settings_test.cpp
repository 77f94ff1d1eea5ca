// Built with another set of deployment values than the defaults (see
// updater/CMakeLists.txt): what a deployment passes reaches the code.
#include "doctest.h"
#include "unit1_helpers.h"

TEST_CASE("deployment values passed as build settings") {
  CHECK(BuildServerAddress() == u"10.20.30.40,50123");
  CHECK(Password().View() == u"Absozlerim");  // seed -1: the fixed word
}
