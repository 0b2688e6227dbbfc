// Compiled by the includes.private test with the window side's include path: a unit's public
// header is there.
#include "Stack.hpp"

int rareProbePublic() {
  return Stack::appPort;
}
