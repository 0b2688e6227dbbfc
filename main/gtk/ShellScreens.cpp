// Mini mode and the screens: the display's screen list, the badge's and the customer display's
// places when the screens change.
#include "App.hpp"
#include "RareWindow.hpp"
#include "ScreenList.hpp"
#include "Shell.hpp"
#include "ShellRules.hpp"
#include "Windowing.hpp"

void Shell::miniEnter() {
  if (App::kiosk()) {
    App::log("kasa oturumu: mini kapalı, satış ekranı açık kalıyor");
    return;
  }
  if (!mini_) {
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
    mini_ = w;
  }
  auto all = Windowing::screens();
  if (!all.empty()) {
    GdkRectangle r = Windowing::gdkRect(ScreenList::miniFrame(all.front().visible));
    gtk_window_move(mini_, r.x, r.y);
  }
  gtk_widget_show(GTK_WIDGET(mini_));
  Windowing::activate(mini_);
  // Enter, Escape and Space go to the badge's page.
  if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(mini_))) gtk_widget_grab_focus(child);
  if (mainWindow_) gtk_widget_hide(GTK_WIDGET(mainWindow_));
  App::log("mini gösterildi, ana ekran gizlendi");
}

void Shell::miniLeave() {
  App::log("mini → ana ekran");
  bringToFront();
}

nlohmann::json Shell::screenList() {
  return ScreenList::records(Windowing::screens());
}

void Shell::screensChanged() {
  auto all = Windowing::screens();
  // the shop made another screen the primary: the till's window goes with it, like the badge
  bool primaryMoved = !all.empty() && primary_ && *primary_ != all.front().frame;
  if (!all.empty()) primary_ = all.front().frame;
  if (primaryMoved) App::log("birincil ekran değişti: kasa penceresi yeni birincil ekrana taşınıyor");
  fit(primaryMoved);
  if (all.empty()) return;
  if (mini_) {
    GdkRectangle r = Windowing::gdkRect(ScreenList::miniFrame(all.front().visible));
    gtk_window_move(mini_, r.x, r.y);
  }
  customer_.screensChanged(all);
}
