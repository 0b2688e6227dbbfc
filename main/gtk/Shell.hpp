// The web shell: the till's windows and web views, the page's command bridge, start-up, and the
// exit decision. One object, made by the window side's entry point, lives for the run and owns
// them all; everything here runs on the main thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "GLibPtr.hpp"
#include "Handler.hpp"
#include "ProgressPage.hpp"
#include "ScreenList.hpp"

namespace Updater {
class Checker;
}

class Shell {
 public:
  // app: the application object the till's windows belong to (its shortcuts act on them);
  // requestTerminate: the platform's terminate request (closing the main window, a full quit).
  Shell(GtkApplication* app, std::function<void()> requestTerminate);
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  GtkWindow* mainWindow = nullptr;   // the till window
  GLib::Object<WebKitWebView> view;  // the sales application's web view, kept for the run
  GtkWindow* mini = nullptr;         // the mini badge
  GtkWindow* customer = nullptr;     // the customer display
  bool loaded = false;               // the sales application has loaded once; never reset
  Handler handler{*this};            // the single handler of every web view
  Progress::Page progress{*this};    // the boot's steps on the loading page

  // The application object the till's windows belong to.
  GtkApplication* app() const { return app_; }

  // Lets the next terminate request through (a fatal alert lets the till end after it).
  void allowExit() { exitAllowed_ = true; }
  // The next terminate request may pass: the till ends instead of hiding to the tray.
  bool exitAllowed() const { return exitAllowed_; }
  // Ends the till in order: the terminate request is let through and made, so the stack is
  // stopped on the way out (a power-off, a signal, the cashier's full quit).
  void quitInOrder();

  // No main window, or it is not shown.
  bool isHidden() const;

  // A web view with the injected scripts; with the bridge also the page globals, window.__TAURI__
  // and the "rare" channel (the mini view has none of these).
  WebKitWebView* newView(bool bridge);

  // A till window's background is white, like the pages it shows, while they load.
  void whiteBackground(GtkWidget* window);
  static std::string versionJs();
  // "data:<mime>;base64,..." of a resource file, none when it cannot be read.
  static std::optional<std::string> dataUri(const std::string& name, const std::string& mime);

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
  static std::vector<ScreenList::Screen> screens();
  // GDK's integer rectangles and the shell's geometry, both ways.
  static ScreenList::Rect rect(const GdkRectangle& r);
  static GdkRectangle gdkRect(const ScreenList::Rect& r);
  // The toplevel window that shows a web view, none while it is not in one.
  static GtkWindow* windowOf(WebKitWebView* view);

  // A till's pages stay at their own size: no pinch magnifies a view, no zoom level sticks, and
  // no context menu opens (a long press on a touch screen asks for one).
  static void unzoomable(WebKitWebView* view);

  // Regular: listed in the task bar with its window; accessory: tray icon only.
  void setRegular(bool regular);

  // Loads an address the way every shell load goes: default cache policy, and an answer that has
  // not begun within 60 seconds goes to the error page like any other failure.
  void load(WebKitWebView* view, const std::string& url);

  // Runs a script in the main web view; done gets its Boolean result, or none (no view, an error,
  // or a result that is not a Boolean).
  void evaluate(const std::string& js, std::function<void(std::optional<bool>)> done);

  // Brings a window to the front and gives it the keyboard, ignoring other programs.
  static void activate(GtkWindow* window);

  // One of WebKit's editing commands ("Undo", "Cut", "Copy", "Paste", "SelectAll") on the web view
  // that has the keyboard.
  void editCommand(const char* command);

 private:
  // The web context of the views with the bridge, or of those without (made on first use).
  WebKitWebContext* context(bool bridge);
  // Screen changes come in bursts: the windows are placed once they have settled.
  void watchScreens();
  void onScreensChanged();
  static gboolean onScreensSettled(gpointer self);
  static gboolean onWorkAreaSettled(gpointer self);

  GtkApplication* app_;
  std::function<void()> requestTerminate_;
  bool exitAllowed_ = false;
  GLib::Object<WebKitWebContext> withBridge_;
  GLib::Object<WebKitWebContext> withoutBridge_;
  GLib::Object<GtkCssProvider> white_;
  guint pendingLayout_ = 0;
  bool updatesStarted_ = false;
  std::shared_ptr<Updater::Checker> updates_;  // the update checks of this run, once started
};
