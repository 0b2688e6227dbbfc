// Mini mode, the screen list, and what the web views report about their pages: the navigation
// policy, load failures, the content process, pop-up windows (the customer display) and the
// page's alert and confirm dialogs.
#include <string>
#include <vector>

#include "App.hpp"
#include "AppDelegate.hpp"
#include "GLibPtr.hpp"
#include "RareWindow.hpp"
#include "ScreenList.hpp"
#include "Shell.hpp"
#include "ShellRules.hpp"
#include "ShellText.hpp"
#include "Stack.hpp"

namespace {

ScreenList::Rect rect(const GdkRectangle& r) {
  return {double(r.x), double(r.y), double(r.width), double(r.height)};
}

GdkRectangle gdkRect(const ScreenList::Rect& r) {
  return GdkRectangle{int(r.x), int(r.y), int(r.width), int(r.height)};
}

std::string label(GdkMonitor* m) {
  std::string out;
  for (const char* part : {gdk_monitor_get_manufacturer(m), gdk_monitor_get_model(m)}) {
    if (!part || !*part) continue;
    if (!out.empty()) out += " ";
    out += part;
  }
  return out;
}

// The screens of the display, the primary one first.
std::vector<ScreenList::Screen> screens() {
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return {};
  GdkMonitor* primary = gdk_display_get_primary_monitor(d);
  std::optional<size_t> primaryAt;
  std::vector<ScreenList::Screen> all;
  int n = gdk_display_get_n_monitors(d);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(d, i);
    if (!m) continue;
    GdkRectangle frame, visible;
    gdk_monitor_get_geometry(m, &frame);
    gdk_monitor_get_workarea(m, &visible);
    if (m == primary) primaryAt = all.size();
    all.push_back({rect(frame), rect(visible), double(gdk_monitor_get_scale_factor(m)), label(m)});
  }
  return ScreenList::primaryFirst(std::move(all), primaryAt);
}

// The toplevel window that shows a web view, none while it is not in one.
GtkWindow* windowOf(WebKitWebView* v) {
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(v));
  return top && gtk_widget_is_toplevel(top) && GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
}

std::string requestUri(WebKitURIRequest* r) {
  const char* u = r ? webkit_uri_request_get_uri(r) : nullptr;
  return u ? u : "";
}

// The page's alert (one default button) or confirm ("Tamam" / "Vazgeç"); true for "Tamam".
bool pageDialog(WebKitWebView* v, const char* message, bool confirm) {
  GtkWidget* d = gtk_message_dialog_new(windowOf(v), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                        confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                        confirm ? GTK_BUTTONS_NONE : GTK_BUTTONS_OK, "%s", "Borvek Rare");
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s", message ? message : "");
  if (confirm) {
    gtk_dialog_add_button(GTK_DIALOG(d), "Tamam", GTK_RESPONSE_OK);
    gtk_dialog_add_button(GTK_DIALOG(d), "Vazgeç", GTK_RESPONSE_CANCEL);
  }
  gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
  gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
  gtk_widget_show_all(d);
  Shell::activate(GTK_WINDOW(d));
  // the dialog goes with its window if the page closes that window meanwhile
  GLib::Object<GtkWidget> kept(GTK_WIDGET(g_object_ref(d)));
  int answer = gtk_dialog_run(GTK_DIALOG(d));
  gtk_widget_destroy(d);
  return answer == GTK_RESPONSE_OK;
}

// WebKit hands the page's window features to the new view right after it is created (and then
// replaces them by a rectangle squeezed onto the opener's screen): take them at the first
// chance and put the customer display where the page asked.
struct Pending {
  GtkWindow* window;
  WebKitWebView* view;
};

gboolean placeCustomer(gpointer p) {
  auto* pend = static_cast<Pending*>(p);
  if (pend->window && pend->view && Shell::customer == pend->window) {
    GdkRectangle g{0, 0, 0, 0};
    webkit_window_properties_get_geometry(webkit_web_view_get_window_properties(pend->view), &g);
    // Zero is what WebKit reports for a feature the page did not give.
    ScreenList::Features f{double(g.x), double(g.y), g.width ? std::optional<double>(g.width) : std::nullopt,
                           g.height ? std::optional<double>(g.height) : std::nullopt};
    GdkRectangle r = gdkRect(ScreenList::customerFrame(f, screens()));
    // The page chose place and size: the window manager is told so, and does not squeeze a
    // display that spans two screens onto one.
    GdkGeometry none{};
    gtk_window_set_geometry_hints(pend->window, nullptr, &none, GdkWindowHints(GDK_HINT_USER_POS | GDK_HINT_USER_SIZE));
    gtk_window_move(pend->window, r.x, r.y);
    gtk_window_resize(pend->window, r.width, r.height);
    // In front, but neither the keyboard nor the till's activation goes to it.
    gtk_widget_show(GTK_WIDGET(pend->window));
    gtk_widget_queue_draw(GTK_WIDGET(pend->window));
  }
  return G_SOURCE_REMOVE;
}

