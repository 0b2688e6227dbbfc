// Tells the loading page which step the boot is in, while the loading page is still shown.
#include "ProgressPage.hpp"

#include "App.hpp"
#include "Shell.hpp"
#include "Stack.hpp"

namespace Progress {
namespace {

std::string current;  // main thread: the boot's step, for the loading page

void tell() {
  if (Shell::loaded || !Shell::view || current.empty()) return;
  const char* uri = webkit_web_view_get_uri(Shell::view);
  if (uri && Stack::isAppPage(uri)) return;  // the sales page is there
  webkit_web_view_evaluate_javascript(Shell::view, stepJs(current).c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

}  // namespace

void watchBoot() {
  Stack::onProgress([](const std::string& text) {
    App::onMain([text] {
      current = text;
      tell();
    });
  });
}

// The boot may be steps ahead of the loading page: it shows the step the boot is in once loaded.
void pageLoaded(WebKitWebView* v) {
  if (v == Shell::view) tell();
}

}  // namespace Progress
