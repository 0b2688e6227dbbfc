// The copy of the application files into the data folder (Stack::prepareApp) as a program of its
// own, for tests that need to see it die: rare_prepare BUNDLE copies BUNDLE's application files,
// and with RARE_KILL_AT=N it is killed with SIGKILL right before step N of App::replaceFolder
// (11 and 12: before the move of each kept entry).
#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "App.hpp"
#include "AppInternal.hpp"
#include "StackInternal.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  App::useBundle(argv[1]);
  if (const char* at = std::getenv("RARE_KILL_AT")) {
    int n = std::atoi(at);
    App::state().replaceFault = [n](int step) {
      if (step == n) ::raise(SIGKILL);
      return false;
    };
  }
  if (auto prepared = Stack::prepareApp(); !prepared) {
    std::fprintf(stderr, "%s\n", prepared.failure().message.c_str());
    return 1;
  }
  return 0;
}