void freePending(gpointer p) {
  auto* pend = static_cast<Pending*>(p);
  if (pend->window) g_object_remove_weak_pointer(G_OBJECT(pend->window), reinterpret_cast<gpointer*>(&pend->window));
  if (pend->view) g_object_remove_weak_pointer(G_OBJECT(pend->view), reinterpret_cast<gpointer*>(&pend->view));
  delete pend;
}

// Where a window is on the screen now, border included.
ScreenList::Rect frameOf(GtkWindow* w) {
  GdkRectangle r{0, 0, 0, 0};
  if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w))) {
    gdk_window_get_frame_extents(gw, &r);
  } else {
    gtk_window_get_position(w, &r.x, &r.y);
    gtk_window_get_size(w, &r.width, &r.height);
  }
  return rect(r);
}

GtkWindow* customerWindow(WebKitWebView* v) {
  GtkWindow* w = rareWindowNew(gdkRect(ScreenList::customerFrame({}, screens())));
  gtk_window_set_focus_on_map(w, FALSE);
  Shell::whiteBackground(GTK_WIDGET(w));
  gtk_container_add(GTK_CONTAINER(w), GTK_WIDGET(v));
  gtk_widget_show(GTK_WIDGET(v));
  // The application's shortcuts (Ctrl+Q, editing) act on every till window.
  if (AppDelegate::app) gtk_window_set_application(w, AppDelegate::app);
  // However the window goes (its page, a later display, the window manager), it is no longer
  // the customer display.
  g_signal_connect(w, "destroy", G_CALLBACK(+[](GtkWidget* self, gpointer) {
                     if (Shell::customer == GTK_WINDOW(self)) Shell::customer = nullptr;
                   }),
                   nullptr);
  return w;
}

}  // namespace

namespace Shell {

void miniEnter() {
  if (!mini) {
    WebKitWebView* v = newView(false);
    webkit_web_view_load_html(v, ShellRules::miniPage(dataUri("bor-vek-mini.webp", "image/webp")).c_str(), nullptr);
    GtkWindow* w = rareWindowNew({0, 0, int(ScreenList::miniWidth), int(ScreenList::miniHeight)});
    GdkGeometry size{};
    size.min_width = size.max_width = int(ScreenList::miniWidth);
    size.min_height = size.max_height = int(ScreenList::miniHeight);
    gtk_window_set_geometry_hints(w, nullptr, &size, GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    // Above the other windows, on every workspace, not in the task bar.
    gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_UTILITY);
    gtk_window_set_keep_above(w, TRUE);
    gtk_window_stick(w);
    gtk_window_set_skip_taskbar_hint(w, TRUE);
    gtk_window_set_skip_pager_hint(w, TRUE);
    gtk_container_add(GTK_CONTAINER(w), GTK_WIDGET(v));
    gtk_widget_show(GTK_WIDGET(v));
    if (AppDelegate::app) gtk_window_set_application(w, AppDelegate::app);
    // The badge is only ever hidden, never closed.
    g_signal_connect(w, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean { return TRUE; }),
                     nullptr);
    mini = w;
  }
  auto all = screens();
  if (!all.empty()) {
    GdkRectangle r = gdkRect(ScreenList::miniFrame(all.front().visible));
    gtk_window_move(mini, r.x, r.y);
  }
  gtk_widget_show(GTK_WIDGET(mini));
  activate(mini);
  // Enter, Escape and Space go to the badge's page.
  if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(mini))) gtk_widget_grab_focus(child);
  if (main) gtk_widget_hide(GTK_WIDGET(main));
  App::log("mini gösterildi, ana ekran gizlendi");
}

void miniExit() {
  App::log("mini → ana ekran");
  bringToFront();
}

