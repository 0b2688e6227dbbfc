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
#include "SessionClient.hpp"
#include "Shell.hpp"
#include "Stack.hpp"
#include "Updater.hpp"

namespace {

// Start at login is on only while the autostart entry exists and is enabled; nothing else keeps
// that state.
bool loginItemOn() {
  return Autostart::enabled(Autostart::path(App::appId()));
}

// A tray menu item's action: a member of the delegate that is the item's user data.
template <void (AppDelegate::*action)()>
void onItem(GtkMenuItem*, gpointer self) {
  (static_cast<AppDelegate*>(self)->*action)();
}

GtkWidget* menuItem(GtkWidget* menu, const char* title, GCallback onActivate, AppDelegate* self) {
  GtkWidget* item = gtk_menu_item_new_with_label(title);
  g_signal_connect(item, "activate", onActivate, self);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

void separator(GtkWidget* menu) {
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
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

}  // namespace

void AppDelegate::setCheck(GtkCheckMenuItem* item, bool on) {
  g_signal_handlers_block_by_func(item, reinterpret_cast<gpointer>(onLoginActivated), this);
  gtk_check_menu_item_set_active(item, on);
  g_signal_handlers_unblock_by_func(item, reinterpret_cast<gpointer>(onLoginActivated), this);
}

void AppDelegate::menuWillOpen() {
  if (loginItem_) setCheck(loginItem_, loginItemOn());
}

void AppDelegate::onLoginActivated(GtkMenuItem*, gpointer self) {
  static_cast<AppDelegate*>(self)->toggleLogin();
  static_cast<AppDelegate*>(self)->menuWillOpen();
}

// A tray host never shows the GTK menu itself: it reads the menu exported on the session bus,
// and asks it (AboutToShow, or the "opened" event) just before opening it.
void AppDelegate::watchExportedMenu() {
  DbusmenuServer* rawServer = nullptr;
  g_object_get(status_.get(), "dbus-menu-server", &rawServer, nullptr);
  auto server = GLib::own(rawServer);
  if (!server) return;
  DbusmenuMenuitem* rawRoot = nullptr;
  g_object_get(server.get(), DBUSMENU_SERVER_PROP_ROOT_NODE, &rawRoot, nullptr);
  if (auto root = GLib::own(rawRoot)) {
    g_signal_connect(root.get(), DBUSMENU_MENUITEM_SIGNAL_ABOUT_TO_SHOW,
                     G_CALLBACK(+[](DbusmenuMenuitem*, gpointer self) -> gboolean {
                       static_cast<AppDelegate*>(self)->menuWillOpen();
                       return FALSE;
                     }),
                     this);
    g_signal_connect(root.get(), DBUSMENU_MENUITEM_SIGNAL_EVENT "::" DBUSMENU_MENUITEM_EVENT_OPENED,
                     G_CALLBACK(+[](DbusmenuMenuitem*, gchar*, GVariant*, guint, gpointer self) -> gboolean {
                       static_cast<AppDelegate*>(self)->menuWillOpen();
                       return FALSE;
                     }),
                     this);
  }
}

// A system power-off, restart or log-out: let the terminate request through and take it,
// so the stack is stopped before the session ends.
void AppDelegate::powerOff() {
  Stack::sessionEnds();
  shell_->quitInOrder();
}

void AppDelegate::watchPowerOff() {
  system_ = GLib::own(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr));
  if (system_) {
    g_dbus_connection_signal_subscribe(
        system_.get(), "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForShutdown",
        "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer self) {
          gboolean start = FALSE;
          g_variant_get(params, "(b)", &start);
          if (start) static_cast<AppDelegate*>(self)->powerOff();
        },
        this, nullptr);
  }
  // The session manager's "may the session end?" is only a question: the till keeps serving
  // until the session really ends, since another program may object and the cashier may cancel.
  session_.watch();
}

// Alerts of the diagnostics log, shown as modal dialogs on the main thread.
void AppDelegate::installUi() {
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
      .allowQuit =
          [this] {
            fatal_ = true;  // only a fatal error allows the quit through the alerts
            shell_->allowQuit();
          },
      .terminate = [this] { requestTerminate(); },
  });
}

void AppDelegate::didFinishLaunching() {
  installUi();
  buildMainMenu();
  buildStatusItem();
  if (!Defaults::getBool("girisOgesiSoruldu")) {
    // a mark that cannot be saved only means the next start registers the login item again
    if (auto saved = Defaults::setBool("girisOgesiSoruldu", true); !saved) App::log(saved.failure().logged());
    setLoginItem(true);
  }
  watchPowerOff();
  shell_->start();
}

