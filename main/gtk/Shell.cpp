#include "Shell.hpp"

#include <gdk/gdkx.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "App.hpp"
#include "AppSerial.hpp"
#include "Defaults.hpp"
#include "Dialog.hpp"
#include "GLibPtr.hpp"
#include "RareWindow.hpp"
#include "ShellText.hpp"
#include "Stack.hpp"
#include "UpdaterUi.hpp"

Shell::Shell(GtkApplication* app, std::function<void()> requestTerminate)
    : app_(app), requestTerminate_(std::move(requestTerminate)) {}

bool Shell::isHidden() const {
  return !mainWindow || !gtk_widget_get_visible(GTK_WIDGET(mainWindow));
}

std::string Shell::versionJs() {
  return ShellText::versionJs(App::version(), App::serial());
}

std::optional<std::string> Shell::dataUri(const std::string& name, const std::string& mime) {
  auto bytes = App::readFile(App::res() + "/" + name);
  if (!bytes) return std::nullopt;
  return ShellText::dataUri(*bytes, mime);
}

namespace {

void addScript(WebKitUserContentManager* ucm, const std::string& js, WebKitUserContentInjectedFrames frames) {
  WebKitUserScript* s =
      webkit_user_script_new(js.c_str(), frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, s);
  webkit_user_script_unref(s);
}

std::optional<GdkRectangle> visibleFrame(GdkMonitor* m) {
  if (!m) return std::nullopt;
  GdkRectangle r;
  gdk_monitor_get_workarea(m, &r);
  return r;
}

GdkMonitor* mainScreen() {
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return nullptr;
  GdkMonitor* m = gdk_display_get_primary_monitor(d);
  if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
  return m;
}

std::string loadingPage() {
  std::string script = App::readFile(App::res() + "/borvek-loading.js").value_or("");
  return ShellText::loadingPage(std::move(script), Shell::dataUri("zenarteks-logo.webp", "image/webp"));
}

}  // namespace

// Web views with the bridge share one web context whose web processes carry the "rare" channel;
// the others get a context of their own whose extension is told to stay silent.
WebKitWebContext* Shell::context(bool bridge) {
  GLib::Object<WebKitWebContext>& ctx = bridge ? withBridge_ : withoutBridge_;
  if (ctx) return ctx.get();
  ctx = GLib::own(bridge ? WEBKIT_WEB_CONTEXT(g_object_ref(webkit_web_context_get_default()))
                         : webkit_web_context_new_ephemeral());
  g_signal_connect(ctx.get(), "initialize-web-extensions", G_CALLBACK(+[](WebKitWebContext* c, gpointer data) {
                     // this run's own copy: a package installed meanwhile never reaches the old program
                     webkit_web_context_set_web_extensions_directory(c, Updater::extensionsDir().c_str());
                     webkit_web_context_set_web_extensions_initialization_user_data(
                         c, g_variant_new_boolean(GPOINTER_TO_INT(data)));
                   }),
                   GINT_TO_POINTER(bridge ? 1 : 0));
  return ctx.get();
}

gboolean Shell::onScreensSettled(gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  shell->pendingLayout_ = 0;
  GdkDisplay* d = gdk_display_get_default();
  App::log("ekran düzeni değişti (" + std::to_string(d ? gdk_display_get_n_monitors(d) : 0) + " ekran)");
  shell->screensChanged();
  // The window manager sets the new work area a moment after the screens change: once more then.
  shell->pendingLayout_ = g_timeout_add(1500, onWorkAreaSettled, shell);
  return G_SOURCE_REMOVE;
}

gboolean Shell::onWorkAreaSettled(gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  shell->pendingLayout_ = 0;
  shell->screensChanged();
  return G_SOURCE_REMOVE;
}

// One change of the screens brings several signals: the windows are placed once they have settled.
void Shell::onScreensChanged() {
  if (pendingLayout_) g_source_remove(pendingLayout_);
  pendingLayout_ = g_timeout_add(250, onScreensSettled, this);
}

void Shell::watchScreens() {
  GdkScreen* s = gdk_screen_get_default();
  if (!s) return;
  auto screenChanged = G_CALLBACK(+[](GdkScreen*, gpointer self) { static_cast<Shell*>(self)->onScreensChanged(); });
  g_signal_connect(s, "monitors-changed", screenChanged, this);
  g_signal_connect(s, "size-changed", screenChanged, this);
  GdkDisplay* d = gdk_display_get_default();
  auto changed =
      G_CALLBACK(+[](GdkDisplay*, GdkMonitor*, gpointer self) { static_cast<Shell*>(self)->onScreensChanged(); });
  g_signal_connect(d, "monitor-added", changed, this);
  g_signal_connect(d, "monitor-removed", changed, this);
}

