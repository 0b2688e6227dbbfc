/*
 * Answers questions about monitors, windows and the system tray by asking GDK, GTK or X11 afresh
 * on each call, so a result holds only until the display changes. Monitor geometry passes through
 * the rectangle conversion on its way into the screen list, and callers turn computed places back
 * into GDK rectangles before moving a window. Other functions act on a window or web view handed
 * to them and attach what they need to it. The desktop notification is the one asynchronous step:
 * its result arrives later through a callback.
 */
#include "Windowing.hpp"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <memory>
#include <optional>
#include <string>

#include "App.hpp"
#include "GLibPtr.hpp"

namespace Windowing {
namespace {

// A null or empty part is skipped along with its space, so a monitor that reports only the model
// "X1" gives "X1"; with neither part the label is empty.
std::string label(GdkMonitor* m) {
  std::string out;
  for (const char* part : {gdk_monitor_get_manufacturer(m), gdk_monitor_get_model(m)}) {
    if (!part || !*part) continue;
    if (!out.empty()) out += " ";
    out += part;
  }
  return out;
}

}  // namespace

ScreenList::Rect rect(const GdkRectangle& r) {
  return {double(r.x), double(r.y), double(r.width), double(r.height)};
}

// The casts drop the fraction toward zero: 10.9 becomes 10 and -10.9 becomes -10.
GdkRectangle gdkRect(const ScreenList::Rect& r) {
  return GdkRectangle{int(r.x), int(r.y), int(r.width), int(r.height)};
}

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
    // Taken before the push, the size is the index this screen is about to get. The loop's i would
    // not do, as null monitors are skipped: if monitor 0 is null and monitor 1 is primary, the
    // index is 0. Without a primary monitor it stays unset.
    if (m == primary) primaryAt = all.size();
    all.push_back({rect(frame), rect(visible), double(gdk_monitor_get_scale_factor(m)), label(m)});
  }
  return ScreenList::primaryFirst(std::move(all), primaryAt);
}

GtkWindow* windowOf(WebKitWebView* v) {
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(v));
  // For a view without a parent GTK returns the topmost widget it finds, possibly the view itself,
  // hence the checks before the cast.
  return top && gtk_widget_is_toplevel(top) && GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
}

void activate(GtkWindow* w) {
  if (!w) return;
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  guint32 when = GDK_CURRENT_TIME;
  // A fresh server time keeps the window manager from refusing the focus as a stale request; a
  // window not yet realized has no GDK window and falls back to the current-time constant.
  if (gw && GDK_IS_X11_WINDOW(gw)) when = gdk_x11_get_server_time(gw);
  gtk_window_present_with_time(w, when);
}

// Each window gets a provider of its own; its style context keeps it for the window's life.
void whiteBackground(GtkWidget* w) {
  auto white = GLib::own(gtk_css_provider_new());
  gtk_css_provider_load_from_data(white.get(), "window{background-color:#fff;}", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(w), GTK_STYLE_PROVIDER(white.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

void unzoomable(WebKitWebView* v) {
  // WebKit's pinch gesture (touch screen and touchpad) is the view's own: its handlers are
  // silenced, so two fingers scroll or do nothing.
  if (gpointer pinch = g_object_get_data(G_OBJECT(v), "wk-view-zoom-gesture"))
    g_signal_handlers_block_matched(pinch, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, v);
  g_signal_connect(v, "notify::zoom-level", G_CALLBACK(+[](WebKitWebView* w, GParamSpec*, gpointer) {
                     // Setting the level fires this same signal again; the comparison ends that
                     // second pass.
                     if (webkit_web_view_get_zoom_level(w) != 1.0) webkit_web_view_set_zoom_level(w, 1.0);
                   }),
                   nullptr);
  g_signal_connect(v, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                  gpointer) -> gboolean { return TRUE; }),
                   nullptr);
}

bool xembedTray() {
  GdkDisplay* d = gdk_display_get_default();
  GdkScreen* s = gdk_screen_get_default();
  if (!d || !s || !GDK_IS_X11_DISPLAY(d)) return false;
  Display* x = gdk_x11_display_get_xdisplay(d);
  // Each X screen has its own tray selection, so screen 0 gives "_NET_SYSTEM_TRAY_S0".
  std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(s));
  Atom selection = XInternAtom(x, name.c_str(), False);
  return selection != None && XGetSelectionOwner(x, selection) != None;
}

// Without a session bus, done runs before this returns; otherwise it runs from the main loop once
// the reply, an error or the ten-second timeout comes.
void notify(const std::string& title, const std::string& text, std::function<void(bool, std::string)> done) {
  auto bus = GLib::own(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!bus) return done(false, "oturum veriyolu yok");
  GVariantBuilder hints;
  // The g_variant_new below consumes this builder, so a return added in between would have to
  // clear it.
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(App::appId().c_str()));
  g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));
  const char* noActions[] = {nullptr};
  // the bundle's own picture: the desktop's icon theme has none for a bundle the package did not install
  GLib::Chars uri(g_filename_to_uri((App::res() + "/icons/borvek-rare.png").c_str(), nullptr, nullptr));
  const std::string icon = uri ? uri.get() : "borvek-rare";
  // The C callback carries only a pointer, so done moves to the heap, and the callback's
  // unique_ptr frees it.
  auto* box = new std::function<void(bool, std::string)>(std::move(done));
  g_dbus_connection_call(
      bus.get(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
      "Notify",
      g_variant_new("(susss^asa{sv}i)", "Borvek Rare", 0u, icon.c_str(), title.c_str(), text.c_str(), noActions, &hints,
                    -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::function<void(bool, std::string)>> fn(
            static_cast<std::function<void(bool, std::string)>*>(data));
        GLib::Error error;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, error.out());
        // After this only the pointer's nullness is used, never the reply's content.
        if (reply) g_variant_unref(reply);
        (*fn)(reply != nullptr, error ? error.message() : "");
      },
      box);
}

}  // namespace Windowing
