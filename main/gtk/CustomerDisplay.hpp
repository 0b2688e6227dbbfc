// The customer display: the window the sales page opens for its customer page, facing the
// customer, usually on a screen of its own. One object, owned by the shell, holds that window for
// the run: it opens it where the page asked, closes it, and keeps it on a screen that is there
// when the screens change. Everything here runs on the main thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <vector>

#include "ScreenList.hpp"

class CustomerDisplay {
 public:
  // app: the application object its window belongs to (the till's shortcuts act on it too).
  explicit CustomerDisplay(GtkApplication* app) : app_(app) {}
  ~CustomerDisplay();
  CustomerDisplay(const CustomerDisplay&) = delete;
  CustomerDisplay& operator=(const CustomerDisplay&) = delete;

  // Shows `view`, the page's new view of its customer page, as the display: an earlier display
  // closes, and the new one goes where the page asked as soon as WebKit has told the view.
  void open(WebKitWebView* view);
  // The page closed `view`: the display closes when it is the display's view.
  void close(WebKitWebView* view);
  // `view` is in the display's window (its navigation is free like the main view's).
  bool holds(WebKitWebView* view) const;
  // The display's window, none while there is no display.
  GtkWindow* window() const { return window_; }
  // Where the till's main window is on the screen while it is shown (none while hidden): a new display
  // opens on another screen than that one, where there is another.
  void keepOff(std::function<std::optional<ScreenList::Rect>()> mainFrame) { mainFrame_ = std::move(mainFrame); }
  // A screen came or went: the display moves onto a screen that is there and is painted afresh.
  void screensChanged(const std::vector<ScreenList::Screen>& all);

 private:
  struct Pending;
  static gboolean onPlace(gpointer pending);
  static void onDestroy(GtkWidget* window, gpointer self);

  GtkApplication* app_;
  GtkWindow* window_ = nullptr;
  guint placing_ = 0;  // the placement waiting for the page's window features, 0 for none
  std::function<std::optional<ScreenList::Rect>()> mainFrame_;
};
