// The customer pole display: two lines of 20 characters on a serial port of the settings, in the
// display's Turkish code page, by the ESC/POS customer-display commands or the CD5220 ones. The
// line stays open between calls; every call blocks briefly and runs off the main thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "Result.hpp"

namespace Pole {

// The page's {"lines": ["…", "…"]}: at most two texts; resolves with {"ok":true}.
App::Result<std::string> show(const nlohmann::json& args);
App::Result<std::string> clear();
// The settings changed: the open line (if any) is closed; the next call opens the new one.
void reset();

}  // namespace Pole