void Shell::whiteBackground(GtkWidget* w) {
  if (!white_) {
    white_ = GLib::own(gtk_css_provider_new());
    gtk_css_provider_load_from_data(white_.get(), "window{background-color:#fff;}", -1, nullptr);
  }
  gtk_style_context_add_provider(gtk_widget_get_style_context(w), GTK_STYLE_PROVIDER(white_.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

WebKitWebView* Shell::newView(bool bridge) {
  auto contents = GLib::own(webkit_user_content_manager_new());
  WebKitUserContentManager* ucm = contents.get();
  addScript(ucm, ShellText::hardeningJs, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES);
  WebKitUserStyleSheet* css =
      webkit_user_style_sheet_new(ShellText::hardeningCss.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                  WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
  webkit_user_content_manager_add_style_sheet(ucm, css);
  webkit_user_style_sheet_unref(css);
  if (bridge) {
    addScript(ucm, versionJs(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME);
    addScript(ucm, ShellText::bridgeJs, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME);
  }
  auto settings = GLib::own(webkit_settings_new());
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), TRUE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings.get(), FALSE);
  auto* v = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context(bridge), "user-content-manager",
                                         ucm, "settings", settings.get(), nullptr));
  GdkRGBA white{1, 1, 1, 1};
  webkit_web_view_set_background_color(v, &white);
  unzoomable(v);
  handler.attach(v);
  return v;
}

void Shell::unzoomable(WebKitWebView* v) {
  // WebKit's pinch gesture (touch screen and touchpad) is the view's own: its handlers are
  // silenced, so two fingers scroll or do nothing.
  if (gpointer pinch = g_object_get_data(G_OBJECT(v), "wk-view-zoom-gesture"))
    g_signal_handlers_block_matched(pinch, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, v);
  g_signal_connect(v, "notify::zoom-level", G_CALLBACK(+[](WebKitWebView* w, GParamSpec*, gpointer) {
                     if (webkit_web_view_get_zoom_level(w) != 1.0) webkit_web_view_set_zoom_level(w, 1.0);
                   }),
                   nullptr);
  g_signal_connect(v, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                  gpointer) -> gboolean { return TRUE; }),
                   nullptr);
}

void Shell::prepareMain() {
  view = GLib::own(WEBKIT_WEB_VIEW(g_object_ref_sink(newView(true))));
  GdkRectangle frame = visibleFrame(mainScreen()).value_or(GdkRectangle{0, 0, 1280, 800});
  mainWindow = rareWindowNew(frame);
  gtk_window_set_title(mainWindow, "Borvek Rare");
  whiteBackground(GTK_WIDGET(mainWindow));
  gtk_container_add(GTK_CONTAINER(mainWindow), GTK_WIDGET(view.get()));
  gtk_widget_show(GTK_WIDGET(view.get()));
  // The application's shortcuts (Ctrl+Q, editing) act on this window.
  if (app_) gtk_window_set_application(mainWindow, app_);
  // Closing the window is a terminate request: the exit flow decides; the window is never destroyed.
  g_signal_connect(mainWindow, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     static_cast<Shell*>(self)->requestTerminate_();
                     return TRUE;
                   }),
                   this);
  watchScreens();
  webkit_web_view_load_html(view.get(), loadingPage().c_str(), nullptr);
  if (!App::background()) showMain();
}

void Shell::start() {
  prepareMain();
  // the program has set the boot going already, so the servers come up while the window is made
  Stack::afterBoot([this](bool ok) {
    App::onMain([this, ok] {
      if (!ok) return;  // the boot has told the cashier; the loading page stays
      if (view) load(view.get(), Stack::appUrl + "/public/pos/index.php");
      if (updatesStarted_) return;
      updatesStarted_ = true;
      updates_ = Updater::start(*this);
    });
  });
}

void Shell::setRegular(bool regular) {
  if (!mainWindow) return;
  gtk_window_set_skip_taskbar_hint(mainWindow, !regular);
  gtk_window_set_skip_pager_hint(mainWindow, !regular);
}

