#include "Shell.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include "App.hpp"
#include "AppSerial.hpp"
#include "Barcode.hpp"
#include "Defaults.hpp"
#include "Dialog.hpp"
#include "GLibPtr.hpp"
#include "RareWindow.hpp"
#include "ShellRules.hpp"
#include "ShellText.hpp"
#include "Stack.hpp"
#include "Updater.hpp"
#include "UpdaterUi.hpp"
#include "Windowing.hpp"

Shell::Shell(GtkApplication* app, std::function<void()> requestTerminate)
    : app_(app), requestTerminate_(std::move(requestTerminate)) {}

Handler::Owner Shell::handlerOwner() {
  return Handler::Owner{
      .askHide = [this] { askHide(); },
      .hideNow = [this] { hideNow(); },
      .miniEnter = [this] { miniEnter(); },
      .miniLeave = [this] { miniLeave(); },
      .screenList = [this] { return screenList(); },
      .isMain = [this](WebKitWebView* v) { return v == view_.get(); },
      .pageFinished = [this](WebKitWebView* v) { pageFinished(v); },
      .miniCount = [this](int n) { miniCount(n); },
  };
}

// The first finished page of the application server in the main view: the sales application
// is up; a normal start shows the till now, a start at login only notes it.
void Shell::pageFinished(WebKitWebView* v) {
  progress_.pageLoaded(v);
  if (mini_ && GTK_WIDGET(v) == gtk_bin_get_child(GTK_BIN(mini_))) return miniCount(badgeCount_);
  if (v != view_.get() || loaded_) return;
  const char* uri = webkit_web_view_get_uri(v);
  if (!uri || !Stack::isAppPage(uri)) return;
  loaded_ = true;
  Updater::proved(Stack::appAnswers);  // a new version shows it works here once its sales application does
  if (App::background()) {
    App::log("rare ekranı arkada hazır (gizli)");
    return;
  }
  showMain();
}

void Shell::miniCount(int n) {
  badgeCount_ = n;
  GtkWidget* v = mini_ ? gtk_bin_get_child(GTK_BIN(mini_)) : nullptr;
  if (!v || !WEBKIT_IS_WEB_VIEW(v)) return;
  const std::string js = ShellText::badgeCountJs(n);
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(v), js.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

bool Shell::isHidden() const {
  return !mainWindow_ || !gtk_widget_get_visible(GTK_WIDGET(mainWindow_)) || parked_;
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

// The primary monitor's number (the first one without a primary).
int primaryIndex() {
  GdkDisplay* d = gdk_display_get_default();
  GdkMonitor* p = d ? gdk_display_get_primary_monitor(d) : nullptr;
  for (int i = 0; d && p && i < gdk_display_get_n_monitors(d); ++i)
    if (gdk_display_get_monitor(d, i) == p) return i;
  return 0;
}

GdkMonitor* mainScreen() {
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return nullptr;
  GdkMonitor* m = gdk_display_get_primary_monitor(d);
  if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
  return m;
}

std::string loadingPage(const std::optional<std::string>& logoUri) {
  std::string script = App::readFile(App::res() + "/borvek-loading.js").value_or("");
  return ShellText::loadingPage(std::move(script), logoUri);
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
  Windowing::unzoomable(v);
  handler_.attach(v);
  return v;
}

void Shell::prepareMain() {
  view_ = GLib::own(WEBKIT_WEB_VIEW(g_object_ref_sink(newView(true))));
  GdkRectangle frame = visibleFrame(mainScreen()).value_or(GdkRectangle{0, 0, 1280, 800});
  mainWindow_ = rareWindowNew(frame);
  gtk_window_set_title(mainWindow_, "Borvek Rare");
  Windowing::whiteBackground(GTK_WIDGET(mainWindow_));
  gtk_container_add(GTK_CONTAINER(mainWindow_), GTK_WIDGET(view_.get()));
  gtk_widget_show(GTK_WIDGET(view_.get()));
  // The application's shortcuts (Ctrl+Q, editing) act on this window.
  if (app_) gtk_window_set_application(mainWindow_, app_);
  // Closing the window is a terminate request: hide or quit is decided there; the window is never
  // destroyed.
  g_signal_connect(mainWindow_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     static_cast<Shell*>(self)->requestTerminate_();
                     return TRUE;
                   }),
                   this);
  // Brought back from the window list (the dash, Alt+Tab): it has the keyboard again, no longer parked.
  g_signal_connect(mainWindow_, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     auto* shell = static_cast<Shell*>(self);
                     if (shell->parked_) {
                       shell->parked_ = false;
                       App::log("kasa pencere listesinden geri geldi");
                     }
                     return FALSE;
                   }),
                   this);
  customer_.keepOff([this]() -> std::optional<ScreenList::Rect> {
    if (isHidden()) return std::nullopt;
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(mainWindow_));
    if (!gw) return std::nullopt;
    GdkRectangle r;
    gdk_window_get_frame_extents(gw, &r);
    return Windowing::rect(r);
  });
  if (auto all = Windowing::screens(); !all.empty()) primary_ = all.front().frame;
  watchScreens();
  webkit_web_view_load_html(view_.get(), loadingPage(dataUri("zenarteks-logo.webp", "image/webp")).c_str(), nullptr);
  if (!App::background() || App::kiosk()) {
    showMain();
  } else if (!(trayShown_ && trayShown_())) {
    // a start at login with no tray to wait in: ready in the window list and the application grid
    App::log("arka planda açılış: tepsi yok, kasa pencere listesinde küçültülmüş bekliyor");
    park();
  }
}

