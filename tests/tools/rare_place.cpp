// The till's bundle swap (Updater::placeMain) as a program of its own, for tests that need to see
// it die: with RARE_KILL_AT=N it is killed with SIGKILL right before step N of App::replaceFolder,
// and with RARE_KILL_ALL also the script that started it, as a power cut would.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "AppInternal.hpp"
#include "UpdaterInternal.hpp"

int main(int argc, char** argv) {
  if (const char* at = std::getenv("RARE_KILL_AT")) {
    int n = std::atoi(at);
    bool all = std::getenv("RARE_KILL_ALL") != nullptr;
    App::state().replaceFault = [n, all](int step) {
      if (step == n) {
        if (all) ::kill(::getppid(), SIGKILL);
        ::raise(SIGKILL);
      }
      return false;
    };
  }
  return Updater::placeMain(argc, argv);
}
