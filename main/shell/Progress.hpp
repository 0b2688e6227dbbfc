// Boot progress on the loading page: the loading script may define BorvekLoading.step(text).
#pragma once

#include <string>

namespace Progress {

// Script that hands `text` to the loading script's optional step hook; does nothing without it.
std::string stepJs(const std::string& text);

}  // namespace Progress
