#include "ShellText.hpp"

#include <glib.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <vector>

#include "GLibPtr.hpp"
#include "Ports.hpp"

namespace ShellText {

const std::string hardeningCss =
    "body{-webkit-user-select:none;user-select:none} "
    "input,textarea,[contenteditable=\"true\"]{-webkit-user-select:text;user-select:text}";

const std::string hardeningJs =
    "(function(){"
    "function no(e){e.preventDefault();return false;}"
    "document.addEventListener('contextmenu',no,true);"
    "document.addEventListener('dragstart',no,true);"
    "document.addEventListener('drop',no,true);"
    "var s=document.createElement('style');"
    "s.textContent='" +
    hardeningCss +
    "';"
    "document.addEventListener('DOMContentLoaded',function(){if(document.head)document.head.appendChild(s);});"
    "})();";

const std::string bridgeJs =
    "(function(){"
    "var w=window,k=w.webkit,m=k&&k.messageHandlers,h=m&&m.rare;"
    "if(!h||typeof h.postMessage!=='function'||typeof w.__TAURI__!=='undefined')return;"
    "function invoke(cmd,args){return h.postMessage({cmd:cmd,args:args||{}});}"
    "var win={close:function(){return invoke('exit_app');},"
    "destroy:function(){return invoke('exit_decision',{canExit:true});}};"
    "w.__TAURI__={core:{invoke:invoke},window:{getCurrentWindow:function(){return win;}}};"
    "if(!w.getScreenDetails){w.getScreenDetails=function(){"
    "return invoke('screen_list').then(function(s){return{screens:s};});};}"
    "})();";

const std::string hideGuardJs =
    "if(window.__POS_EXIT_GUARD__){window.__POS_EXIT_GUARD__();}"
    "else{window.__TAURI__.core.invoke('exit_decision',{canExit:true});}";

const std::string cartOpenJs = "(typeof posHasOpenCart==='function'&&posHasOpenCart())===true";

const std::string errorHtml =
    "<!doctype html><html lang=\"tr\"><head><meta charset=\"utf-8\"><title>Borvek Rare</title><style>"
    "html,body{margin:0;height:100%;background:#f1f5f9;font-family:-apple-system,'Segoe UI',Arial,sans-serif;"
    "color:#0f172a}"
    ".w{height:100%;display:flex;align-items:center;justify-content:center;padding:16px;box-sizing:border-box}"
    ".c{background:#fff;border-radius:18px;box-shadow:0 10px 40px rgba(15,23,42,.12);padding:34px 38px;"
    "max-width:470px;text-align:center}"
    ".i{width:56px;height:56px;border-radius:50%;background:#fef3c7;color:#b45309;display:flex;"
    "align-items:center;justify-content:center;margin:0 auto 16px;font-size:30px;font-weight:800}"
    "h1{font-size:20px;margin:0 0 10px}"
    "p{font-size:14px;line-height:1.55;color:#475569;margin:0 0 20px}"
    "button{background:#2563eb;color:#fff;border:0;border-radius:10px;padding:12px 28px;font-size:15px;"
    "font-weight:700;cursor:pointer}"
    "small{display:block;margin-top:14px;color:#94a3b8;font-size:12px}"
    "</style></head><body><div class=\"w\"><div class=\"c\"><div class=\"i\">!</div>"
    "<h1>Rare hizmeti yanıt vermiyor</h1>"
    "<p>Kasanın yerel hizmetine şu an ulaşılamıyor. Kaydedilen satışlarınız kasada duruyor, kaybolmadı. "
    "Birkaç saniye içinde kendiliğinden yeniden bağlanılır; olmazsa kasa uygulamasını kapatıp yeniden açın.</p>"
    "<button type=\"button\" onclick=\"go()\">Yeniden dene</button>"
    "<small>Bağlantı bekleniyor…</small></div></div>"
    "<script>var U=__URL__;function go(){location.href=U;}"
    "setInterval(function(){fetch('" +
    Stack::appUrl +
    "/public/pos/login.php',{mode:'no-cors',cache:'no-store'})"
    ".then(function(){go();},function(){});},3000);</script></body></html>";

std::string badgeCountJs(int count) {
  return "(function(n){var e=document.getElementById('rare-adet');if(!e){e=document.createElement('div');"
         "e.id='rare-adet';e.style.cssText='position:fixed;top:3px;right:4px;min-width:22px;padding:1px 6px;"
         "border-radius:11px;background:#dc2626;color:#fff;font:700 14px Arial,sans-serif;text-align:center';"
         "document.body.appendChild(e);}e.textContent=String(n);e.hidden=!n;})(" +
         std::to_string(count) + ");";
}

std::string versionJs(std::string_view version, std::string_view serial) {
  std::string js;
  js += "window.__APP_VERSION__='";
  js += version;
  js += "';window.__BV_DEVICE_SERIAL__='";
  js += serial;
  js += "';window.__BV_BG_SYNC__=1;";
  js +=
      "document.addEventListener('DOMContentLoaded',function(){var e=document.getElementById('bv-app-ver');"
      "if(e)e.textContent='v'+window.__APP_VERSION__;});";
  return js;
}

std::string dataUri(std::string_view bytes, std::string_view mime) {
  GLib::Chars b64(g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size()));
  return "data:" + std::string(mime) + ";base64," + b64.get();
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  if (from.empty()) return text;
  size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

std::string loadingPage(std::string script, const std::optional<std::string>& logoUri) {
  if (logoUri) script = replaceAll(std::move(script), "/public/shared/assets/logo/zenarteks-logo.webp", *logoUri);
  script = replaceAll(std::move(script), "</script", "<\\/script");
  return "<!doctype html><html lang=\"tr\"><head><meta charset=\"utf-8\"><style>html,body{margin:0;height:100%;"
         "background:#fff;overflow:hidden}</style><script data-delay=\"3000000\">" +
         script +
         "</script></head><body><script>window.addEventListener('load',function(){if(window.BorvekLoading)"
         "BorvekLoading.show();});</script></body></html>";
}

std::string errorPage(const std::string& target) {
  // A JSON string literal of the target; "/" written as "\/" so "</script" cannot end the script.
  std::string literal = nlohmann::json(target).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  literal = replaceAll(std::move(literal), "/", "\\/");
  return replaceAll(errorHtml, "__URL__", literal);
}

namespace {

std::vector<double> numbers(const std::string& text) {
  std::vector<double> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('x', start);
    if (end == std::string::npos) end = text.size();
    std::string piece = text.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    // The whole piece must be the number: no white space, no trailing characters.
    if (g_ascii_isspace(piece.front())) continue;
    char* stop = nullptr;
    errno = 0;
    double v = g_ascii_strtod(piece.c_str(), &stop);
    if (stop == piece.c_str() || *stop != '\0') continue;
    out.push_back(v);
  }
  return out;
}

}  // namespace

ScreenList::Rect fit(const ScreenList::Rect& visible, const std::optional<std::string>& preferred) {
  std::vector<double> n = numbers(preferred.value_or(""));
  if (n.size() != 2) return visible;
  // A size that is zero, negative or not a number cannot make a window: fill the area.
  if (!(n[0] > 0) || !(n[1] > 0)) return visible;
  double w = std::min(visible.width, n[0]);
  double h = std::min(visible.height, n[1]);
  return ScreenList::Rect{visible.x + visible.width / 2 - w / 2, visible.y + visible.height / 2 - h / 2, w, h};
}

}  // namespace ShellText
