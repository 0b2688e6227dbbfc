#include "SessionClient.hpp"

#include "App.hpp"
#include "SessionEnd.hpp"

namespace {

constexpr const char* managerName = "org.gnome.SessionManager";
constexpr const char* managerPath = "/org/gnome/SessionManager";
constexpr const char* clientInterface = "org.gnome.SessionManager.ClientPrivate";

}  // namespace

void SessionClient::answerYes(GDBusConnection* bus) {
  g_dbus_connection_call(bus, managerName, path_.c_str(), clientInterface, "EndSessionResponse",
                         g_variant_new("(bs)", TRUE, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr,
                         nullptr);
}

void SessionClient::onMessage(GDBusConnection* bus, const gchar*, const gchar*, const gchar*, const gchar* message,
                              GVariant*, gpointer self) {
  auto* client = static_cast<SessionClient*>(self);
  switch (SessionEnd::step(message)) {
    case SessionEnd::Step::allow:
      App::log("oturum kapanışı soruldu; kasa kapanmaya hazır");
      client->answerYes(bus);
      break;
    case SessionEnd::Step::resume:
      App::log("oturum kapanışı iptal edildi; kasa çalışmaya devam ediyor");
      break;
    case SessionEnd::Step::end:
      // No answer before the stack is down: the session manager waits for a client that is
      // still ending, and takes its closed connection (the process has ended) as the yes.
      App::log("oturum sona eriyor; kasa kapanıyor");
      client->end_();
      break;
    case SessionEnd::Step::none:
      break;
  }
}

void SessionClient::onRegistered(GObject* source, GAsyncResult* result, gpointer self) {
  auto* client = static_cast<SessionClient*>(self);
  auto* bus = G_DBUS_CONNECTION(source);
  GLib::Error err;
  GLib::Variant reply(g_dbus_connection_call_finish(bus, result, err.out()));
  if (!reply) {
    App::log(std::string("oturum yöneticisine kaydolunamadı: ") + err.message());
    return;
  }
  const gchar* path = nullptr;
  g_variant_get(reply.get(), "(&o)", &path);
  client->path_ = path;
  client->subscription_ = g_dbus_connection_signal_subscribe(bus, managerName, clientInterface, nullptr, path, nullptr,
                                                             G_DBUS_SIGNAL_FLAGS_NONE, onMessage, client, nullptr);
}

void SessionClient::onManagerAppeared(GDBusConnection* bus, const gchar*, const gchar*, gpointer self) {
  auto* client = static_cast<SessionClient*>(self);
  g_dbus_connection_call(bus, managerName, managerPath, managerName, "RegisterClient",
                         g_variant_new("(ss)", client->appId_.c_str(), SessionEnd::startupId().c_str()),
                         G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, onRegistered, client);
}

void SessionClient::onManagerVanished(GDBusConnection* bus, const gchar*, gpointer self) {
  auto* client = static_cast<SessionClient*>(self);
  if (client->subscription_ && bus) g_dbus_connection_signal_unsubscribe(bus, client->subscription_);
  client->subscription_ = 0;
  client->path_.clear();
}

void SessionClient::watch() {
  GLib::Error err;
  bus_ = GLib::own(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, err.out()));
  if (!bus_) {  // no session bus, so no session manager either
    App::log(std::string("oturum veri yolu yok; oturum yöneticisine kaydolunmadı: ") + err.message());
    return;
  }
  g_bus_watch_name_on_connection(bus_.get(), managerName, G_BUS_NAME_WATCHER_FLAGS_NONE, onManagerAppeared,
                                 onManagerVanished, this, nullptr);
}
