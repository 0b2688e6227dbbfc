// The boot's steps on the loading page of the main web view.
#pragma once

#include <webkit2/webkit2.h>

#include "Progress.hpp"

namespace Progress {

// Forwards the boot's steps to the main web view.
void watchBoot();
// A page finished loading in view v (the loading page gets the boot's current step).
void pageLoaded(WebKitWebView* v);

}  // namespace Progress
