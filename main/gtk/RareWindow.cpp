#include "RareWindow.hpp"

#include <webkit2/webkit2.h>

struct _RareWindow {
  GtkWindow parent;
};

G_DEFINE_TYPE(RareWindow, rare_window, GTK_TYPE_WINDOW)

namespace {

// Ctrl+Z, X, C, V, A: the editing keys that the window's shortcuts also carry.
bool editKey(const GdkEventKey* e) {
  if ((e->state & gtk_accelerator_get_default_mod_mask()) != GDK_CONTROL_MASK) return false;
  switch (gdk_keyval_to_lower(e->keyval)) {
    case GDK_KEY_z:
    case GDK_KEY_x:
    case GDK_KEY_c:
    case GDK_KEY_v:
    case GDK_KEY_a:
      return true;
    default:
      return false;
  }
}

// The page hears its editing keys before the window's shortcuts do: it gets their keydown (the
// sales page may handle Ctrl+V in its own fields) and, unless it cancels it, WebKit edits as it
// does for any key. A key the page's web view hands back goes on to the shortcuts.
gboolean keyPress(GtkWidget* widget, GdkEventKey* e) {
  GtkWindow* w = GTK_WINDOW(widget);
  GtkWidget* focus = gtk_window_get_focus(w);
  if (focus && WEBKIT_IS_WEB_VIEW(focus) && editKey(e) && gtk_window_propagate_key_event(w, e)) return TRUE;
  return GTK_WIDGET_CLASS(rare_window_parent_class)->key_press_event(widget, e);
}

}  // namespace

static void rare_window_class_init(RareWindowClass* c) {
  GTK_WIDGET_CLASS(c)->key_press_event = keyPress;
}

static void rare_window_init(RareWindow* self) {
  GtkWindow* w = GTK_WINDOW(self);
  gtk_window_set_decorated(w, FALSE);
  gtk_window_set_accept_focus(w, TRUE);
  gtk_window_set_focus_on_map(w, TRUE);
}

GtkWindow* rareWindowNew(const GdkRectangle& frame) {
  auto* w = GTK_WINDOW(g_object_new(RARE_TYPE_WINDOW, "type", GTK_WINDOW_TOPLEVEL, nullptr));
  gtk_window_set_default_size(w, frame.width, frame.height);
  gtk_window_resize(w, frame.width, frame.height);
  gtk_window_move(w, frame.x, frame.y);
  return w;
}
