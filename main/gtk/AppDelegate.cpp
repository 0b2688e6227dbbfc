#include "AppDelegate.hpp"

#include <gio/gio.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "App.hpp"
#include "Autostart.hpp"
#include "Defaults.hpp"
#include "Dialog.hpp"
#include "GLibPtr.hpp"
#include "ProgressPage.hpp"
#include "SessionClient.hpp"
#include "Shell.hpp"
#include "Stack.hpp"

namespace AppDelegate {

GtkApplication* app = nullptr;

namespace {

bool terminating = false;

// The tray icon (the status item) and its menu, for the life of the process.
AppIndicator* status = nullptr;
GtkMenu* statusMenu = nullptr;
GtkCheckMenuItem* loginItem = nullptr;  // "Oturum açılınca kasayı hazırla", in that menu

// Start at login is on only while the autostart entry exists and is enabled; nothing else keeps
// that state.
bool loginItemOn() {
  return Autostart::enabled(Autostart::path(App::appId()));
}

void onLoginActivated(GtkMenuItem*, gpointer);

// Sets a check mark without it counting as the cashier's choice.
void setCheck(GtkCheckMenuItem* item, bool on) {
  g_signal_handlers_block_by_func(item, reinterpret_cast<gpointer>(onLoginActivated), nullptr);
  gtk_check_menu_item_set_active(item, on);
  g_signal_handlers_unblock_by_func(item, reinterpret_cast<gpointer>(onLoginActivated), nullptr);
}

// Just before the menu opens: the start-at-login item shows the real state.
void menuWillOpen() {
  if (loginItem) setCheck(loginItem, loginItemOn());
}

void onLoginActivated(GtkMenuItem*, gpointer) {
  AppDelegate::toggleLogin();
  menuWillOpen();
}

GtkWidget* menuItem(GtkWidget* menu, const char* title, void (*action)()) {
  GtkWidget* item = gtk_menu_item_new_with_label(title);
  g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer fn) { reinterpret_cast<void (*)()>(fn)(); }),
                   reinterpret_cast<gpointer>(action));
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

void separator(GtkWidget* menu) {
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
}

// A tray host never shows the GTK menu itself: it reads the menu exported on the session bus,
// and asks it (AboutToShow, or the "opened" event) just before opening it.
void watchExportedMenu() {
  DbusmenuServer* rawServer = nullptr;
  g_object_get(status, "dbus-menu-server", &rawServer, nullptr);
  auto server = GLib::own(rawServer);
  if (!server) return;
  DbusmenuMenuitem* rawRoot = nullptr;
  g_object_get(server.get(), DBUSMENU_SERVER_PROP_ROOT_NODE, &rawRoot, nullptr);
  if (auto root = GLib::own(rawRoot)) {
    g_signal_connect(root.get(), DBUSMENU_MENUITEM_SIGNAL_ABOUT_TO_SHOW,
                     G_CALLBACK(+[](DbusmenuMenuitem*, gpointer) -> gboolean {
                       menuWillOpen();
                       return FALSE;
                     }),
                     nullptr);
    g_signal_connect(root.get(), DBUSMENU_MENUITEM_SIGNAL_EVENT "::" DBUSMENU_MENUITEM_EVENT_OPENED,
                     G_CALLBACK(+[](DbusmenuMenuitem*, gchar*, GVariant*, guint, gpointer) -> gboolean {
                       menuWillOpen();
                       return FALSE;
                     }),
                     nullptr);
  }
}

// The bundle's own icons (the program's icon and its symbolic form), for desktops whose icon
// theme has no "borvek-rare" (the bundle run without the package).
std::string iconDir() {
  return App::res() + "/icons";
}

// The application's icon: "borvek-rare" from the icon theme or from the bundle's icons; none
// when there is no such picture (the tray item then has no image).
std::string trayIcon() {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (!theme) return "";
  gtk_icon_theme_append_search_path(theme, iconDir().c_str());
  return gtk_icon_theme_has_icon(theme, "borvek-rare") ? "borvek-rare" : "";
}

// A system power-off, restart or log-out: let the terminate request through and take it,
// so the stack is stopped before the session ends.
void powerOff() {
  Shell::exitAllowed = true;
  requestTerminate();
}

void watchPowerOff() {
  GDBusConnection* sys = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  if (sys) {
    g_dbus_connection_signal_subscribe(
        sys, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForShutdown",
        "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer) {
          gboolean start = FALSE;
          g_variant_get(params, "(b)", &start);
          if (start) powerOff();
        },
        nullptr, nullptr);
  }
  // The session manager's "may the session end?" is only a question: the till keeps serving
  // until the session really ends, since another program may object and the cashier may cancel.
  SessionClient::watch(App::appId(), powerOff);
}

