// The boot's steps on the loading page of the main web view.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <utility>

#include "Progress.hpp"

namespace Progress {

// The loading page of one shell: the shell owns it, for the run.
class Page {
 public:
  // loadingView: the main web view while the sales application has not loaded yet, none after.
  explicit Page(std::function<WebKitWebView*()> loadingView) : loadingView_(std::move(loadingView)) {}
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;

  // Forwards the boot's steps to the main web view.
  void watchBoot();
  // A page finished loading in view v (the loading page gets the boot's current step).
  void pageLoaded(WebKitWebView* v);

 private:
  void tell();

  std::function<WebKitWebView*()> loadingView_;
  std::string current_;  // the boot's step, for the loading page
};

}  // namespace Progress
