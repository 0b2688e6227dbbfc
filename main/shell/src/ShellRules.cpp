/*
 * Decides what the shell's web views may do, from plain values passed in by the caller. The mini
 * page and navigation work as a pair: the page's script goes to miniLeaveUrl, and navigation
 * recognises that address and answers miniLeave. Reloads is the only part with state; its caller
 * reports each end through ended and each new load through reloaded.
 */
#include "ShellRules.hpp"

#include <algorithm>
#include <iterator>

#include "GLibPtr.hpp"

namespace ShellRules {

const std::string miniLeaveUrl = "https://borvek-rare.invalid/mini-exit";

std::string miniPage(const std::optional<std::string>& imageUri) {
  // The URI goes into the src attribute unescaped, so it must not contain a double quote.
  std::string badge = imageUri ? "<img src=\"" + *imageUri + "\" alt=\"Borvek\">" : std::string("<b>Borvek</b>");
  return "<!doctype html><html lang=\"tr\"><head><meta charset=\"utf-8\"><style>"
         "*{margin:0;box-sizing:border-box}html,body{width:100%;height:100%;overflow:hidden;background:#fff;"
         "display:flex;align-items:center;justify-content:center;cursor:pointer;user-select:none;"
         "-webkit-user-select:none;font:800 28px -apple-system,Arial,sans-serif;color:#1d4ed8}"
         "img{max-width:88%;max-height:78%;-webkit-user-drag:none;pointer-events:none}"
         "</style></head><body title=\"Kasaya dönmek için çift tıklayın\">" +
         badge + "<script>function back(){location.href='" + miniLeaveUrl +
         "';}document.addEventListener('dblclick',back);document.addEventListener('keydown',function(e){"
         "if(e.key==='Enter'||e.key==='Escape'||e.key===' ')back();});</script></body></html>";
}

Nav navigation(bool mainView, bool customerWindow, std::string_view url) {
  if (mainView || customerWindow) return Nav::allow;
  // Matched by prefix, so the address still counts with something appended to it.
  if (url.starts_with(miniLeaveUrl)) return Nav::miniLeave;
  if (url.starts_with("about:") || url.starts_with("data:")) return Nav::allow;
  return Nav::cancel;
}

std::string lastPathComponent(std::string_view url) {
  std::string text(url);
  // The path stays encoded until it has been split, so an escaped slash does not separate
  // components: "/x/a%2Fb" gives "a/b", not "b".
  GLib::Uri uri(g_uri_parse(text.c_str(), GUriFlags(G_URI_FLAGS_ENCODED_PATH | G_URI_FLAGS_PARSE_RELAXED), nullptr));
  if (!uri) return "";
  std::string path = g_uri_get_path(uri.get());
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path == "/") return path;
  std::string last = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  // Decoded as a browser shows it; an escape that cannot be decoded stays as written.
  if (GLib::Chars plain{g_uri_unescape_string(last.c_str(), nullptr)}) last = plain.get();
  return last;
}

bool isCustomerPage(std::string_view url) {
  return lastPathComponent(url) == "customer.html";
}

Away awayTo(bool statusNotifierHost, bool xembedTray) {
  return statusNotifierHost || xembedTray ? Away::tray : Away::windowList;
}

const std::string windowListNoteTitle = "Borvek Rare kapanmadı";
const std::string windowListNoteText =
    "Kasa arka planda çalışıyor. Geri getirmek için Etkinlikler'i ya da Alt+Tab'ı kullanın.";

Reloads::Next Reloads::ended(Time now) {
  // Without an earlier reload the row starts at 1. After a reload at 0 s, an end at 10 s makes the
  // row 2, while one at 30 s or later starts again at 1.
  row_ = reloadedAt_ && now - *reloadedAt_ < calm ? row_ + 1 : 1;
  constexpr size_t last = std::size(backoff) - 1;
  // Row 1 reads index 0 and waits 0 s, row 3 waits 2 s, and row 5 and beyond stay at 15 s.
  return {Seconds(backoff[std::min(static_cast<size_t>(row_ - 1), last)]), row_};
}

// Call it when the load starts, not when the end is reported: the calm period is measured from
// here, so the backoff wait does not count towards it.
void Reloads::reloaded(Time now) {
  reloadedAt_ = now;
}

}  // namespace ShellRules
