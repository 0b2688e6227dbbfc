// The one object that serves every web view of the till: the command bridge's messages, page
// loads, navigation policy, load failures, pop-up windows and the page's dialogs. The shell owns
// it and gives it what it needs of the windows at construction (Handler::Owner, the customer
// display); every web view's signals reach it through their user data.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "Bridge.hpp"
#include "ReceiptView.hpp"
#include "ShellRules.hpp"

class CustomerDisplay;

class Handler {
 public:
  // What the handler asks of the windows it serves, all on the main thread.
  struct Owner {
    std::function<void()> askHide;                     // the page closes the till window
    std::function<void()> hideNow;                     // the page lets the till hide to the tray
    std::function<void()> miniEnter;                   // the mini badge instead of the till window
    std::function<void()> miniLeave;                   // back from the badge to the till window
    std::function<nlohmann::json()> screenList;        // the display's screens, for the page
    std::function<bool(WebKitWebView*)> isMain;        // the sales application's own view
    std::function<void(WebKitWebView*)> pageFinished;  // a page loaded (not a failed load's end)
    std::function<void(int)> miniCount;                // the number the mini badge shows
  };

  // customer: the display the page's customer page opens in.
  Handler(Owner owner, CustomerDisplay& customer);
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Connects every signal of a web view the till shows (main, mini, customer display); without
  // it the view's "rare" messages go unanswered.
  void attach(WebKitWebView* view);

  // Loads an address the way every shell load goes: default cache policy, and an answer that has
  // not begun within 60 seconds goes to the error page like any other failure.
  void load(WebKitWebView* view, const std::string& url);

  // The till ends: the receipts' temporary files go.
  void endReceipts() { receipts_.removeFolder(); }

  // Sends an event of the till to the page in `view` through its "rare" channel: the page gets a
  // window event `name` with `detail` (only a page of the local application server does).
  static void emit(WebKitWebView* view, const std::string& name, const nlohmann::json& detail);

 private:
  struct LoadState {
    unsigned timed = 0;      // the shell load waiting for its answer, 0 for none
    std::string url;         // its address
    bool committed = false;  // the current load has its answer
    bool failed = false;     // the current load failed (WebKit still reports it finished)
  };

  // The bridge, the loads and the finished page.
  static gboolean onUserMessageReceived(WebKitWebView* view, WebKitUserMessage* message, gpointer self);
  static void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static gboolean onLoadFailed(WebKitWebView* view, WebKitLoadEvent event, gchar* uri, GError* error, gpointer self);
  static gboolean onLoadTimedOut(gpointer pending);
  // The time limit of the shell's loads: the next load of this view that has no answer after 60
  // seconds fails with a time-out.
  void timeLoad(WebKitWebView* view, const std::string& url);

  // Navigation policy, load failures, the content process, pop-ups, dialogs.
  static gboolean onDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer self);
  // `uri` is the address that failed to load; while a load has not been answered WebKit may not
  // report it as the view's address yet.
  static void showError(WebKitWebView* view, const GError* error, const char* uri);
  static void onWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self);
  static gboolean onReloadDue(gpointer pending);
  static GtkWidget* onCreate(WebKitWebView* view, WebKitNavigationAction* action, gpointer self);
  static void onClose(WebKitWebView* view, gpointer self);
  static gboolean onScriptDialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer);

  const Owner owner_;
  CustomerDisplay& customer_;
  ReceiptView receipts_;  // before the host, which lays receipts out on it
  const Bridge::Host host_;
  std::map<WebKitWebView*, LoadState> loads_;
  unsigned nextLoad_ = 0;
  // Each view's web process ends, and its reload waiting for its time (0 for none).
  struct Crashes {
    ShellRules::Reloads reloads;
    unsigned pending = 0;
  };
  std::map<WebKitWebView*, Crashes> crashes_;
};