void Shell::activate(GtkWindow* w) {
  if (!w) return;
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  guint32 when = GDK_CURRENT_TIME;
  if (gw && GDK_IS_X11_WINDOW(gw)) when = gdk_x11_get_server_time(gw);
  gtk_window_present_with_time(w, when);
}

void Shell::showMain() {
  setRegular(true);
  fit();
  if (mainWindow) {
    gtk_widget_show(GTK_WIDGET(mainWindow));
    activate(mainWindow);
  }
}

void Shell::bringToFront() {
  if (!(!loaded && App::background()) && mini) gtk_widget_hide(GTK_WIDGET(mini));
  showMain();
}

void Shell::fit() {
  GdkMonitor* m = nullptr;
  if (mainWindow) {
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(mainWindow));
    if (gw) m = gdk_display_get_monitor_at_window(gdk_window_get_display(gw), gw);
  }
  if (!m) m = mainScreen();
  auto v = visibleFrame(m);
  if (!v) return;
  auto r = ShellText::fit(rect(*v), Defaults::getString("pencereBoyutu"));
  if (!mainWindow) return;
  int w = std::max(1, int(std::lround(r.width))), h = std::max(1, int(std::lround(r.height)));
  gtk_window_resize(mainWindow, w, h);
  gtk_window_move(mainWindow, int(std::lround(r.x)), int(std::lround(r.y)));
  gtk_widget_queue_draw(GTK_WIDGET(mainWindow));
}

void Shell::askExit() {
  if (mainWindow && gtk_widget_get_visible(GTK_WIDGET(mainWindow)) && loaded) {
    // The sales page decides; without its guard the script lets the till hide at once.
    if (view)
      webkit_web_view_evaluate_javascript(view.get(), ShellText::exitGuardJs.c_str(), -1, nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
    return;
  }
  quit();
}

void Shell::exitNow() {
  App::log("çıkış → menü çubuğuna indi (yerel hizmetler çalışıyor)");
  if (mini) gtk_widget_hide(GTK_WIDGET(mini));
  if (mainWindow) gtk_widget_hide(GTK_WIDGET(mainWindow));
  if (view) load(view.get(), Stack::appUrl + "/public/pos/login.php?logout=1");
  setRegular(false);
}

void Shell::quit() {
  enum { no = 1, close = 2 };
  Dialog::Modal d;
  d.type = GTK_MESSAGE_QUESTION;
  d.text = "Borvek Rare tamamen kapatılsın mı?";
  d.detail = "Kapatılırsa garson ve reyon cihazları kasaya bağlanamaz, senkron durur.";
  d.buttons = {{"Hayır", no}, {"Kapat", close}};
  d.defaultResponse = no;
  d.focusDefault = true;
  int answer = Dialog::run(d);
  if (answer != close) return;
  App::log("tamamen kapatılıyor");
  quitInOrder();
}

void Shell::quitNow() {
  App::log("tamamen kapatılıyor");
  quitInOrder();
}

void Shell::quitInOrder() {
  exitAllowed_ = true;
  requestTerminate_();
}

void Shell::evaluate(const std::string& js, std::function<void(std::optional<bool>)> done) {
  if (!view) return done(std::nullopt);
  auto* box = new std::function<void(std::optional<bool>)>(std::move(done));
  webkit_web_view_evaluate_javascript(
      view.get(), js.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(std::optional<bool>)>> fn(
            static_cast<std::function<void(std::optional<bool>)>*>(data));
        GLib::Error error;
        auto value = GLib::own(webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), result, error.out()));
        if (error) App::log(std::string("sayfa betiği çalışmadı: ") + error.message());
        std::optional<bool> answer;
        if (value && jsc_value_is_boolean(value.get())) answer = jsc_value_to_boolean(value.get());
        (*fn)(answer);
      },
      box);
}

void Shell::editCommand(const char* command) {
  GtkWindow* w = nullptr;
  for (GtkWindow* c : {mainWindow, customer, mini})
    if (c && gtk_window_is_active(c)) w = c;
  GtkWidget* focus = w ? gtk_window_get_focus(w) : nullptr;
  WebKitWebView* target = focus && WEBKIT_IS_WEB_VIEW(focus) ? WEBKIT_WEB_VIEW(focus) : view.get();
  if (target) webkit_web_view_execute_editing_command(target, command);
}

void Shell::load(WebKitWebView* v, const std::string& url) {
  handler.timeLoad(v, url);
  webkit_web_view_load_uri(v, url.c_str());
}
