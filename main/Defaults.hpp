// User defaults: a small key file in $XDG_CONFIG_HOME/BorvekRare/.
#pragma once

#include <optional>
#include <string>

namespace Defaults {

std::string path();                    // the key file
bool getBool(const std::string& key);  // absent or unreadable: false
void setBool(const std::string& key, bool value);
std::optional<std::string> getString(const std::string& key);
void setString(const std::string& key, const std::string& value);

}  // namespace Defaults
