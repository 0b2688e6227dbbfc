// The till as a client of the desktop's session manager (org.gnome.SessionManager on the session
// bus): the log-out question, its cancellation and the real end of the session.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <string>

#include "GLibPtr.hpp"

class SessionClient {
 public:
  // `end` stops the stack in order and ends the process; it runs only at the real end of the session.
  SessionClient(std::string appId, std::function<void()> end) : appId_(std::move(appId)), end_(std::move(end)) {}
  SessionClient(const SessionClient&) = delete;
  SessionClient& operator=(const SessionClient&) = delete;

  // Registers with the session manager whenever one is on the session bus (again after it
  // restarts). The question whether the session may end is answered yes and the till keeps
  // serving, since another program may object and the log-out be cancelled.
  void watch();

 private:
  static void onMessage(GDBusConnection* bus, const gchar*, const gchar*, const gchar*, const gchar* message, GVariant*,
                        gpointer self);
  static void onRegistered(GObject* source, GAsyncResult* result, gpointer self);
  static void onManagerAppeared(GDBusConnection* bus, const gchar*, const gchar*, gpointer self);
  static void onManagerVanished(GDBusConnection* bus, const gchar*, gpointer self);
  void answerYes(GDBusConnection* bus);

  std::string appId_;
  std::function<void()> end_;
  GLib::Object<GDBusConnection> bus_;
  std::string path_;  // the till's client object at the session manager, once registered
  guint subscription_ = 0;
};
