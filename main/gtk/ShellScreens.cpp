// Mini mode and the screens: the display's screen list, the badge's and the customer display's
// places when the screens change.
#include <string>
#include <vector>

#include "App.hpp"
#include "RareWindow.hpp"
#include "ScreenList.hpp"
#include "Shell.hpp"
#include "ShellRules.hpp"
#include "Stack.hpp"

namespace {

std::string label(GdkMonitor* m) {
  std::string out;
  for (const char* part : {gdk_monitor_get_manufacturer(m), gdk_monitor_get_model(m)}) {
    if (!part || !*part) continue;
    if (!out.empty()) out += " ";
    out += part;
  }
  return out;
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
  return Shell::rect(r);
}

}  // namespace

ScreenList::Rect Shell::rect(const GdkRectangle& r) {
  return {double(r.x), double(r.y), double(r.width), double(r.height)};
}

GdkRectangle Shell::gdkRect(const ScreenList::Rect& r) {
  return GdkRectangle{int(r.x), int(r.y), int(r.width), int(r.height)};
}

std::vector<ScreenList::Screen> Shell::screens() {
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

GtkWindow* Shell::windowOf(WebKitWebView* v) {
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(v));
  return top && gtk_widget_is_toplevel(top) && GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
}

void Shell::miniEnter() {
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
    if (app_) gtk_window_set_application(w, app_);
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
  if (mainWindow) gtk_widget_hide(GTK_WIDGET(mainWindow));
  App::log("mini gösterildi, ana ekran gizlendi");
}

void Shell::miniExit() {
  App::log("mini → ana ekran");
  bringToFront();
}

nlohmann::json Shell::screenList() {
  return ScreenList::records(screens());
}

void Shell::screensChanged() {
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
