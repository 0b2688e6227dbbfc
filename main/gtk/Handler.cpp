// Everything the web views report: the command bridge, page loads and their time limit, the
// navigation policy, load failures, the content process, pop-up windows (the customer display)
// and the page's alert and confirm dialogs.
#include "Handler.hpp"

#include <chrono>
#include <memory>
#include <string>

#include "App.hpp"
#include "Bridge.hpp"
#include "BridgeWire.hpp"
#include "CustomerDisplay.hpp"
#include "Dialog.hpp"
#include "GLibPtr.hpp"
#include "ShellRules.hpp"
#include "ShellText.hpp"
#include "Stack.hpp"
#include "Windowing.hpp"

namespace {

Bridge::Host host(const Handler::Owner& owner, ReceiptView& receipts) {
  return Bridge::Host{
      .askHide = owner.askHide,
      .hideNow = owner.hideNow,
      .miniEnter = owner.miniEnter,
      .miniLeave = owner.miniLeave,
      .screenList = owner.screenList,
      .async = [](std::function<void()> f) { App::async(std::move(f)); },
      .onMain = [](std::function<void()> f) { App::onMain(std::move(f)); },
      .renderPdf =
          [&receipts](const std::string& html, int widthMm, std::function<void(App::Result<Printer::Pdf>)> done) {
            receipts.render(html, widthMm, std::move(done));
          },
      .miniCount = owner.miniCount,
  };
}

std::string requestUri(WebKitURIRequest* r) {
  const char* u = r ? webkit_uri_request_get_uri(r) : nullptr;
  return u ? u : "";
}

// The page's alert (one default button) or confirm ("Tamam" / "Vazgeç"); true for "Tamam".
bool pageDialog(WebKitWebView* v, const char* message, bool confirm) {
  Dialog::Modal d;
  d.parent = Windowing::windowOf(v);
  // the dialog goes with its window if the page closes that window meanwhile
  d.destroyWithParent = true;
  d.type = confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO;
  d.text = "Borvek Rare";
  d.detail = message ? message : "";
  d.defaultResponse = GTK_RESPONSE_OK;
  if (confirm) d.buttons = {{"Tamam", GTK_RESPONSE_OK}, {"Vazgeç", GTK_RESPONSE_CANCEL}};
  return Dialog::run(d) == GTK_RESPONSE_OK;
}

// A shell load waiting for its answer.
struct PendingLoad {
  Handler* handler;
  WebKitWebView* view;
  unsigned id;
};

// A reload of a page whose web process ended, waiting for its time.
struct PendingReload {
  Handler* handler;
  WebKitWebView* view;
};

}  // namespace

Handler::Handler(Owner owner, CustomerDisplay& customer)
    : owner_(std::move(owner)), customer_(customer), host_(host(owner_, receipts_)) {}

void Handler::attach(WebKitWebView* v) {
  loads_[v] = {};
  g_signal_connect(v, "destroy", G_CALLBACK(+[](WebKitWebView* w, gpointer self) {
                     auto* handler = static_cast<Handler*>(self);
                     handler->loads_.erase(w);
                     if (auto it = handler->crashes_.find(w); it != handler->crashes_.end()) {
                       if (it->second.pending) g_source_remove(it->second.pending);
                       handler->crashes_.erase(it);
                     }
                   }),
                   this);
  g_signal_connect(v, "user-message-received", G_CALLBACK(Handler::onUserMessageReceived), this);
  g_signal_connect(v, "load-changed", G_CALLBACK(Handler::onLoadChanged), this);
  g_signal_connect(v, "load-failed", G_CALLBACK(Handler::onLoadFailed), this);
  g_signal_connect(v, "decide-policy", G_CALLBACK(Handler::onDecidePolicy), this);
  g_signal_connect(v, "web-process-terminated", G_CALLBACK(Handler::onWebProcessTerminated), this);
  g_signal_connect(v, "create", G_CALLBACK(Handler::onCreate), this);
  g_signal_connect(v, "close", G_CALLBACK(Handler::onClose), this);
  g_signal_connect(v, "script-dialog", G_CALLBACK(Handler::onScriptDialog), this);
}

