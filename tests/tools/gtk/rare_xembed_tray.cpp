// An old-style (XEmbed) system tray for the end-to-end tests, as the panels of XFCE and others
// still offer it: it owns the screen's tray selection, takes in every icon that asks to dock and
// shows it in a row at the place given. One line "docked WINDOW" per icon on standard output.
//     rare_xembed_tray X Y
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <gtk/gtkx.h>

#include <cstdio>
#include <cstdlib>

namespace {

Atom opcode = None;
constexpr long requestDock = 0;
GArray* icons = nullptr;  // the docked icons' windows

// Asks every docked icon to paint itself again: an icon that was docked while another window
// covered the tray would otherwise wait for an exposure that may never come.
gboolean repaint(gpointer dpy) {
  GdkDisplay* display = gdk_display_get_default();
  gdk_x11_display_error_trap_push(display);  // an icon may be gone by now
  for (guint i = 0; i < icons->len; ++i)
    XClearArea(static_cast<Display*>(dpy), g_array_index(icons, Window, i), 0, 0, 0, 0, True);
  gdk_x11_display_error_trap_pop_ignored(display);
  return G_SOURCE_CONTINUE;
}

GdkFilterReturn onMessage(GdkXEvent* xev, GdkEvent*, gpointer row) {
  auto* e = static_cast<XEvent*>(xev);
  if (e->type != ClientMessage || e->xclient.message_type != opcode || e->xclient.data.l[1] != requestDock)
    return GDK_FILTER_CONTINUE;
  auto icon = static_cast<Window>(e->xclient.data.l[2]);
  GtkWidget* socket = gtk_socket_new();
  gtk_widget_set_size_request(socket, 32, 32);
  gtk_box_pack_start(GTK_BOX(row), socket, FALSE, FALSE, 0);
  gtk_widget_show(socket);
  gtk_socket_add_id(GTK_SOCKET(socket), icon);
  g_array_append_val(icons, icon);
  std::printf("docked %lu\n", static_cast<unsigned long>(icon));
  std::fflush(stdout);
  return GDK_FILTER_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  gdk_set_allowed_backends("x11");
  gtk_init(&argc, &argv);
  if (argc != 3) {
    std::fprintf(stderr, "usage: rare_xembed_tray X Y\n");
    return 2;
  }
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), "tepsi");
  gtk_window_set_decorated(GTK_WINDOW(win), FALSE);
  gtk_window_set_type_hint(GTK_WINDOW(win), GDK_WINDOW_TYPE_HINT_DOCK);
  gtk_window_set_keep_above(GTK_WINDOW(win), TRUE);
  gtk_window_set_default_size(GTK_WINDOW(win), 120, 40);
  gtk_window_move(GTK_WINDOW(win), std::atoi(argv[1]), std::atoi(argv[2]));
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
  gtk_container_set_border_width(GTK_CONTAINER(row), 4);
  gtk_container_add(GTK_CONTAINER(win), row);
  gtk_widget_show_all(win);

  GdkWindow* gw = gtk_widget_get_window(win);
  Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gw));
  Window self = GDK_WINDOW_XID(gw);
  Window root = DefaultRootWindow(dpy);
  char name[32];
  std::snprintf(name, sizeof name, "_NET_SYSTEM_TRAY_S%d", DefaultScreen(dpy));
  Atom selection = XInternAtom(dpy, name, False);
  opcode = XInternAtom(dpy, "_NET_SYSTEM_TRAY_OPCODE", False);
  long horizontal = 0;
  XChangeProperty(dpy, self, XInternAtom(dpy, "_NET_SYSTEM_TRAY_ORIENTATION", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&horizontal), 1);
  icons = g_array_new(FALSE, FALSE, sizeof(Window));
  gdk_window_add_filter(gw, onMessage, row);
  g_timeout_add(1000, repaint, dpy);
  XSetSelectionOwner(dpy, selection, self, CurrentTime);
  if (XGetSelectionOwner(dpy, selection) != self) {
    std::fprintf(stderr, "the tray selection is taken\n");
    return 1;
  }
  // Tells the icons already waiting that a tray is here.
  XClientMessageEvent hello{};
  hello.type = ClientMessage;
  hello.window = root;
  hello.message_type = XInternAtom(dpy, "MANAGER", False);
  hello.format = 32;
  hello.data.l[0] = CurrentTime;
  hello.data.l[1] = static_cast<long>(selection);
  hello.data.l[2] = static_cast<long>(self);
  XSendEvent(dpy, root, False, StructureNotifyMask, reinterpret_cast<XEvent*>(&hello));
  XFlush(dpy);
  gtk_main();
}
