// The window side of the program, loaded by the entry point once this user's till is known to be
// the only one: the application object and its event loop.
#include <gio/gunixsocketaddress.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <utility>

#include "App.hpp"
#include "AppDelegate.hpp"
#include "GLibPtr.hpp"
#include "Shell.hpp"
#include "Stack.hpp"

namespace {

// What the event loop's own callbacks reach: the delegate and its shell, whether the application
// has launched, and the socket a second start knocks on.
struct Run {
  AppDelegate& delegate;
  Shell& shell;
  bool launched = false;
  GLib::Object<GSocketService> activation;
};

void listenForActivation(Run& run) {
  std::string socketPath = App::socketPath();
  ::unlink(socketPath.c_str());  // we hold the lock, so a socket file here is a leftover
  run.activation = GLib::own(g_socket_service_new());
  GSocketService* service = run.activation.get();
  auto addr = GLib::own(g_unix_socket_address_new(socketPath.c_str()));
  GLib::Error err;
  if (!g_socket_listener_add_address(G_SOCKET_LISTENER(service), addr.get(), G_SOCKET_TYPE_STREAM,
                                     G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, err.out())) {
    App::log(std::string("ikinci açılış dinleyicisi kurulamadı: ") + err.message());
    return;
  }
  g_signal_connect(service, "incoming",
                   G_CALLBACK(+[](GSocketService*, GSocketConnection*, GObject*, gpointer delegate) -> gboolean {
                     static_cast<AppDelegate*>(delegate)->reopen();
                     return FALSE;
                   }),
                   &run.delegate);
  g_socket_service_start(service);
}

gboolean onSignal(gpointer r) {
  // SIGTERM (session log-out), SIGHUP, SIGINT: the stack is stopped on the way out.
  auto* run = static_cast<Run*>(r);
  run->shell.quitInOrder();
  return G_SOURCE_CONTINUE;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int rareUiMain(int, char** argv) {
  // Windows are placed by the shell (mini badge, customer display): that needs X11.
  gdk_set_allowed_backends("x11");
  // The entry point found the display; should it be gone by now, the stack that is coming up goes
  // down again in order instead of being left behind by a GTK that cannot start.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    App::log("HATA: ekran açılamadı (DISPLAY=" + std::string(display ? display : "") + "): yığın durduruluyor");
    std::promise<void> down;
    Stack::afterBoot([&down](bool) {
      Stack::shutdown();
      down.set_value();
    });
    down.get_future().wait();
    std::fflush(nullptr);
    ::_exit(1);
  }
  // One till per data folder is the entry point's lock: the application takes no name on the
  // session bus, where a till of another data folder would become a mere remote of this one. So
  // GTK does not register with the session manager either; the delegate's SessionClient does.
  auto app = GLib::own(gtk_application_new(App::appId().c_str(), G_APPLICATION_NON_UNIQUE));
  // The delegate owns the application object, the shell the windows; both live for the run.
  AppDelegate delegate(std::move(app));
  Shell shell(delegate.app(), [&delegate] { delegate.requestTerminate(); });
  delegate.setShell(shell);
  Run run{delegate, shell, false, nullptr};
  g_signal_connect(delegate.app(), "activate", G_CALLBACK(+[](GApplication* a, gpointer r) {
                     auto* run = static_cast<Run*>(r);
                     if (run->launched) {
                       run->delegate.reopen();
                       return;
                     }
                     run->launched = true;
                     g_application_hold(a);  // the till lives on with its window hidden
                     listenForActivation(*run);
                     run->delegate.didFinishLaunching();
                   }),
                   &run);
  sigset_t stop;  // held back by the entry point until now
  sigemptyset(&stop);
  for (int sig : App::stopSignals) {
    g_unix_signal_add(sig, onSignal, &run);
    sigaddset(&stop, sig);
  }
  pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);

  char* gargv[] = {argv[0], nullptr};
  g_application_run(G_APPLICATION(delegate.app()), 1, gargv);
  // Nothing in the till ends the loop (the application is held); should it end all the same, the
  // till ends in order like at a power-off.
  shell.quitInOrder();
  // The watch, the sync loop, the discovery responder and the update thread are joined by now. Not
  // so the readers of the children's output (the agent outlives the till, and so do the readers of
  // its pipes), the background work pool and a trial's proof: the static destructors must not run
  // under them, so the process ends here.
  std::fflush(nullptr);
  ::_exit(0);
}