void Handler::onLoadChanged(WebKitWebView* w, WebKitLoadEvent event, gpointer self) {
  auto* handler = static_cast<Handler*>(self);
  LoadState& state = handler->loads_[w];
  if (event == WEBKIT_LOAD_STARTED) {
    state.committed = false;
    state.failed = false;
  } else if (event == WEBKIT_LOAD_COMMITTED) {
    state.committed = true;
  } else if (event == WEBKIT_LOAD_FINISHED && !state.failed) {
    if (handler->owner_.pageFinished) handler->owner_.pageFinished(w);
  }
}

gboolean Handler::onLoadFailed(WebKitWebView* w, WebKitLoadEvent, gchar* uri, GError* error, gpointer self) {
  LoadState& state = static_cast<Handler*>(self)->loads_[w];
  state.failed = true;
  state.timed = 0;
  showError(w, error, uri);
  return TRUE;  // never WebKit's own error page
}

void Handler::load(WebKitWebView* v, const std::string& url) {
  timeLoad(v, url);
  webkit_web_view_load_uri(v, url.c_str());
}

void Handler::timeLoad(WebKitWebView* v, const std::string& url) {
  unsigned id = ++nextLoad_;
  LoadState& state = loads_[v];
  state.timed = id;
  state.url = url;
  state.committed = false;
  g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, 60, onLoadTimedOut, new PendingLoad{this, v, id},
                             [](gpointer p) { delete static_cast<PendingLoad*>(p); });
}

gboolean Handler::onLoadTimedOut(gpointer p) {
  auto* pending = static_cast<PendingLoad*>(p);
  auto& loads = pending->handler->loads_;
  auto it = loads.find(pending->view);
  if (it != loads.end() && it->second.timed == pending->id && !it->second.committed) {
    it->second.timed = 0;
    GLib::Error timedOut(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "İstek zaman aşımına uğradı"));
    showError(pending->view, timedOut.get(), it->second.url.c_str());
  }
  return G_SOURCE_REMOVE;
}

// A message of the "rare" channel: (body as JSON, address of the sending document), answered
// with (ok, value JSON or error text).
gboolean Handler::onUserMessageReceived(WebKitWebView*, WebKitUserMessage* message, gpointer self) {
  const char* name = webkit_user_message_get_name(message);
  if (!name || std::string(name) != BridgeWire::messageName) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  std::string body, uri;
  if (params && g_variant_is_of_type(params, G_VARIANT_TYPE(BridgeWire::requestType))) {
    const char *b = nullptr, *u = nullptr;
    g_variant_get(params, BridgeWire::requestRead, &b, &u);
    body = b;
    uri = u;
  }
  // The message is kept until its one reply has gone (on the main thread), however late that is.
  auto kept = std::make_shared<GLib::Object<WebKitUserMessage>>(GLib::own(WEBKIT_USER_MESSAGE(g_object_ref(message))));
  Bridge::dispatch(static_cast<Handler*>(self)->host_, uri, body, [kept](const Bridge::Reply& r) {
    GVariant* p = g_variant_new(BridgeWire::replyType, r.ok, App::utf8(r.text).c_str());
    webkit_user_message_send_reply(kept->get(), webkit_user_message_new(BridgeWire::messageName, p));
    kept->reset();
  });
  return TRUE;
}

void Handler::emit(WebKitWebView* view, const std::string& name, const nlohmann::json& detail) {
  const std::string json = detail.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  GVariant* p = g_variant_new(BridgeWire::eventType, name.c_str(), json.c_str());
  webkit_web_view_send_message_to_page(view, webkit_user_message_new(BridgeWire::eventName, p), nullptr, nullptr,
                                       nullptr);
}

