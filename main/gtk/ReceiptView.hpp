// The till's own off-screen web view for receipts: an HTML receipt is laid out on the receipt's
// paper, without page scripts or network, and printed by WebKit into a PDF file, one receipt at
// a time. Never a window on the screen, never a print dialog.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <functional>
#include <string>

#include "GLibPtr.hpp"
#include "Printer.hpp"
#include "Result.hpp"

class ReceiptView {
 public:
  using Done = std::function<void(App::Result<Printer::Pdf>)>;
  ReceiptView() = default;
  ReceiptView(const ReceiptView&) = delete;
  ReceiptView& operator=(const ReceiptView&) = delete;
  ~ReceiptView();

  // Lays `html` out `widthMm` wide and calls `done` on the main thread with the PDF (the caller
  // removes the file) or the failure; receipts asked for meanwhile wait their turn.
  void render(const std::string& html, int widthMm, Done done);
  // The till ends: its folder of PDF files goes, with whatever is still in it.
  void removeFolder();

 private:
  struct Job {
    std::string html;
    int widthMm;
    Done done;
  };
  void next();
  void finish(App::Result<Printer::Pdf> result);
  void print(double heightPx);
  bool ensureView();
  static void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static gboolean onLoadFailed(WebKitWebView* view, WebKitLoadEvent event, gchar* uri, GError* error, gpointer self);
  static void onMeasured(GObject* view, GAsyncResult* result, gpointer self);
  static void onPrintFailed(WebKitPrintOperation* op, GError* error, gpointer self);
  static void onPrintFinished(WebKitPrintOperation* op, gpointer self);
  static gboolean onTimeout(gpointer self);

  std::deque<Job> queue_;
  bool busy_ = false;
  unsigned job_ = 0;  // the receipt being laid out; a late signal of an earlier one is ignored
  guint timer_ = 0;
  std::string dir_;   // this run's private folder of PDF files
  Printer::Pdf pdf_;  // the PDF of the current receipt
  std::string printError_;
  GLib::Object<WebKitWebContext> context_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
};