void AppDelegate::reopen() {
  shell_->bringToFront();
}

void AppDelegate::requestTerminate() {
  if (terminating_) return;
  if (shell_->quitAllowed()) {
    terminating_ = true;
    willTerminate();
    // End here even when a modal dialog runs a loop of its own (an alert still open at power-off):
    // the stack is stopped, nothing else needs the process. The readers of the agent's output
    // outlive the stop (the agent runs on), so no static destructor may run under them either.
    std::fflush(nullptr);
    ::_exit(0);
    return;
  }
  shell_->askHide();
}

void AppDelegate::willTerminate() {
  App::log("uygulama kapanıyor");
  // asked to end (the cashier, a log-out, a power-off): a new version on trial is not a failed one
  if (!fatal_) Updater::quitting();
  Updater::stop();  // its thread may ask the main thread for a dialog: it is stopped before the wait for the stack
  Stack::shutdown();
}

void AppDelegate::buildMainMenu() {
  // No menu bar on a till: the menu's shortcuts act on the main window. Ctrl+Q is the terminate
  // request (the shell decides whether the till hides or quits); the editing keys go to the focused field of the page.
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
    // the action carries its editing command; the delegate is the handler's user data
    g_object_set_data(G_OBJECT(action.get()), "rare-command", const_cast<char*>(e.command));
    g_signal_connect(action.get(), "activate", G_CALLBACK(+[](GSimpleAction* a, GVariant*, gpointer self) {
                       auto* delegate = static_cast<AppDelegate*>(self);
                       if (auto* command = static_cast<const char*>(g_object_get_data(G_OBJECT(a), "rare-command")))
                         delegate->shell_->editCommand(command);
                       else
                         delegate->requestTerminate();
                     }),
                     this);
    g_action_map_add_action(G_ACTION_MAP(app_.get()), G_ACTION(action.get()));
    std::string name = std::string("app.") + e.action;
    const char* accels[] = {e.accel, nullptr};
    gtk_application_set_accels_for_action(app_.get(), name.c_str(), accels);
  }
}

void AppDelegate::buildStatusItem() {
  GtkWidget* menu = gtk_menu_new();
  menuItem(menu, "Kasayı aç", G_CALLBACK(onItem<&AppDelegate::openRare>), this);
  menuItem(menu, "Şimdi senkronla", G_CALLBACK(onItem<&AppDelegate::syncNow>), this);
  separator(menu);
  GtkWidget* login = gtk_check_menu_item_new_with_label("Oturum açılınca kasayı hazırla");
  g_signal_connect(login, "activate", G_CALLBACK(onLoginActivated), this);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), login);
  loginItem_ = GTK_CHECK_MENU_ITEM(login);
  separator(menu);
  menuItem(menu, "Tamamen kapat", G_CALLBACK(onItem<&AppDelegate::askQuit>), this);
  gtk_widget_show_all(menu);
  statusMenu_ = GLib::own(GTK_MENU(g_object_ref_sink(menu)));
  // Without a tray host on the session bus the icon falls back to the old tray, which pops up
  // this very menu.
  g_signal_connect(menu, "show",
                   G_CALLBACK(+[](GtkWidget*, gpointer self) { static_cast<AppDelegate*>(self)->menuWillOpen(); }),
                   this);
  menuWillOpen();

  std::string icon = trayIcon();
  status_ = GLib::own(app_indicator_new(App::appId().c_str(), icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
  // Tray hosts look the name up in this folder too; the old tray's icon finds it through the
  // default theme's search path.
  if (!icon.empty()) app_indicator_set_icon_theme_path(status_.get(), iconDir().c_str());
  app_indicator_set_title(status_.get(), "Borvek Rare");
  app_indicator_set_menu(status_.get(), statusMenu_.get());
  app_indicator_set_status(status_.get(), APP_INDICATOR_STATUS_ACTIVE);
  watchExportedMenu();
}

void AppDelegate::setLoginItem(bool on) {
  std::string program = App::bundle().empty() ? std::string() : App::programIn(App::bundle());
  auto changed = Autostart::set(Autostart::path(App::appId()), program, on);
  if (changed)
    App::log(std::string("oturum açılınca hazırla: ") + (on ? "açık" : "kapalı"));
  else
    App::log("oturum açılış öğesi değiştirilemedi: " + changed.failure().detail);
}

void AppDelegate::openRare() {
  shell_->bringToFront();
}
void AppDelegate::syncNow() {
  Stack::syncNow();
}
void AppDelegate::toggleLogin() {
  setLoginItem(!loginItemOn());
}
void AppDelegate::askQuit() {
  shell_->askQuit();
}
