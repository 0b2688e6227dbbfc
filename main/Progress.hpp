// Boot progress on the loading page: the loading script may define BorvekLoading.step(text).
#pragma once

#include <string>

namespace Progress {

// Script that hands `text` to the loading script's optional step hook; does nothing without it.
std::string stepJs(const std::string& text);

// GTK program: forwards the boot's steps to the main web view (defined with the shell).
void watchBoot();
// GTK program: a page finished loading in view v (the loading page gets the boot's current step).
void pageLoaded(struct _WebKitWebView* v);

}  // namespace Progress
