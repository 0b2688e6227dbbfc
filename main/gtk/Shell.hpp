// The web shell: the till's windows and web views, the page's command bridge, start-up, and the
// decision between hiding to the tray and quitting. Hiding leaves the stack serving the shop's
// terminals with the tray item alone; quitting ends the till and stops its stack. One object, made by the window side's
// entry point, lives for the run and owns them all; everything here runs on the main thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "CustomerDisplay.hpp"
#include "GLibPtr.hpp"
#include "Handler.hpp"
#include "ProgressPage.hpp"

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

  // Lets the next terminate request through: it quits (a fatal alert lets the till end after it).
  void allowQuit() { quitAllowed_ = true; }
  // The next terminate request may pass: the till quits instead of hiding to the tray.
  bool quitAllowed() const { return quitAllowed_; }
  // Ends the till in order: the terminate request is let through and made, so the stack is
  // stopped on the way out (a power-off, a signal, the cashier's full quit).
  void quitInOrder();

  // Makes the main window and its loading page, shows it unless the start is hidden, and loads
  // the sales application once the boot (already under way) has succeeded.
  void start();
  // The main window in front (the tray item, a second start), the badge hidden.
  void bringToFront();

  // The cashier closes the till window (Ctrl+Q, the window's close, the page's window.close):
  // a shown and loaded sales page decides whether the till hides (an open sale keeps it); a till
  // window that is hidden or has not loaded the sales application asks about quitting instead.
  void askHide();
  // Asks the cashier whether the till should quit altogether; "Kapat" quits in order.
  void askQuit();

  // Whether a tray shows the till's icon now (set before start): a hidden till is reached there.
  void setTray(std::function<bool()> shown) { trayShown_ = std::move(shown); }
  // The tray the till was hidden in went away: the till goes to the window list, so it stays in reach.
  void trayGone();

  // One of WebKit's editing commands ("Undo", "Cut", "Copy", "Paste", "SelectAll") on the web view
  // that has the keyboard.
  void editCommand(const char* command);

  // The till ends: the temporary files of printing go.
  void endPrinting() { handler_.endReceipts(); }

 private:
  // What the handler of the web views asks of the shell.
  Handler::Owner handlerOwner();
  // A page finished loading in view v: the loading page hears of it, and the first sales page
  // of the main view shows the till (a start at login only notes it).
  void pageFinished(WebKitWebView* v);

  // No main window, or it is not shown.
  bool isHidden() const;
  // A web view with the injected scripts; with the bridge also the page globals, window.__TAURI__
  // and the "rare" channel (the mini view has none of these).
  WebKitWebView* newView(bool bridge);
  static std::string versionJs();
  // "data:<mime>;base64,..." of a resource file, none when it cannot be read.
  static std::optional<std::string> dataUri(const std::string& name, const std::string& mime);

  void prepareMain();
  void showMain();
  // Fits the main window onto its screen (toPrimary: onto the primary).
  void fit(bool toPrimary = false);
  // Hides to the tray at once: badge and main window hidden, the sales page logged out, tray only.
  // Without a tray the main window is minimized to the window list instead (parked).
  void hideNow();
  // Minimizes the main window to the window list, shown or not: the till's way back without a tray.
  void park();
  // Quits in order without asking (the update's restart).
  void quitNow();

  // Mini mode and the screen list (ShellScreens.cpp).
  void miniEnter();
  void miniLeave();
  // The number the badge shows (the page's cart lines), kept for a badge made later.
  void miniCount(int n);
  nlohmann::json screenList();
  // After a screen was plugged in or out or the layout changed: the main window is fitted again
  // (shown or hidden), the badge goes back to the primary's corner and the customer display onto a
  // screen that is there (ShellScreens.cpp).
  void screensChanged();

  // Regular: listed in the task bar with its window; accessory: tray icon only.
  void setRegular(bool regular);

  // Runs a script in the main web view; done gets its Boolean result, or none (no view, an error,
  // or a result that is not a Boolean).
  void evaluate(const std::string& js, std::function<void(std::optional<bool>)> done);

  // The web context of the views with the bridge, or of those without (made on first use).
  WebKitWebContext* context(bool bridge);
  // Screen changes come in bursts: the windows are placed once they have settled.
  void watchScreens();
  void onScreensChanged();
  static gboolean onScreensSettled(gpointer self);
  static gboolean onWorkAreaSettled(gpointer self);

  GtkApplication* app_;
  std::function<void()> requestTerminate_;
  bool quitAllowed_ = false;
  GtkWindow* mainWindow_ = nullptr;   // the till window
  GLib::Object<WebKitWebView> view_;  // the sales application's web view, kept for the run
  GtkWindow* mini_ = nullptr;         // the mini badge
  int badgeCount_ = 0;                // what it shows
  bool loaded_ = false;               // the sales application has loaded once; never reset
  // Closed (or started hidden) without a tray: minimized to the window list until the cashier
  // brings it back. It counts as hidden.
  bool parked_ = false;
  std::function<bool()> trayShown_;
  CustomerDisplay customer_{app_};
  Handler handler_{handlerOwner(), customer_};  // the single handler of every web view
  // The boot's steps on the loading page, while the sales application has not loaded.
  Progress::Page progress_{[this] { return loaded_ ? nullptr : view_.get(); }};
  GLib::Object<WebKitWebContext> withBridge_;
  GLib::Object<WebKitWebContext> withoutBridge_;
  guint pendingLayout_ = 0;
  std::optional<ScreenList::Rect> primary_;  // the primary screen at the last layout
  bool updatesStarted_ = false;
  std::shared_ptr<Updater::Checker> updates_;  // the update checks of this run, once started
};