gboolean Handler::onDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer self) {
  auto* handler = static_cast<Handler*>(self);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;  // what to do with an answer: WebKit's default
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  std::string target = requestUri(action ? webkit_navigation_action_get_request(action) : nullptr);
  if (Stack::isAppPage(target) && Stack::portTaken()) {  // the page there would be another account's
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  switch (ShellRules::navigation(handler->owner_.isMain(view), handler->customer_.holds(view), target)) {
    case ShellRules::Nav::allow:
      webkit_policy_decision_use(decision);
      break;
    case ShellRules::Nav::miniLeave:
      webkit_policy_decision_ignore(decision);
      handler->owner_.miniLeave();
      break;
    case ShellRules::Nav::cancel:
      webkit_policy_decision_ignore(decision);
      break;
  }
  return TRUE;
}

void Handler::showError(WebKitWebView* view, const GError* error, const char* uri) {
  if (!error) return;
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
    return;
  // The address that failed; WebKit may not report it as the view's address yet.
  const char* current = uri && *uri ? uri : webkit_web_view_get_uri(view);
  std::string address = current ? current : "";
  App::log("sayfa açılamadı: " + std::to_string(error->code) + " " + error->message + " (" + address +
           ") → kasa hata ekranı");
  std::string target = Stack::isAppPage(address) ? address : Stack::appUrl + "/public/pos/index.php";
  webkit_web_view_load_html(view, ShellText::errorPage(target).c_str(), nullptr);
}

// A page whose web process ended is loaded again: at once the first time, later after a wait
// while the ends follow each other (a page that crashes WebKit at load must not reload in a loop).
void Handler::onWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self) {
  auto* handler = static_cast<Handler*>(self);
  Crashes& crashes = handler->crashes_[view];
  const auto now = std::chrono::steady_clock::now();
  const auto next = crashes.reloads.ended(now);
  const std::string what = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "bellek sınırını aştı" : "çöktü";
  if (crashes.pending) g_source_remove(crashes.pending);
  crashes.pending = 0;
  if (next.wait.count() <= 0) {
    App::log("WebKit içerik süreci " + what + ", sayfa yeniden yükleniyor");
    crashes.reloads.reloaded(now);
    webkit_web_view_reload(view);
    return;
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next.wait).count();
  App::log("WebKit içerik süreci " + what + " (art arda " + std::to_string(next.row) + ". kez), sayfa " +
           std::to_string(ms / 1000) + " sn sonra yeniden yüklenecek");
  crashes.pending =
      g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<unsigned>(ms), Handler::onReloadDue,
                         new PendingReload{handler, view}, [](gpointer p) { delete static_cast<PendingReload*>(p); });
}

gboolean Handler::onReloadDue(gpointer p) {
  auto* pending = static_cast<PendingReload*>(p);
  auto it = pending->handler->crashes_.find(pending->view);
  if (it == pending->handler->crashes_.end()) return G_SOURCE_REMOVE;
  it->second.pending = 0;
  it->second.reloads.reloaded(std::chrono::steady_clock::now());
  App::log("WebKit içerik süreci bekleme sonrası: sayfa yeniden yükleniyor");
  webkit_web_view_reload(pending->view);
  return G_SOURCE_REMOVE;
}

GtkWidget* Handler::onCreate(WebKitWebView* view, WebKitNavigationAction* action, gpointer self) {
  auto* handler = static_cast<Handler*>(self);
  std::string url = requestUri(action ? webkit_navigation_action_get_request(action) : nullptr);
  if (url.empty()) return nullptr;
  if (!ShellRules::isCustomerPage(url)) {
    // No second window: the page that asked goes there itself.
    handler->load(view, url);
    return nullptr;
  }
  // The customer display: a view related to the opener, so it has the same scripts and bridge.
  auto* v = WEBKIT_WEB_VIEW(webkit_web_view_new_with_related_view(view));
  GdkRGBA white{1, 1, 1, 1};
  webkit_web_view_set_background_color(v, &white);
  Windowing::unzoomable(v);
  handler->attach(v);
  handler->customer_.open(v);
  return GTK_WIDGET(v);
}

void Handler::onClose(WebKitWebView* view, gpointer self) {
  static_cast<Handler*>(self)->customer_.close(view);
}

gboolean Handler::onScriptDialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer) {
  const char* message = webkit_script_dialog_get_message(dialog);
  switch (webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_ALERT:
      pageDialog(view, message, false);
      return TRUE;
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(dialog, pageDialog(view, message, true));
      return TRUE;
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
      // No question when a page is left: it goes.
      webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
      return TRUE;
    default:
      // No text-input dialog either: the page's prompt gets no answer.
      return TRUE;
  }
}
