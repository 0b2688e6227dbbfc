// A GTK module for the end-to-end tests (GTK_MODULES=/path/librare_zoom.so): on SIGUSR2 it tries
// to magnify every web view of the program from the inside, the two ways a till could be zoomed
// without the cashier meaning to: a two-finger pinch on the touchpad (synthesized GDK events
// through the view's own gesture handling) and a change of the view's zoom level. It writes one
// line per view to $RARE_ZOOM_LOG: the zoom level the view has after the attempt.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

namespace {

void pinch(GtkWidget* view) {
  GdkWindow* win = gtk_widget_get_window(view);
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(view));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!win || !pointer) return;
  const double x = gtk_widget_get_allocated_width(view) / 2.0, y = gtk_widget_get_allocated_height(view) / 2.0;
  struct Step {
    GdkTouchpadGesturePhase phase;
    double scale;
  };
  const Step steps[] = {{GDK_TOUCHPAD_GESTURE_PHASE_BEGIN, 1.0},
                        {GDK_TOUCHPAD_GESTURE_PHASE_UPDATE, 1.6},
                        {GDK_TOUCHPAD_GESTURE_PHASE_UPDATE, 2.4},
                        {GDK_TOUCHPAD_GESTURE_PHASE_END, 2.4}};
  guint32 time = gtk_get_current_event_time();
  for (const Step& s : steps) {
    GdkEvent* e = gdk_event_new(GDK_TOUCHPAD_PINCH);
    e->touchpad_pinch.window = GDK_WINDOW(g_object_ref(win));
    e->touchpad_pinch.phase = s.phase;
    e->touchpad_pinch.n_fingers = 2;
    e->touchpad_pinch.scale = s.scale;
    e->touchpad_pinch.x = x;
    e->touchpad_pinch.y = y;
    e->touchpad_pinch.time = ++time;
    gdk_event_set_device(e, pointer);
    gdk_event_set_source_device(e, pointer);
    gtk_main_do_event(e);
    gdk_event_free(e);
  }
}

void views(GtkWidget* w, std::FILE* out) {
  if (WEBKIT_IS_WEB_VIEW(w)) {
    pinch(w);
    webkit_web_view_set_zoom_level(WEBKIT_WEB_VIEW(w), 1.75);
    std::fprintf(out, "%g\n", webkit_web_view_get_zoom_level(WEBKIT_WEB_VIEW(w)));
    return;
  }
  if (GTK_IS_CONTAINER(w))
    gtk_container_forall(
        GTK_CONTAINER(w), [](GtkWidget* c, gpointer o) { views(c, static_cast<std::FILE*>(o)); }, out);
}

gboolean poke(gpointer) {
  const char* path = g_getenv("RARE_ZOOM_LOG");
  std::FILE* out = path ? std::fopen(path, "a") : nullptr;
  if (!out) return G_SOURCE_CONTINUE;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l; l = l->next)
    if (gtk_widget_get_visible(GTK_WIDGET(l->data))) views(GTK_WIDGET(l->data), out);
  g_list_free(tops);
  std::fprintf(out, "done\n");
  std::fclose(out);
  return G_SOURCE_CONTINUE;
}

}  // namespace

extern "C" G_MODULE_EXPORT void gtk_module_init(gint*, gchar***) {
  g_unix_signal_add(SIGUSR2, poke, nullptr);
}
