// Tells the loading page which step the boot is in, while the loading page is still shown.
#include "ProgressPage.hpp"

#include "App.hpp"
#include "Stack.hpp"

namespace Progress {

void Page::tell() {
  WebKitWebView* view = loadingView_();
  if (!view || current_.empty()) return;
  const char* uri = webkit_web_view_get_uri(view);
  if (uri && Stack::isAppPage(uri)) return;  // the sales page is there
  webkit_web_view_evaluate_javascript(view, stepJs(current_).c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void Page::watchBoot() {
  Stack::onProgress([this](const std::string& text) {
    App::onMain([this, text] {
      current_ = text;
      tell();
    });
  });
}

// The boot may be steps ahead of the loading page: it shows the step the boot is in once loaded.
void Page::pageLoaded(WebKitWebView* v) {
  if (v && v == loadingView_()) tell();
}

}  // namespace Progress
