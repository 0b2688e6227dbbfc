// The web shell: the till's windows and web views, the page's command bridge, start-up, and the
// exit decision. Everything here runs on the main thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "Handler.hpp"
#include "ScreenList.hpp"

namespace Shell {

extern GtkWindow* mainWindow;  // the till window
extern WebKitWebView* view;    // the sales application's web view
extern GtkWindow* mini;        // the mini badge
extern GtkWindow* customer;    // the customer display
extern bool exitAllowed;       // the next terminate request may pass
extern bool loaded;            // the sales application has loaded once; never reset

// The single handler of every web view (created on first use, thread-safe).
Handler& handler();

// No main window, or it is not shown.
bool isHidden();

// A web view with the injected scripts; with the bridge also the page globals, window.__TAURI__
// and the "rare" channel (the mini view has none of these).
WebKitWebView* newView(bool bridge);

// A till window's background is white, like the pages it shows, while they load.
void whiteBackground(GtkWidget* window);
std::string versionJs();
// "data:<mime>;base64,..." of a resource file, none when it cannot be read.
std::optional<std::string> dataUri(const std::string& name, const std::string& mime);

void start();
void prepareMain();
void showMain();
void bringToFront();
void fit();

void askExit();
void exitNow();
void quit();
void quitNow();

// Mini mode and the screen list (ShellScreens.cpp).
void miniEnter();
void miniExit();
nlohmann::json screenList();
// After a screen was plugged in or out or the layout changed: the main window is fitted again
// (shown or hidden), the badge goes back to the primary's corner and the customer display onto a
// screen that is there (ShellScreens.cpp).
void screensChanged();

// The screens of the display, the primary one first.
std::vector<ScreenList::Screen> screens();
// GDK's integer rectangles and the shell's geometry, both ways.
ScreenList::Rect rect(const GdkRectangle& r);
GdkRectangle gdkRect(const ScreenList::Rect& r);
// The toplevel window that shows a web view, none while it is not in one.
GtkWindow* windowOf(WebKitWebView* view);

// A till's pages stay at their own size: no pinch magnifies a view, no zoom level sticks, and
// no context menu opens (a long press on a touch screen asks for one).
void unzoomable(WebKitWebView* view);

// Regular: listed in the task bar with its window; accessory: tray icon only.
void setRegular(bool regular);

// Loads an address the way every shell load goes: default cache policy, and an answer that has
// not begun within 60 seconds goes to the error page like any other failure.
void load(WebKitWebView* view, const std::string& url);

// Runs a script in the main web view; done gets its Boolean result, or none (no view, an error,
// or a result that is not a Boolean).
void evaluate(const std::string& js, std::function<void(std::optional<bool>)> done);

// Brings a window to the front and gives it the keyboard, ignoring other programs.
void activate(GtkWindow* window);

// One of WebKit's editing commands ("Undo", "Cut", "Copy", "Paste", "SelectAll") on the web view
// that has the keyboard.
void editCommand(const char* command);

}  // namespace Shell