void Shell::start() {
  progress_.watchBoot();
  prepareMain();
  // the program has set the boot going already, so the servers come up while the window is made
  Stack::afterBoot([this](bool ok) {
    App::onMain([this, ok] {
      if (!ok) return;  // the boot has told the cashier; the loading page stays
      if (view_) handler_.load(view_.get(), Stack::appUrl + "/public/pos/index.php");
      // Every scan reaches the sales page from the main thread, shown, hidden or in the badge.
      Barcode::start([this](const std::string& code) {
        App::onMain([this, code] {
          if (view_) Handler::emit(view_.get(), "rare-barcode", {{"code", code}});
        });
      });
      if (updatesStarted_) return;
      updatesStarted_ = true;
      updates_ = Updater::start(Updater::Windows{
          .parent = mainWindow_,
          .isHidden = [this] { return isHidden(); },
          .evaluate = [this](const std::string& js,
                             std::function<void(std::optional<bool>)> done) { evaluate(js, std::move(done)); },
          .quitNow = [this] { quitNow(); },
      });
    });
  });
}

void Shell::setRegular(bool regular) {
  if (!mainWindow_) return;
  gtk_window_set_skip_taskbar_hint(mainWindow_, !regular);
  gtk_window_set_skip_pager_hint(mainWindow_, !regular);
}

void Shell::showMain() {
  parked_ = false;
  setRegular(true);
  fit(App::kiosk());
  if (mainWindow_) {
    gtk_widget_show(GTK_WIDGET(mainWindow_));
    Windowing::activate(mainWindow_);
  }
}

void Shell::bringToFront() {
  if (!(!loaded_ && App::background()) && mini_) gtk_widget_hide(GTK_WIDGET(mini_));
  showMain();
}

void Shell::fit(bool toPrimary) {
  GdkMonitor* m = nullptr;
  if (mainWindow_ && !toPrimary) {
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(mainWindow_));
    if (gw) m = gdk_display_get_monitor_at_window(gdk_window_get_display(gw), gw);
  }
  if (!m) m = mainScreen();
  auto v = visibleFrame(m);
  if (!v) return;
  auto r = ShellText::fit(Windowing::rect(*v), Defaults::getString("pencereBoyutu"));
  if (!mainWindow_) return;
  int w = std::max(1, int(std::lround(r.width))), h = std::max(1, int(std::lround(r.height)));
  gtk_window_resize(mainWindow_, w, h);
  gtk_window_move(mainWindow_, int(std::lround(r.x)), int(std::lround(r.y)));
  // the till's own session: the sales window covers the whole primary screen
  if (App::kiosk()) gtk_window_fullscreen_on_monitor(mainWindow_, gdk_screen_get_default(), primaryIndex());
  gtk_widget_queue_draw(GTK_WIDGET(mainWindow_));
}

