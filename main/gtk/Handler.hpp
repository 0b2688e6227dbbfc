// The one object that serves every web view of the till: the command bridge's messages, page
// loads, navigation policy, load failures, pop-up windows and the page's dialogs.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

struct Handler {
  // Connects every signal of a web view the till shows (main, mini, customer display); without
  // it the view's "rare" messages go unanswered.
  void attach(WebKitWebView* view);

  // The bridge, the finished page, and the time limit of the shell's loads: the
  // next load of this view that has no answer after 60 seconds fails with a time-out.
  static void timeLoad(WebKitWebView* view, const std::string& url);
  static gboolean userMessage(WebKitWebView* view, WebKitUserMessage* message, gpointer);
  static void didFinish(WebKitWebView* view);

  // Navigation policy, load failures, the content process, pop-ups, dialogs.
  static gboolean decidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                               gpointer);
  // `uri` is the address that failed to load; while a load has not been answered WebKit may not
  // report it as the view's address yet.
  static void showError(WebKitWebView* view, const GError* error, const char* uri);
  static void processTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer);
  static GtkWidget* create(WebKitWebView* view, WebKitNavigationAction* action, gpointer);
  static void close(WebKitWebView* view, gpointer);
  static gboolean scriptDialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer);
};
