#include "ReceiptView.hpp"

#include <glib/gstdio.h>

#include <cmath>

#include "App.hpp"
#include "Updater.hpp"

namespace {

constexpr double marginMm = 2.0;
constexpr double pxPerMm = 96.0 / 25.4;
constexpr unsigned timeLimitS = 10;  // a receipt that is not laid out by then never will be

// The receipt's document may fetch nothing and connect nowhere: its own inline styles and data:
// images and fonts are all it has. Set by the view as if it came with the document.
constexpr const char* receiptPolicy =
    "default-src 'none'; style-src 'unsafe-inline'; img-src data:; font-src data:; base-uri 'none'; "
    "form-action 'none'";

// Link hints that WebKit's network process follows on its own, without a request the web
// process's filter sees and without asking the document's policy: a preconnect opens a
// connection to any host and port the receipt names.
constexpr const char* hintFeatures[] = {"LinkPreconnect", "LinkPreconnectEarlyHints", "LinkDNSPrefetch", "LinkPrefetch",
                                        "LinkPreload"};

void disableHints(WebKitSettings* settings) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* f = webkit_feature_list_get(features, i);
    for (const char* name : hintFeatures)
      if (g_strcmp0(webkit_feature_get_identifier(f), name) == 0)
        webkit_settings_set_feature_enabled(settings, f, FALSE);
  }
  webkit_feature_list_unref(features);
}

App::Failure notLaidOut(const std::string& detail) {
  return App::fail("Fiş hazırlanamadı", detail);
}

}  // namespace

ReceiptView::~ReceiptView() {
  if (timer_) g_source_remove(timer_);
  if (window_) gtk_widget_destroy(window_);
  removeFolder();
}

void ReceiptView::removeFolder() {
  if (dir_.empty()) return;
  if (GDir* dir = g_dir_open(dir_.c_str(), 0, nullptr)) {
    while (const char* name = g_dir_read_name(dir)) g_remove((dir_ + "/" + name).c_str());
    g_dir_close(dir);
  }
  g_rmdir(dir_.c_str());
  dir_.clear();
}

void ReceiptView::render(const std::string& html, int widthMm, Done done) {
  queue_.push_back(Job{html, widthMm, std::move(done)});
  next();
}

bool ReceiptView::ensureView() {
  if (view_) return true;
  if (dir_.empty()) {
    GLib::Error error;
    GLib::Chars dir(g_dir_make_tmp("rare-fis-XXXXXX", error.out()));
    if (!dir) return false;
    dir_ = dir.get();
  }
  // A context of its own: ephemeral, and its web process extension blocks every request that is
  // not data: or about:; with the policy and the link hints off, a receipt never reaches the
  // network.
  context_ = GLib::own(webkit_web_context_new_ephemeral());
  g_signal_connect(context_.get(), "initialize-web-extensions", G_CALLBACK(+[](WebKitWebContext* c, gpointer) {
                     webkit_web_context_set_web_extensions_directory(c, Updater::extensionsDir().c_str());
                     webkit_web_context_set_web_extensions_initialization_user_data(c, g_variant_new_string("fis"));
                   }),
                   nullptr);
  // The page's own scripts never run (only the till's measurement of its height does).
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript_markup(settings, FALSE);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_auto_load_images(settings, TRUE);
  disableHints(settings);
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(), "settings", settings,
                                       "default-content-security-policy", receiptPolicy, nullptr));
  g_object_unref(settings);
  g_object_set_data(G_OBJECT(view_), "rare-receipts", this);
  window_ = gtk_offscreen_window_new();
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(view_, "load-changed", G_CALLBACK(onLoadChanged), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(onLoadFailed), this);
  g_signal_connect(
      view_, "decide-policy",
      G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer) -> gboolean {
        // no link, form or pop-up of a receipt goes anywhere
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
        WebKitNavigationAction* a =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
        const char* uri = a ? webkit_uri_request_get_uri(webkit_navigation_action_get_request(a)) : nullptr;
        if (uri && (g_str_has_prefix(uri, "about:") || g_str_has_prefix(uri, "data:")))
          webkit_policy_decision_use(d);
        else
          webkit_policy_decision_ignore(d);
        return TRUE;
      }),
      nullptr);
  gtk_widget_show_all(window_);
  return true;
}

void ReceiptView::next() {
  if (busy_ || queue_.empty()) return;
  busy_ = true;
  ++job_;
  printError_.clear();
  if (!ensureView()) return finish(notLaidOut("geçici klasör açılamadı"));
  const Job& job = queue_.front();
  gtk_widget_set_size_request(GTK_WIDGET(view_), int(std::lround((job.widthMm - 2 * marginMm) * pxPerMm)), 200);
  timer_ = g_timeout_add_seconds(timeLimitS, onTimeout, this);
  webkit_web_view_load_html(view_, job.html.c_str(), "about:blank");
}

void ReceiptView::finish(App::Result<Printer::Pdf> result) {
  if (timer_) {
    g_source_remove(timer_);
    timer_ = 0;
  }
  if (!result && !pdf_.path.empty()) g_remove(pdf_.path.c_str());
  pdf_ = {};
  Job job = std::move(queue_.front());
  queue_.pop_front();
  busy_ = false;
  ++job_;  // whatever the finished receipt still reports is too late now
  job.done(std::move(result));
  next();
}