// Alerts of the diagnostics log, shown as modal dialogs on the main thread.
void installUi() {
  App::setUi(App::Ui{
      .alert =
          [](const std::string& text, bool critical) {
            Dialog::Modal d;
            d.type = critical ? GTK_MESSAGE_ERROR : GTK_MESSAGE_WARNING;
            d.text = "Borvek Rare";
            d.detail = text;
            d.title = "Borvek Rare";
            d.inFront = critical;
            Dialog::run(d);
          },
      .allowExit = [] { Shell::exitAllowed = true; },
      .terminate = [] { requestTerminate(); },
  });
}

}  // namespace

void didFinishLaunching() {
  installUi();
  buildMainMenu();
  buildStatusItem();
  if (!Defaults::getBool("girisOgesiSoruldu")) {
    Defaults::setBool("girisOgesiSoruldu", true);
    setLoginItem(true);
  }
  watchPowerOff();
  Progress::watchBoot();
  Shell::start();
}

void reopen() {
  Shell::bringToFront();
}

void requestTerminate() {
  if (terminating) return;
  if (Shell::exitAllowed) {
    terminating = true;
    willTerminate();
    // End here even when a modal dialog runs a loop of its own (an alert still open at power-off):
    // the stack is stopped, nothing else needs the process.
    std::fflush(nullptr);
    ::_exit(0);
    return;
  }
  Shell::askExit();
}

void willTerminate() {
  App::log("uygulama kapanıyor");
  Stack::shutdown();
}

void buildMainMenu() {
  // No menu bar on a till: the menu's shortcuts act on the main window. Ctrl+Q is the terminate
  // request (the exit flow decides); the editing keys go to the focused field of the page.
  struct Entry {
    const char* action;
    const char* accel;
    const char* command;  // WebKit editing command, none for quit
  };
  static const Entry entries[] = {
      {"quit", "<Control>q", nullptr},
      {"undo", "<Control>z", WEBKIT_EDITING_COMMAND_UNDO},
      {"cut", "<Control>x", WEBKIT_EDITING_COMMAND_CUT},
      {"copy", "<Control>c", WEBKIT_EDITING_COMMAND_COPY},
      {"paste", "<Control>v", WEBKIT_EDITING_COMMAND_PASTE},
      {"select-all", "<Control>a", WEBKIT_EDITING_COMMAND_SELECT_ALL},
  };
  for (const Entry& e : entries) {
    auto action = GLib::own(g_simple_action_new(e.action, nullptr));
    g_signal_connect(action.get(), "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
                       auto* entry = static_cast<const Entry*>(data);
                       if (entry->command)
                         Shell::editCommand(entry->command);
                       else
                         requestTerminate();
                     }),
                     const_cast<Entry*>(&e));
    g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(action.get()));
    std::string name = std::string("app.") + e.action;
    const char* accels[] = {e.accel, nullptr};
    gtk_application_set_accels_for_action(app, name.c_str(), accels);
  }
}

void buildStatusItem() {
  GtkWidget* menu = gtk_menu_new();
  menuItem(menu, "Kasayı aç", openRare);
  menuItem(menu, "Şimdi senkronla", syncNow);
  separator(menu);
  GtkWidget* login = gtk_check_menu_item_new_with_label("Oturum açılınca kasayı hazırla");
  g_signal_connect(login, "activate", G_CALLBACK(onLoginActivated), nullptr);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), login);
  loginItem = GTK_CHECK_MENU_ITEM(login);
  separator(menu);
  menuItem(menu, "Tamamen kapat", askQuit);
  gtk_widget_show_all(menu);
  statusMenu = GTK_MENU(g_object_ref_sink(menu));
  // Without a tray host on the session bus the icon falls back to the old tray, which pops up
  // this very menu.
  g_signal_connect(menu, "show", G_CALLBACK(+[](GtkWidget*, gpointer) { menuWillOpen(); }), nullptr);
  menuWillOpen();

  std::string icon = trayIcon();
  status = app_indicator_new(App::appId().c_str(), icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  // Tray hosts look the name up in this folder too; the old tray's icon finds it through the
  // default theme's search path.
  if (!icon.empty()) app_indicator_set_icon_theme_path(status, iconDir().c_str());
  app_indicator_set_title(status, "Borvek Rare");
  app_indicator_set_menu(status, statusMenu);
  app_indicator_set_status(status, APP_INDICATOR_STATUS_ACTIVE);
  watchExportedMenu();
}

void setLoginItem(bool on) {
  std::string program = App::bundle().empty() ? std::string() : App::bundle() + "/bin/borvek-rare";
  auto changed = Autostart::set(Autostart::path(App::appId()), program, on);
  if (changed)
    App::log(std::string("oturum açılınca hazırla: ") + (on ? "açık" : "kapalı"));
  else
    App::log("oturum açılış öğesi değiştirilemedi: " + changed.failure().detail);
}

void openRare() {
  Shell::bringToFront();
}
void syncNow() {
  Stack::syncNow();
}
void toggleLogin() {
  setLoginItem(!loginItemOn());
}
void askQuit() {
  Shell::quit();
}

}  // namespace AppDelegate