void Shell::askHide() {
  if (!isHidden() && loaded_) {
    // The sales page decides; without its guard the script lets the till hide at once.
    if (view_)
      webkit_web_view_evaluate_javascript(view_.get(), ShellText::hideGuardJs.c_str(), -1, nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
    return;
  }
  askQuit();
}

void Shell::hideNow() {
  if (App::kiosk()) {
    // nothing to hide into in the till's own session: a close the page allowed is a quit, asked first
    App::log("kasa oturumu: kapatma gizlemez, tam kapatma soruluyor");
    askQuit();
    return;
  }
  if (trayShown_ && trayShown_()) {
    App::log("çıkış → menü çubuğuna indi (yerel hizmetler çalışıyor)");
    if (mini_) gtk_widget_hide(GTK_WIDGET(mini_));
    if (mainWindow_) gtk_widget_hide(GTK_WIDGET(mainWindow_));
    setRegular(false);
  } else {
    App::log("çıkış → tepsi yok, pencere listesine küçültüldü (yerel hizmetler çalışıyor)");
    if (mini_) gtk_widget_hide(GTK_WIDGET(mini_));
    park();
    // the first time, the cashier is told where the till went
    if (!Defaults::getBool("pencereListesiNotu"))
      Windowing::notify(ShellRules::windowListNoteTitle, ShellRules::windowListNoteText,
                        [](bool shown, std::string why) {
                          if (!shown) return App::log("kasiyere not gösterilemedi: " + why);
                          // a mark that cannot be saved only means the note comes once more
                          if (auto saved = Defaults::setBool("pencereListesiNotu", true); !saved)
                            App::log(saved.failure().logged());
                        });
  }
  if (view_) handler_.load(view_.get(), Stack::appUrl + "/public/pos/login.php?logout=1");
}

void Shell::park() {
  if (!mainWindow_) return;
  parked_ = true;
  setRegular(true);
  fit();
  // minimized before it is shown: a hidden window maps straight into the window list
  gtk_window_iconify(mainWindow_);
  gtk_widget_show(GTK_WIDGET(mainWindow_));
}

void Shell::trayGone() {
  if (!mainWindow_ || parked_ || gtk_widget_get_visible(GTK_WIDGET(mainWindow_))) return;
  if (mini_ && gtk_widget_get_visible(GTK_WIDGET(mini_))) return;  // the badge is the way back
  if (trayShown_ && trayShown_()) return;
  App::log("tepsi gitti: gizli kasa pencere listesine küçültüldü");
  park();
}

void Shell::askQuit() {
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
  quitAllowed_ = true;
  requestTerminate_();
}

void Shell::evaluate(const std::string& js, std::function<void(std::optional<bool>)> done) {
  if (!view_) return done(std::nullopt);
  auto* box = new std::function<void(std::optional<bool>)>(std::move(done));
  webkit_web_view_evaluate_javascript(
      view_.get(), js.c_str(), -1, nullptr, nullptr, nullptr,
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
  for (GtkWindow* c : {mainWindow_, customer_.window(), mini_})
    if (c && gtk_window_is_active(c)) w = c;
  GtkWidget* focus = w ? gtk_window_get_focus(w) : nullptr;
  WebKitWebView* target = focus && WEBKIT_IS_WEB_VIEW(focus) ? WEBKIT_WEB_VIEW(focus) : view_.get();
  if (target) webkit_web_view_execute_editing_command(target, command);
}
