#include "SessionClient.hpp"

#include <gio/gio.h>

#include "App.hpp"
#include "GLibPtr.hpp"
#include "SessionEnd.hpp"

namespace SessionClient {

namespace {

constexpr const char* managerName = "org.gnome.SessionManager";
constexpr const char* managerPath = "/org/gnome/SessionManager";
constexpr const char* clientInterface = "org.gnome.SessionManager.ClientPrivate";

struct Registration {
  std::string appId;
  void (*end)() = nullptr;
  std::string path;  // the till's client object at the session manager, once registered
  guint subscription = 0;
};

Registration& reg() {
  static Registration r;
  return r;
}

void answerYes(GDBusConnection* bus) {
  g_dbus_connection_call(bus, managerName, reg().path.c_str(), clientInterface, "EndSessionResponse",
                         g_variant_new("(bs)", TRUE, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr,
                         nullptr);
}

void onMessage(GDBusConnection* bus, const gchar*, const gchar*, const gchar*, const gchar* message, GVariant*,
               gpointer) {
  switch (SessionEnd::step(message)) {
    case SessionEnd::Step::allow:
      App::log("oturum kapanışı soruldu; kasa kapanmaya hazır");
      answerYes(bus);
      break;
    case SessionEnd::Step::resume:
      App::log("oturum kapanışı iptal edildi; kasa çalışmaya devam ediyor");
      break;
    case SessionEnd::Step::end:
      // No answer before the stack is down: the session manager waits for a client that is
      // still ending, and takes its closed connection (the process has ended) as the yes.
      App::log("oturum sona eriyor; kasa kapanıyor");
      reg().end();
      break;
    case SessionEnd::Step::none:
      break;
  }
}

void onRegistered(GObject* source, GAsyncResult* result, gpointer) {
  auto* bus = G_DBUS_CONNECTION(source);
  GLib::Error err;
  GLib::Variant reply(g_dbus_connection_call_finish(bus, result, err.out()));
  if (!reply) {
    App::log(std::string("oturum yöneticisine kaydolunamadı: ") + err.message());
    return;
  }
  const gchar* path = nullptr;
  g_variant_get(reply.get(), "(&o)", &path);
  reg().path = path;
  reg().subscription = g_dbus_connection_signal_subscribe(bus, managerName, clientInterface, nullptr, path, nullptr,
                                                          G_DBUS_SIGNAL_FLAGS_NONE, onMessage, nullptr, nullptr);
}

void onManagerAppeared(GDBusConnection* bus, const gchar*, const gchar*, gpointer) {
  g_dbus_connection_call(bus, managerName, managerPath, managerName, "RegisterClient",
                         g_variant_new("(ss)", reg().appId.c_str(), SessionEnd::startupId().c_str()),
                         G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, onRegistered, nullptr);
}

void onManagerVanished(GDBusConnection* bus, const gchar*, gpointer) {
  if (reg().subscription && bus) g_dbus_connection_signal_unsubscribe(bus, reg().subscription);
  reg().subscription = 0;
  reg().path.clear();
}

}  // namespace

void watch(const std::string& appId, void (*end)()) {
  reg().appId = appId;
  reg().end = end;
  GLib::Error err;
  auto bus = GLib::own(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, err.out()));
  if (!bus) return;  // no session bus, so no session manager either
  g_bus_watch_name_on_connection(bus.get(), managerName, G_BUS_NAME_WATCHER_FLAGS_NONE, onManagerAppeared,
                                 onManagerVanished, nullptr, nullptr);
}

}  // namespace SessionClient
