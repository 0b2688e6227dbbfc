// Entry point: one till per user account. The stack's boot is set going at once; the window side
// (GTK and WebKit, whose libraries alone take about a tenth of a second to load and initialise)
// is loaded from the bundle's lib/librare-ui.so while the servers come up.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>

#include "App.hpp"
#include "Backup.hpp"
#include "SessionEnd.hpp"
#include "Stack.hpp"
#include "Updater.hpp"
// last: Xlib's macros (None, Status, Bool) stay out of the project's headers
#include <X11/Xlib.h>

namespace {

// Asks the running copy to come to the front; it listens on a socket in the data folder,
// which only this user can reach.
void activateOther() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string p = App::socketPath();
  if (p.size() < sizeof a.sun_path) {
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", p.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      const char msg[] = "one\n";
      (void)!::send(fd, msg, sizeof msg - 1, MSG_NOSIGNAL);
    }
  }
  ::close(fd);
}

// The window side needs the X display (XWayland on a Wayland desktop): one that cannot be opened
// (no DISPLAY, no server, a stale X authority) stops the start before any server of the stack is
// up, instead of a till that dies half-way with its servers left holding the ports.
bool displayOpens() {
  Display* x = XOpenDisplay(nullptr);
  if (!x) return false;
  XCloseDisplay(x);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // the installer script's call, once the till has quit: put the new bundle in place
  if (argc > 1 && argv[1] == Updater::placeFlag) return Updater::placeMain(argc, argv);
  // and then, from the replaced bundle's program, watch the new version's first run
  if (argc > 1 && argv[1] == Updater::trialFlag) return Updater::trialMain(argc, argv);
  // the agent's keeper, started by the boot: the agent ends with the desktop session
  if (argc > 1 && argv[1] == Stack::agentFlag) return Stack::agentMain(argc, argv);
  // out of the environment while no other thread runs, before the children's environment is taken
  SessionEnd::startupId();
  App::setArgs(argc, argv);
  // the owner's commands of the backup: restore on a new PC, the recovery key again
  if (argc > 1 && argv[1] == Backup::restoreFlag) return Backup::restoreMain(argc, argv);
  if (argc > 1 && argv[1] == Backup::keyFlag) return Backup::keyMain();

  // held for the life of the process (the descriptor is never closed)
  std::string lockPath = App::support() + "/" + App::lockName;
  int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd < 0 || ::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    if (!App::background()) activateOther();
    return 0;
  }

  App::log("Borvek Rare " + App::version() + " başlıyor" + (App::background() ? " (arka planda, oturum açılışı)" : "") +
           ". paket=" + App::bundle());
  // A new version whose trial a power cut or a kill ended goes back to the previous one, and a bundle
  // swap that was cut off is finished, before anything runs.
  Updater::resumeTrial(argv);
  Updater::settle(App::bundle(), App::tmpDir());
  if (!displayOpens()) {
    const char* display = std::getenv("DISPLAY");
    const char* auth = std::getenv("XAUTHORITY");
    std::string text = "HATA: ekran açılamadı (DISPLAY=" + std::string(display ? display : "") +
                       (auth ? std::string(", XAUTHORITY=") + auth : std::string()) +
                       "): yığın başlatılmadı, kasa kapanıyor";
    App::log(text);
    std::fprintf(stderr, "%s\n", text.c_str());
    return 1;
  }
  // Log-out and ^C are taken by the window side once it is up; until then they wait, so the boot's
  // children are never left behind by a till that died half-way.
  sigset_t stop;
  sigemptyset(&stop);
  for (int sig : App::stopSignals) sigaddset(&stop, sig);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  // The window side's libraries hold the loader lock while they load, and a thread started then
  // waits for it: the boot gets a head start to set its servers going first.
  Stack::bootAhead(std::chrono::milliseconds(250));

  const std::string ui = App::bundle() + "/lib/librare-ui.so";
  void* lib = ::dlopen(ui.c_str(), RTLD_NOW | RTLD_LOCAL);
  auto run = lib ? reinterpret_cast<int (*)(int, char**)>(::dlsym(lib, "rareUiMain")) : nullptr;
  if (!run) {
    const char* why = ::dlerror();
    std::string text = "HATA: pencere kitaplığı yüklenemedi: " + std::string(why ? why : ui);
    App::log(text);
    std::fprintf(stderr, "%s\n", text.c_str());
    // nothing will show the till: the stack that is coming up goes down again
    std::promise<void> booted;
    Stack::afterBoot([&booted](bool) { booted.set_value(); });
    booted.get_future().wait();
    Stack::shutdown();  // here, not on the boot's own worker: its stop would end the shutdown's own runs
    // the readers of the agent's output still run (the agent outlives the till): no static
    // destructors under them
    std::fflush(nullptr);
    ::_exit(1);
  }
  return run(argc, argv);
}
