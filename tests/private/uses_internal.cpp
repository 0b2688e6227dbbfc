// Compiled by the includes.private test with the window side's include path: a unit's internal
// header is not there, so this file must not compile.
#include "StackInternal.hpp"

int rareProbeInternal() {
  return Stack::appPort;
}
