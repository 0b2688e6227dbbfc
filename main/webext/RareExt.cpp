// Runs inside WebKit's web process. Gives every frame of a bridged web view its own "rare"
// channel, window.webkit.messageHandlers.rare.postMessage(body), which returns a promise. Each
// message goes to the till with the address of the document that sent it, taken from the frame
// itself, so the till can tell the sales page from a foreign frame inside it; the till's reply
// settles the promise. Web views made without the bridge get no channel at all.
#include <webkit2/webkit-web-extension.h>

#include <string>

#include "BridgeWire.hpp"
#include "GLibPtr.hpp"

namespace {

// What the extension remembers in its web process: the extension object it was given, and the
// number of the last document it made a channel for.
struct State {
  WebKitWebExtension* extension = nullptr;
  guint64 nextDocument = 0;
};
State& state() {
  static State s;
  return s;
}

// A channel belongs to one document of one frame: after the frame has moved on to another
// document, a function kept from the old one no longer speaks for it.
struct Binding {
  guint64 page;
  GWeakRef frame;
  guint64 document;
};

void freeBinding(gpointer p) {
  auto* binding = static_cast<Binding*>(p);
  g_weak_ref_clear(&binding->frame);
  delete binding;
}

const char* documentKey = "rare-document";

// Settles the page's promise: settle(true, value) or settle(false, error text).
void settle(JSCValue* fn, bool ok, JSCValue* value) {
  GLib::own(jsc_value_function_call(fn, G_TYPE_BOOLEAN, ok, JSC_TYPE_VALUE, value, G_TYPE_NONE));
  jsc_context_clear_exception(jsc_value_get_context(fn));
}

void fail(JSCValue* fn, const char* text) {
  auto error = GLib::own(jsc_value_new_string(jsc_value_get_context(fn), text));
  settle(fn, false, error.get());
}

void onReply(GObject* source, GAsyncResult* result, gpointer data) {
  auto settleFn = GLib::own(static_cast<JSCValue*>(data));
  JSCValue* fn = settleFn.get();
  GLib::Error error;
  auto reply = GLib::own(webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, error.out()));
  GVariant* params = reply ? webkit_user_message_get_parameters(reply.get()) : nullptr;
  if (!reply) {
    // No log in the web process: the till's refusal or failure reaches the page's promise.
    fail(fn, error ? error.message() : "yanıt yok");
  } else if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(BridgeWire::replyType))) {
    fail(fn, "geçersiz yanıt");
  } else {
    gboolean ok = FALSE;
    const char* text = nullptr;
    g_variant_get(params, BridgeWire::replyRead, &ok, &text);
    if (ok) {
      if (auto value = GLib::own(jsc_value_new_from_json(jsc_value_get_context(fn), text))) {
        settle(fn, true, value.get());
      } else {
        jsc_context_clear_exception(jsc_value_get_context(fn));
        fail(fn, "geçersiz yanıt");
      }
    } else {
      fail(fn, text);
    }
  }
}

// The native half of postMessage: send(body, settle).
void send(JSCValue* body, JSCValue* done, gpointer data) {
  auto* binding = static_cast<Binding*>(data);
  if (!jsc_value_is_function(done)) return;
  JSCContext* ctx = jsc_value_get_context(done);

  WebKitWebPage* page = webkit_web_extension_get_page(state().extension, binding->page);
  if (!page) return fail(done, "izin yok");

  // The sender is the document this channel was made for, while it is still the frame's
  // document; otherwise the till hears no address and refuses.
  std::string uri;
  if (auto frame = GLib::own(static_cast<WebKitFrame*>(g_weak_ref_get(&binding->frame)))) {
    auto doc = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(frame.get()), documentKey));
    const char* u = webkit_frame_get_uri(frame.get());
    if (doc == binding->document && u) uri = u;
  }

  GLib::Chars json(jsc_value_to_json(body, 0));
  if (!json) jsc_context_clear_exception(ctx);  // undefined, a function, a cycle: no body
  GVariant* params = g_variant_new(BridgeWire::requestType, json ? json.get() : "null", uri.c_str());
  WebKitUserMessage* msg = webkit_user_message_new(BridgeWire::messageName, params);
  webkit_web_page_send_message_to_view(page, msg, nullptr, onReply, g_object_ref(done));
}

// Defines window.webkit.messageHandlers.rare on top of the native function. The page's own
// scripts run later, so the Promise and Error used here are the engine's.
const char* factory =
    "(function(send){"
    "var P=Promise,E=Error,freeze=Object.freeze;"
    "function postMessage(body){"
    "return new P(function(resolve,reject){"
    "send(body,function(ok,v){if(ok)resolve(v);else reject(new E(v));});});}"
    "if(typeof window.webkit!=='undefined')return;"
    "Object.defineProperty(window,'webkit',{value:freeze({messageHandlers:freeze({rare:freeze({postMessage:postMessage}"
    ")})}),"
    "configurable:false,enumerable:false,writable:false});"
    "})";

void onWindowObjectCleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  auto context = GLib::own(webkit_frame_get_js_context_for_script_world(frame, world));
  JSCContext* ctx = context.get();
  // The first, empty document of a new window hands its window object on to a page of the same
  // origin (window.open): the channel already on that window speaks for the page.
  if (auto has = GLib::own(jsc_context_evaluate(ctx, "typeof window.webkit!=='undefined'", -1))) {
    if (jsc_value_is_boolean(has.get()) && jsc_value_to_boolean(has.get())) return;
  }
  jsc_context_clear_exception(ctx);
  guint64 doc = ++state().nextDocument;
  g_object_set_data(G_OBJECT(frame), documentKey, GSIZE_TO_POINTER(doc));

  auto* binding = new Binding{webkit_web_page_get_id(page), {}, doc};
  g_weak_ref_init(&binding->frame, frame);
  auto native = GLib::own(jsc_value_new_function(ctx, nullptr, G_CALLBACK(send), binding, freeBinding, G_TYPE_NONE, 2,
                                                 JSC_TYPE_VALUE, JSC_TYPE_VALUE));
  auto make = GLib::own(jsc_context_evaluate(ctx, factory, -1));
  if (make && jsc_value_is_function(make.get()))
    GLib::own(jsc_value_function_call(make.get(), JSC_TYPE_VALUE, native.get(), G_TYPE_NONE));
  jsc_context_clear_exception(ctx);
}

// An event of the till for the page: dispatched on the top frame's window as a CustomEvent whose
// detail is the event's JSON, only while that frame shows a page of the local application server.
bool localAppPage(const char* uri) {
  if (!uri) return false;
  GUri* u = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (!u) return false;
  const char* scheme = g_uri_get_scheme(u);
  const char* host = g_uri_get_host(u);
  bool ok = scheme && g_ascii_strcasecmp(scheme, "http") == 0 && host && g_str_equal(host, "127.0.0.1") &&
            g_uri_get_port(u) == 8090;
  g_uri_unref(u);
  return ok;
}

const char* dispatcher = "(function(n,d){window.dispatchEvent(new CustomEvent(n,{detail:d}));})";

gboolean onPageMessage(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  const char* name = webkit_user_message_get_name(message);
  if (!name || !g_str_equal(name, BridgeWire::eventName)) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(BridgeWire::eventType))) return TRUE;
  const char *event = nullptr, *detail = nullptr;
  g_variant_get(params, BridgeWire::eventRead, &event, &detail);
  // the top frame is the page's own document: the one place its events belong
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitFrame* frame = webkit_web_page_get_main_frame(page);
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (!frame || !localAppPage(webkit_frame_get_uri(frame))) return TRUE;
  auto context = GLib::own(webkit_frame_get_js_context(frame));
  JSCContext* ctx = context.get();
  auto fn = GLib::own(jsc_context_evaluate(ctx, dispatcher, -1));
  auto d = GLib::own(jsc_value_new_from_json(ctx, detail));
  if (fn && d && jsc_value_is_function(fn.get()))
    GLib::own(jsc_value_function_call(fn.get(), G_TYPE_STRING, event, JSC_TYPE_VALUE, d.get(), G_TYPE_NONE));
  jsc_context_clear_exception(ctx);
  return TRUE;
}

// A receipt's view: nothing but the document itself and data: addresses is ever loaded.
gboolean blockRequest(WebKitWebPage*, WebKitURIRequest* request, WebKitURIResponse*, gpointer) {
  const char* uri = webkit_uri_request_get_uri(request);
  return !(uri && (g_str_has_prefix(uri, "data:") || g_str_has_prefix(uri, "about:")));
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* ext,
                                                                               const GVariant* data) {
  auto* v = const_cast<GVariant*>(data);
  if (v && g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) && g_str_equal(g_variant_get_string(v, nullptr), "fis")) {
    g_signal_connect(ext, "page-created", G_CALLBACK(+[](WebKitWebExtension*, WebKitWebPage* page, gpointer) {
                       g_signal_connect(page, "send-request", G_CALLBACK(blockRequest), nullptr);
                     }),
                     nullptr);
    return;
  }
  // Only web views made with the bridge ask for the channel.
  if (!v || !g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN) || !g_variant_get_boolean(v)) return;
  state().extension = ext;
  g_signal_connect(ext, "page-created", G_CALLBACK(+[](WebKitWebExtension*, WebKitWebPage* page, gpointer) {
                     g_signal_connect(page, "user-message-received", G_CALLBACK(onPageMessage), nullptr);
                   }),
                   nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(onWindowObjectCleared),
                   nullptr);
}
