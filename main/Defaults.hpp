// User defaults: a small key file in $XDG_CONFIG_HOME/BorvekRare/.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "Result.hpp"

namespace Defaults {

std::string path();                    // the key file
bool getBool(const std::string& key);  // absent or unreadable: false
std::optional<std::string> getString(const std::string& key);
// A setting saved, or why not: a file that cannot be read (other settings would be lost with
// it) or written. A file that is no key file is replaced.
App::Result<void> setBool(const std::string& key, bool value);
App::Result<void> setString(const std::string& key, const std::string& value);
// Several settings saved together, in one write: all of them or none.
App::Result<void> setStrings(const std::map<std::string, std::string>& values);

}  // namespace Defaults