nlohmann::json screenList() {
  return ScreenList::records(screens());
}

void screensChanged() {
  auto all = screens();
  fit();
  if (all.empty()) return;
  if (mini) {
    GdkRectangle r = gdkRect(ScreenList::miniFrame(all.front().visible));
    gtk_window_move(mini, r.x, r.y);
  }
  if (customer) {
    if (auto to = ScreenList::customerAfterChange(frameOf(customer), all)) {
      GdkRectangle r = gdkRect(*to);
      gtk_window_move(customer, r.x, r.y);
      gtk_window_resize(customer, r.width, r.height);
    }
    // painted afresh on the screen it is on now
    gtk_widget_queue_draw(GTK_WIDGET(customer));
  }
}

}  // namespace Shell

gboolean Handler::decidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                               gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;  // what to do with an answer: WebKit's default
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  std::string target = requestUri(action ? webkit_navigation_action_get_request(action) : nullptr);
  switch (ShellRules::navigation(view == Shell::view, windowOf(view) == Shell::customer, target)) {
    case ShellRules::Nav::allow:
      webkit_policy_decision_use(decision);
      break;
    case ShellRules::Nav::miniExit:
      webkit_policy_decision_ignore(decision);
      Shell::miniExit();
      break;
    case ShellRules::Nav::cancel:
      webkit_policy_decision_ignore(decision);
      break;
  }
  return TRUE;
}

void Handler::showError(WebKitWebView* view, const GError* error, const char* uri) {
  if (!error) return;
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
    return;
  // The address that failed; WebKit may not report it as the view's address yet.
  const char* current = uri && *uri ? uri : webkit_web_view_get_uri(view);
  std::string t = current ? current : "";
  App::log("sayfa açılamadı: " + std::to_string(error->code) + " " + error->message + " (" + t +
           ") → kasa hata ekranı");
  std::string target = Stack::isAppPage(t) ? t : Stack::appUrl + "/public/pos/index.php";
  webkit_web_view_load_html(view, ShellText::errorPage(target).c_str(), nullptr);
}

void Handler::processTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
  App::log("WebKit içerik süreci çöktü, sayfa yeniden yükleniyor");
  webkit_web_view_reload(view);
}

GtkWidget* Handler::create(WebKitWebView* view, WebKitNavigationAction* action, gpointer) {
  std::string url = requestUri(action ? webkit_navigation_action_get_request(action) : nullptr);
  if (url.empty()) return nullptr;
  if (!ShellRules::isCustomerPage(url)) {
    // No second window: the page that asked goes there itself.
    Shell::load(view, url);
    return nullptr;
  }
  // The customer display: a view related to the opener, so it has the same scripts and bridge.
  auto* v = WEBKIT_WEB_VIEW(webkit_web_view_new_with_related_view(view));
  GdkRGBA white{1, 1, 1, 1};
  webkit_web_view_set_background_color(v, &white);
  Shell::unzoomable(v);
  Shell::handler().attach(v);
  if (GtkWindow* old = Shell::customer) {
    Shell::customer = nullptr;
    gtk_widget_destroy(GTK_WIDGET(old));
  }
  GtkWindow* w = customerWindow(v);
  Shell::customer = w;
  auto* pend = new Pending{w, v};
  g_object_add_weak_pointer(G_OBJECT(w), reinterpret_cast<gpointer*>(&pend->window));
  g_object_add_weak_pointer(G_OBJECT(v), reinterpret_cast<gpointer*>(&pend->view));
  g_idle_add_full(G_PRIORITY_HIGH, placeCustomer, pend, freePending);
  return GTK_WIDGET(v);
}

void Handler::close(WebKitWebView* view, gpointer) {
  GtkWindow* w = windowOf(view);
  if (!w || w != Shell::customer) return;
  Shell::customer = nullptr;
  gtk_widget_destroy(GTK_WIDGET(w));
}

gboolean Handler::scriptDialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer) {
  const char* message = webkit_script_dialog_get_message(dialog);
  switch (webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_ALERT:
      pageDialog(view, message, false);
      return TRUE;
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(dialog, pageDialog(view, message, true));
      return TRUE;
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
      // No question when a page is left: it goes.
      webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
      return TRUE;
    default:
      // No text-input dialog either: the page's prompt gets no answer.
      return TRUE;
  }
}
