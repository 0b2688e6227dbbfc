#include "CustomerDisplay.hpp"

#include <optional>

#include "RareWindow.hpp"
#include "Windowing.hpp"

namespace {

// Where a window is on the screen now, border included.
ScreenList::Rect frameOf(GtkWindow* w) {
  GdkRectangle r{0, 0, 0, 0};
  if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w))) {
    gdk_window_get_frame_extents(gw, &r);
  } else {
    gtk_window_get_position(w, &r.x, &r.y);
    gtk_window_get_size(w, &r.width, &r.height);
  }
  return Windowing::rect(r);
}

}  // namespace

// WebKit hands the page's window features to the new view right after it is created (and then
// replaces them by a rectangle squeezed onto the opener's screen): they are taken at the first
// chance. The window and the view may go meanwhile.
struct CustomerDisplay::Pending {
  CustomerDisplay* display;
  GtkWindow* window;
  WebKitWebView* view;
};

CustomerDisplay::~CustomerDisplay() {
  if (placing_) g_source_remove(placing_);
  if (window_) g_signal_handlers_disconnect_by_data(window_, this);
}

void CustomerDisplay::onDestroy(GtkWidget* window, gpointer self) {
  // However the window goes (its page, a later display, the window manager), it is no longer
  // the customer display.
  auto* display = static_cast<CustomerDisplay*>(self);
  if (display->window_ == GTK_WINDOW(window)) display->window_ = nullptr;
}

void CustomerDisplay::open(WebKitWebView* v) {
  if (GtkWindow* old = window_) {
    window_ = nullptr;
    gtk_widget_destroy(GTK_WIDGET(old));
  }
  GtkWindow* w = rareWindowNew(Windowing::gdkRect(ScreenList::customerFrame({}, Windowing::screens())));
  gtk_window_set_focus_on_map(w, FALSE);
  Windowing::whiteBackground(GTK_WIDGET(w));
  gtk_container_add(GTK_CONTAINER(w), GTK_WIDGET(v));
  gtk_widget_show(GTK_WIDGET(v));
  // The application's shortcuts (Ctrl+Q, editing) act on every till window.
  if (app_) gtk_window_set_application(w, app_);
  g_signal_connect(w, "destroy", G_CALLBACK(onDestroy), this);
  window_ = w;
  auto* pending = new Pending{this, w, v};
  g_object_add_weak_pointer(G_OBJECT(w), reinterpret_cast<gpointer*>(&pending->window));
  g_object_add_weak_pointer(G_OBJECT(v), reinterpret_cast<gpointer*>(&pending->view));
  if (placing_) g_source_remove(placing_);
  placing_ = g_idle_add_full(G_PRIORITY_HIGH, onPlace, pending, [](gpointer p) {
    auto* pending = static_cast<Pending*>(p);
    if (pending->window)
      g_object_remove_weak_pointer(G_OBJECT(pending->window), reinterpret_cast<gpointer*>(&pending->window));
    if (pending->view)
      g_object_remove_weak_pointer(G_OBJECT(pending->view), reinterpret_cast<gpointer*>(&pending->view));
    delete pending;
  });
}

// The display goes where the page asked.
gboolean CustomerDisplay::onPlace(gpointer p) {
  auto* pending = static_cast<Pending*>(p);
  pending->display->placing_ = 0;
  if (pending->window && pending->view && pending->display->window_ == pending->window) {
    GdkRectangle asked{0, 0, 0, 0};
    webkit_window_properties_get_geometry(webkit_web_view_get_window_properties(pending->view), &asked);
    // Zero is what WebKit reports for a feature the page did not give.
    ScreenList::Features features{double(asked.x), double(asked.y),
                                  asked.width ? std::optional<double>(asked.width) : std::nullopt,
                                  asked.height ? std::optional<double>(asked.height) : std::nullopt};
    // from the screens of this moment, off the screen the cashier works on
    auto all = Windowing::screens();
    ScreenList::Rect frame = ScreenList::customerFrame(features, all);
    if (auto main = pending->display->mainFrame_ ? pending->display->mainFrame_() : std::nullopt)
      frame = ScreenList::awayFrom(frame, *main, all);
    GdkRectangle r = Windowing::gdkRect(frame);
    // The page chose place and size: the window manager is told so, and does not squeeze a
    // display that spans two screens onto one.
    GdkGeometry none{};
    gtk_window_set_geometry_hints(pending->window, nullptr, &none,
                                  GdkWindowHints(GDK_HINT_USER_POS | GDK_HINT_USER_SIZE));
    gtk_window_move(pending->window, r.x, r.y);
    gtk_window_resize(pending->window, r.width, r.height);
    // In front, but neither the keyboard nor the till's activation goes to it.
    gtk_widget_show(GTK_WIDGET(pending->window));
    // a window that does not take the keyboard is put below the active one by some window
    // managers: it is raised above the till's windows
    if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(pending->window))) gdk_window_raise(gw);
    gtk_widget_queue_draw(GTK_WIDGET(pending->window));
  }
  return G_SOURCE_REMOVE;
}

void CustomerDisplay::close(WebKitWebView* v) {
  GtkWindow* w = Windowing::windowOf(v);
  if (!w || w != window_) return;
  window_ = nullptr;
  gtk_widget_destroy(GTK_WIDGET(w));
}

bool CustomerDisplay::holds(WebKitWebView* v) const {
  return Windowing::windowOf(v) == window_;
}

void CustomerDisplay::screensChanged(const std::vector<ScreenList::Screen>& all) {
  if (!window_ || all.empty()) return;
  if (auto to = ScreenList::customerAfterChange(frameOf(window_), all)) {
    GdkRectangle r = Windowing::gdkRect(*to);
    gtk_window_move(window_, r.x, r.y);
    gtk_window_resize(window_, r.width, r.height);
  }
  // painted afresh on the screen it is on now
  gtk_widget_queue_draw(GTK_WIDGET(window_));
}
