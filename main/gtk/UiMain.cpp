// The window side of the program, loaded by the entry point once this user's till is known to be
// the only one: the application object and its event loop.
#include <gio/gunixsocketaddress.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "App.hpp"
#include "AppDelegate.hpp"
#include "GLibPtr.hpp"
#include "Shell.hpp"

namespace {

void listenForActivation() {
  std::string socketPath = App::socketPath();
  ::unlink(socketPath.c_str());  // we hold the lock, so a socket file here is a leftover
  GSocketService* service = g_socket_service_new();
  auto addr = GLib::own(g_unix_socket_address_new(socketPath.c_str()));
  GLib::Error err;
  if (!g_socket_listener_add_address(G_SOCKET_LISTENER(service), addr.get(), G_SOCKET_TYPE_STREAM,
                                     G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, err.out())) {
    App::log(std::string("ikinci açılış dinleyicisi kurulamadı: ") + err.message());
    return;
  }
  g_signal_connect(service, "incoming",
                   G_CALLBACK(+[](GSocketService*, GSocketConnection*, GObject*, gpointer) -> gboolean {
                     AppDelegate::reopen();
                     return FALSE;
                   }),
                   nullptr);
  g_socket_service_start(service);
}

gboolean onSignal(gpointer) {
  // SIGTERM (session log-out), SIGHUP, SIGINT: the stack is stopped on the way out.
  Shell::exitAllowed = true;
  AppDelegate::requestTerminate();
  return G_SOURCE_CONTINUE;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int rareUiMain(int, char** argv) {
  // Windows are placed by the shell (mini badge, customer display): that needs X11.
  gdk_set_allowed_backends("x11");
  // One till per data folder is the entry point's lock: the application takes no name on the
  // session bus, where a till of another data folder would become a mere remote of this one. So
  // GTK does not register with the session manager either; SessionClient does.
  AppDelegate::app = gtk_application_new(App::appId().c_str(), G_APPLICATION_NON_UNIQUE);
  g_signal_connect(AppDelegate::app, "activate", G_CALLBACK(+[](GApplication* a, gpointer) {
                     static bool launched = false;
                     if (launched) {
                       AppDelegate::reopen();
                       return;
                     }
                     launched = true;
                     g_application_hold(a);  // the till lives on with its window hidden
                     listenForActivation();
                     AppDelegate::didFinishLaunching();
                   }),
                   nullptr);
  sigset_t stop;  // held back by the entry point until now
  sigemptyset(&stop);
  for (int sig : App::stopSignals) {
    g_unix_signal_add(sig, onSignal, nullptr);
    sigaddset(&stop, sig);
  }
  pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);

  char* gargv[] = {argv[0], nullptr};
  g_application_run(G_APPLICATION(AppDelegate::app), 1, gargv);
  // Nothing in the till ends the loop (the application is held); should it end all the same, the
  // till ends in order like at a power-off.
  Shell::exitAllowed = true;
  AppDelegate::requestTerminate();
  // Worker threads may still be running: leave without running static destructors under them.
  std::fflush(nullptr);
  ::_exit(0);
}
