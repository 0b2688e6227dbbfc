// The application object's delegate: launch sequence, reopen, terminate check, menus,
// tray icon and start at login. One object, made by the window side's entry point, owns the
// application object, the tray item and its menu for the run.
#pragma once

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <utility>

#include "App.hpp"
#include "GLibPtr.hpp"
#include "SessionClient.hpp"

class Shell;

class AppDelegate {
 public:
  // Takes the application object over.
  explicit AppDelegate(GLib::Object<GtkApplication> app) : app_(std::move(app)) {}
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  GtkApplication* app() const { return app_.get(); }
  // The shell it launches, reopens and asks whether to hide or quit; set before the event loop runs.
  void setShell(Shell& shell) { shell_ = &shell; }

  void didFinishLaunching();
  void reopen();
  // The platform's terminate request: passes only when quitting is allowed, else the shell asks
  // whether to hide.
  void requestTerminate();
  void willTerminate();

  void buildMainMenu();
  void buildStatusItem();
  void setLoginItem(bool on);

  // A tray shows the till's icon now: a StatusNotifier host on the session bus, or an old-style
  // (XEmbed) tray on the screen.
  bool trayShown() const;

  void openRare();
  void syncNow();
  void toggleLogin();
  void askQuit();

 private:
  // Just before the tray menu opens: the start-at-login item shows the real state.
  void menuWillOpen();
  static void onLoginActivated(GtkMenuItem* item, gpointer self);
  // Sets a check mark without it counting as the cashier's choice.
  void setCheck(GtkCheckMenuItem* item, bool on);
  void watchExportedMenu();
  void powerOff();
  void watchPowerOff();
  void installUi();
  // Logs when a StatusNotifier host comes or goes (the icon registers with it by itself); one that
  // goes while the till is hidden in it leaves the till in the window list.
  void watchTrayHost();
  void showInAppList();

  GLib::Object<GtkApplication> app_;
  Shell* shell_ = nullptr;
  bool terminating_ = false;
  // A fatal error ends this run: its end is no quit the cashier asked for.
  bool fatal_ = false;
  // The tray icon (the status item) and its menu, for the life of the process.
  GLib::Object<AppIndicator> status_;
  GLib::Object<GtkMenu> statusMenu_;
  GtkCheckMenuItem* loginItem_ = nullptr;  // "Oturum açılınca kasayı hazırla", in that menu
  GtkMenuItem* backupItem_ = nullptr;      // the backup's state line, in that menu
  guint trayWatch_ = 0;                    // the watch of the StatusNotifier host's name
  int trayHost_ = -1;                      // that host was there at the last look (-1: not looked yet)
  GLib::Object<GDBusConnection> system_;   // the system bus, where power-off is announced
  // The session manager's client: only the real end of the session powers the till off.
  SessionClient session_{App::appId(), [this] { powerOff(); }};
};
