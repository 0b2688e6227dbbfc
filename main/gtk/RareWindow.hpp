// The till's borderless windows: no title bar, they can always take the keyboard focus, and the
// page in them hears its editing keys (Ctrl+Z/X/C/V/A) before the window's shortcuts act.
#pragma once

#include <gtk/gtk.h>

G_BEGIN_DECLS
#define RARE_TYPE_WINDOW (rare_window_get_type())
G_DECLARE_FINAL_TYPE(RareWindow, rare_window, RARE, WINDOW, GtkWindow)
G_END_DECLS

// A new hidden borderless window with this frame (screen coordinates, top left origin).
GtkWindow* rareWindowNew(const GdkRectangle& frame);
