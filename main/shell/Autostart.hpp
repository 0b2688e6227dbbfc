// Start at login through an XDG autostart entry whose Exec starts this bundle's program hidden.
#pragma once

#include <string>

#include "Result.hpp"

namespace Autostart {

std::string path(const std::string& appId);  // $XDG_CONFIG_HOME/autostart/<appId>.desktop
// On when the entry exists and is neither Hidden=true nor X-GNOME-Autostart-enabled=false.
bool enabled(const std::string& file);
// The entry's text for the program at `program`.
std::string entry(const std::string& program);
// Quotes one argument for a desktop entry's Exec key (value escaping included).
std::string execArg(const std::string& arg);
// Writes (on) or removes (off) the entry for the program at `program` ("": the bundle was not
// found); a failure's detail is the system's reason.
App::Result<void> set(const std::string& file, const std::string& program, bool on);

}  // namespace Autostart
