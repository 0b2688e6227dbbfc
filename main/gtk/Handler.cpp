#include "Handler.hpp"

#include <map>
#include <memory>
#include <string>

#include "App.hpp"
#include "Bridge.hpp"
#include "GLibPtr.hpp"
#include "Progress.hpp"
#include "Shell.hpp"
#include "Stack.hpp"

namespace {

struct LoadState {
  unsigned timed = 0;      // the shell load waiting for its answer, 0 for none
  std::string url;         // its address
  bool committed = false;  // the current load has its answer
  bool failed = false;     // the current load failed (WebKit still reports it finished)
};

std::map<WebKitWebView*, LoadState>& loads() {
  static std::map<WebKitWebView*, LoadState> m;
  return m;
}

unsigned nextLoad = 0;

const Bridge::Host& host() {
  static const Bridge::Host h{
      .askExit = [] { Shell::askExit(); },
      .exitNow = [] { Shell::exitNow(); },
      .miniEnter = [] { Shell::miniEnter(); },
      .miniExit = [] { Shell::miniExit(); },
      .screenList = [] { return Shell::screenList(); },
      .async = [](std::function<void()> f) { App::async(std::move(f)); },
      .onMain = [](std::function<void()> f) { App::onMain(std::move(f)); },
  };
  return h;
}

void onLoadChanged(WebKitWebView* w, WebKitLoadEvent ev, gpointer) {
  LoadState& st = loads()[w];
  if (ev == WEBKIT_LOAD_STARTED) {
    st.committed = false;
    st.failed = false;
  } else if (ev == WEBKIT_LOAD_COMMITTED) {
    st.committed = true;
  } else if (ev == WEBKIT_LOAD_FINISHED && !st.failed) {
    Progress::pageLoaded(w);
    Handler::didFinish(w);
  }
}

gboolean onLoadFailed(WebKitWebView* w, WebKitLoadEvent, gchar* uri, GError* e, gpointer) {
  LoadState& st = loads()[w];
  st.failed = true;
  st.timed = 0;
  Handler::showError(w, e, uri);
  return TRUE;  // never WebKit's own error page
}

}  // namespace

void Handler::attach(WebKitWebView* v) {
  loads()[v] = {};
  g_signal_connect(v, "destroy", G_CALLBACK(+[](WebKitWebView* w, gpointer) { loads().erase(w); }), nullptr);
  g_signal_connect(v, "user-message-received", G_CALLBACK(Handler::userMessage), nullptr);
  g_signal_connect(v, "load-changed", G_CALLBACK(onLoadChanged), nullptr);
  g_signal_connect(v, "load-failed", G_CALLBACK(onLoadFailed), nullptr);
  g_signal_connect(v, "decide-policy", G_CALLBACK(Handler::decidePolicy), nullptr);
  g_signal_connect(v, "web-process-terminated", G_CALLBACK(Handler::processTerminated), nullptr);
  g_signal_connect(v, "create", G_CALLBACK(Handler::create), nullptr);
  g_signal_connect(v, "close", G_CALLBACK(Handler::close), nullptr);
  g_signal_connect(v, "script-dialog", G_CALLBACK(Handler::scriptDialog), nullptr);
}

void Handler::timeLoad(WebKitWebView* v, const std::string& url) {
  unsigned id = ++nextLoad;
  LoadState& st = loads()[v];
  st.timed = id;
  st.url = url;
  st.committed = false;
  struct Pending {
    WebKitWebView* view;
    unsigned id;
  };
  g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, 60,
      [](gpointer p) -> gboolean {
        auto* pend = static_cast<Pending*>(p);
        auto it = loads().find(pend->view);
        if (it != loads().end() && it->second.timed == pend->id && !it->second.committed) {
          it->second.timed = 0;
          GLib::Error timedOut(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "İstek zaman aşımına uğradı"));
          Handler::showError(pend->view, timedOut.get(), it->second.url.c_str());
        }
        return G_SOURCE_REMOVE;
      },
      new Pending{v, id}, [](gpointer p) { delete static_cast<Pending*>(p); });
}

// A message of the "rare" channel: (body as JSON, address of the sending document), answered
// with (ok, value JSON or error text).
gboolean Handler::userMessage(WebKitWebView*, WebKitUserMessage* message, gpointer) {
  const char* name = webkit_user_message_get_name(message);
  if (!name || std::string(name) != "rare") return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  std::string body, uri;
  if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(ss)"))) {
    const char *b = nullptr, *u = nullptr;
    g_variant_get(params, "(&s&s)", &b, &u);
    body = b;
    uri = u;
  }
  // The message is kept until its one reply has gone (on the main thread), however late that is.
  auto kept = std::make_shared<GLib::Object<WebKitUserMessage>>(GLib::own(WEBKIT_USER_MESSAGE(g_object_ref(message))));
  Bridge::dispatch(host(), uri, body, [kept](const Bridge::Reply& r) {
    GVariant* p = g_variant_new("(bs)", r.ok, App::utf8(r.text).c_str());
    webkit_user_message_send_reply(kept->get(), webkit_user_message_new("rare", p));
    kept->reset();
  });
  return TRUE;
}

// The first finished page of the application server in the main view: the sales application
// is up; a normal start shows the till now, a start at login only notes it.
void Handler::didFinish(WebKitWebView* v) {
  if (v != Shell::view || Shell::loaded) return;
  const char* uri = webkit_web_view_get_uri(v);
  if (!uri || !Stack::isAppPage(uri)) return;
  Shell::loaded = true;
  if (App::background()) {
    App::log("rare ekranı arkada hazır (gizli)");
    return;
  }
  Shell::showMain();
}