gboolean ReceiptView::onTimeout(gpointer self) {
  auto* r = static_cast<ReceiptView*>(self);
  r->timer_ = 0;
  if (r->view_) webkit_web_view_stop_loading(r->view_);
  r->finish(notLaidOut("zaman aşımı"));
  return G_SOURCE_REMOVE;
}

void ReceiptView::onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto* r = static_cast<ReceiptView*>(self);
  if (event != WEBKIT_LOAD_FINISHED || !r->busy_) return;
  // The paper is as long as the receipt.
  webkit_web_view_evaluate_javascript(view, "document.documentElement.scrollHeight", -1, nullptr, nullptr, nullptr,
                                      onMeasured, new unsigned(r->job_));
}

gboolean ReceiptView::onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer self) {
  auto* r = static_cast<ReceiptView*>(self);
  if (r->busy_ && !g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED))
    r->finish(notLaidOut(error ? error->message : "yüklenemedi"));
  return TRUE;
}

void ReceiptView::onMeasured(GObject* view, GAsyncResult* result, gpointer data) {
  unsigned job = *static_cast<unsigned*>(data);
  delete static_cast<unsigned*>(data);
  GLib::Error error;
  auto value = GLib::own(webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, error.out()));
  auto* r = static_cast<ReceiptView*>(g_object_get_data(view, "rare-receipts"));
  if (!r || job != r->job_ || !r->busy_) return;
  double height = value && jsc_value_is_number(value.get()) ? jsc_value_to_double(value.get()) : 0;
  r->print(height > 0 ? height : 600);
}

void ReceiptView::print(double heightPx) {
  const Job& job = queue_.front();
  pdf_.path = dir_ + "/fis-" + std::to_string(job_) + ".pdf";
  GLib::Chars uri(g_filename_to_uri(pdf_.path.c_str(), nullptr, nullptr));
  GLib::Object<GtkPrintSettings> settings = GLib::own(gtk_print_settings_new());
  // GTK's own printer that writes a file, under the name it has in this locale.
  gtk_print_settings_set_printer(settings.get(), g_dgettext("gtk30", "Print to File"));
  gtk_print_settings_set(settings.get(), GTK_PRINT_SETTINGS_OUTPUT_URI, uri.get());
  gtk_print_settings_set(settings.get(), GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
  GLib::Object<GtkPageSetup> setup = GLib::own(gtk_page_setup_new());
  double heightMm = std::ceil(heightPx / pxPerMm) + 2 * marginMm + 1;
  pdf_.widthMm = job.widthMm;
  pdf_.heightMm = heightMm;
  GtkPaperSize* paper = gtk_paper_size_new_custom("rare-fis", "Fiş", job.widthMm, heightMm, GTK_UNIT_MM);
  gtk_page_setup_set_paper_size(setup.get(), paper);
  gtk_paper_size_free(paper);
  gtk_page_setup_set_top_margin(setup.get(), marginMm, GTK_UNIT_MM);
  gtk_page_setup_set_bottom_margin(setup.get(), marginMm, GTK_UNIT_MM);
  gtk_page_setup_set_left_margin(setup.get(), marginMm, GTK_UNIT_MM);
  gtk_page_setup_set_right_margin(setup.get(), marginMm, GTK_UNIT_MM);
  WebKitPrintOperation* op = webkit_print_operation_new(view_);
  webkit_print_operation_set_print_settings(op, settings.get());
  webkit_print_operation_set_page_setup(op, setup.get());
  g_object_set_data(G_OBJECT(op), "rare-job", GUINT_TO_POINTER(job_));
  g_object_set_data_full(G_OBJECT(op), "rare-pdf", g_strdup(pdf_.path.c_str()), g_free);
  g_signal_connect(op, "failed", G_CALLBACK(onPrintFailed), this);
  g_signal_connect(op, "finished", G_CALLBACK(onPrintFinished), this);
  webkit_print_operation_print(op);
}

void ReceiptView::onPrintFailed(WebKitPrintOperation* op, GError* error, gpointer self) {
  auto* r = static_cast<ReceiptView*>(self);
  if (GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(op), "rare-job")) == r->job_)
    r->printError_ = error ? error->message : "yazdırılamadı";
}

void ReceiptView::onPrintFinished(WebKitPrintOperation* op, gpointer self) {
  auto* r = static_cast<ReceiptView*>(self);
  bool current = GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(op), "rare-job")) == r->job_ && r->busy_;
  if (current) {
    GStatBuf st{};
    if (!r->printError_.empty())
      r->finish(notLaidOut(r->printError_));
    else if (g_stat(r->pdf_.path.c_str(), &st) != 0 || st.st_size == 0)
      r->finish(notLaidOut("PDF yazılmadı"));
    else
      r->finish(r->pdf_);
  } else {
    // a receipt given up on (its time ran out) that WebKit still wrote: it is never sent
    g_remove(static_cast<const char*>(g_object_get_data(G_OBJECT(op), "rare-pdf")));
  }
  g_object_unref(op);
}
