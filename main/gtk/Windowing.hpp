// The window side's small helpers that keep no state: the display's screens, GDK's rectangles and
// the shell's geometry both ways, the window a web view is in, bringing a window to the front, a
// till window's white background and web views that stay at their own size.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <vector>

#include "ScreenList.hpp"

namespace Windowing {

// The screens of the display, the primary one first.
std::vector<ScreenList::Screen> screens();
// GDK's integer rectangles and the shell's geometry, both ways.
ScreenList::Rect rect(const GdkRectangle& r);
GdkRectangle gdkRect(const ScreenList::Rect& r);
// The toplevel window that shows a web view, none while it is not in one.
GtkWindow* windowOf(WebKitWebView* view);
// Brings a window to the front and gives it the keyboard, ignoring other programs.
void activate(GtkWindow* window);
// A till window's background is white, like the pages it shows, while they load.
void whiteBackground(GtkWidget* window);
// A till's pages stay at their own size: no pinch magnifies a view, no zoom level sticks, and
// no context menu opens (a long press on a touch screen asks for one).
void unzoomable(WebKitWebView* view);

// An old-style (XEmbed) system tray manages the default screen: it owns the screen's tray selection.
bool xembedTray();
// A note of the desktop's notifications (org.freedesktop.Notifications) under the application's
// icon; done gets whether the desktop took it and, if not, why.
void notify(const std::string& title, const std::string& text, std::function<void(bool, std::string)> done);

}  // namespace Windowing
