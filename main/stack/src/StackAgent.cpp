// The agent's keeper: the agent outlives the till (a quit, a restart, an update), but not the
// desktop session it was started in. The keeper starts the agent as its child and ends it when the
// session ends: the session bus closes, logind says the session is closing, or the machine powers
// off. Then the ports of the stack are free for the next account's till.
#include <gio/gio.h>
#include <glib-unix.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "GLibPtr.hpp"
#include "StackInternal.hpp"

namespace Stack {
namespace {

struct Keeper {
  GMainLoop* loop = nullptr;
  GPid agent = 0;
  int status = 0;
  bool ending = false;
  GLib::Object<GDBusConnection> session, system;
  std::string loginSession;  // logind's object of the session the keeper runs in, "" without one
};

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Ends the agent (SIGTERM, SIGKILL after 5 seconds); the keeper ends with it.
void end(Keeper& k, const std::string& why) {
  if (k.ending) return;
  k.ending = true;
  say("oturum bitti (" + why + "); Borvek Agent durduruluyor");
  ::kill(k.agent, SIGTERM);
  g_timeout_add_seconds(
      5,
      [](gpointer p) -> gboolean {
        ::kill(static_cast<Keeper*>(p)->agent, SIGKILL);
        return G_SOURCE_REMOVE;
      },
      &k);
}

// logind's session object of this process, "" when it runs in none (no logind, a private session).
std::string loginSessionOf(GDBusConnection* system) {
  GLib::Variant reply(g_dbus_connection_call_sync(
      system, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "GetSessionByPID",
      g_variant_new("(u)", static_cast<guint32>(::getpid())), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, nullptr));
  if (!reply) return "";
  const gchar* path = nullptr;
  g_variant_get(reply.get(), "(&o)", &path);
  return path ? path : "";
}

std::string loginSessionState(Keeper& k) {
  GLib::Variant reply(g_dbus_connection_call_sync(
      k.system.get(), "org.freedesktop.login1", k.loginSession.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.freedesktop.login1.Session", "State"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
      5000, nullptr, nullptr));
  if (!reply) return "";  // the session is gone from logind: "" like closing
  GLib::Variant value(g_variant_get_child_value(reply.get(), 0));
  GLib::Variant inner(g_variant_get_variant(value.get()));
  return g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_STRING) ? g_variant_get_string(inner.get(), nullptr) : "";
}

void watchSession(Keeper& k) {
  k.session = GLib::own(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (k.session) {
    g_dbus_connection_set_exit_on_close(k.session.get(), FALSE);
    g_signal_connect(k.session.get(), "closed", G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer p) {
                       end(*static_cast<Keeper*>(p), "oturum veri yolu kapandı");
                     }),
                     &k);
  }
  k.system = GLib::own(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr));
  if (!k.system) return;
  g_dbus_connection_set_exit_on_close(k.system.get(), FALSE);
  g_dbus_connection_signal_subscribe(
      k.system.get(), "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForShutdown",
      "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer p) {
        gboolean start = FALSE;
        g_variant_get(params, "(b)", &start);
        if (start) end(*static_cast<Keeper*>(p), "bilgisayar kapanıyor");
      },
      &k, nullptr);
  // At a log-out the session's leftover processes keep it "closing" rather than gone, and its
  // state changes without a signal: it is looked at every few seconds.
  k.loginSession = loginSessionOf(k.system.get());
  if (k.loginSession.empty()) return;
  g_timeout_add_seconds(
      5,
      [](gpointer p) -> gboolean {
        auto& k = *static_cast<Keeper*>(p);
        const std::string state = loginSessionState(k);
        if (state == "closing" || state.empty()) end(k, "oturum kapandı");
        return k.ending ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
      },
      &k);
}

}  // namespace

int agentMain(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "kullanım: %s %s NODE BETİK\n", argv[0], agentFlag.c_str());
    return 2;
  }
  // a name of its own: `pgrep -x borvek-rare` (and a SIGTERM sent to what it finds) means the till,
  // never the keeper that holds the agent for the session
  ::prctl(PR_SET_NAME, "borvek-ajan", 0, 0, 0);
  // the till that read our output may be gone: a write to its pipe must not end the keeper
  ::signal(SIGPIPE, SIG_IGN);
  Keeper k;
  gchar* args[] = {argv[2], argv[3], nullptr};
  GLib::Error err;
  if (!g_spawn_async(nullptr, args, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &k.agent, err.out())) {
    std::fprintf(stderr, "agent başlatılamadı: %s\n", err.message());
    return 1;
  }
  k.loop = g_main_loop_new(nullptr, FALSE);
  g_child_watch_add(
      k.agent,
      [](GPid pid, gint status, gpointer p) {
        auto& k = *static_cast<Keeper*>(p);
        k.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        g_spawn_close_pid(pid);
        g_main_loop_quit(k.loop);
      },
      &k);
  // the keeper's own stop reaches the agent, which then ends it
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add(
        sig,
        [](gpointer p) -> gboolean {
          ::kill(static_cast<Keeper*>(p)->agent, SIGTERM);
          return G_SOURCE_CONTINUE;
        },
        &k);
  watchSession(k);
  g_main_loop_run(k.loop);
  g_main_loop_unref(k.loop);
  return k.status;
}

}  // namespace Stack
