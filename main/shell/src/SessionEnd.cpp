/*
 * Maps session messages to steps and hands out the start-up id, read once and then cached.
 */
#include "SessionEnd.hpp"

#include <cstdlib>

namespace SessionEnd {

Step step(std::string_view message) {
  if (message == "QueryEndSession") return Step::allow;
  if (message == "CancelEndSession") return Step::resume;
  if (message == "EndSession" || message == "Stop") return Step::end;
  return Step::none;
}

const std::string& startupId() {
  static const std::string id = [] {
    const char* v = std::getenv("DESKTOP_AUTOSTART_ID");
    // Copied before unsetenv, after which the pointer from getenv may no longer be valid.
    std::string s = v ? v : "";
    ::unsetenv("DESKTOP_AUTOSTART_ID");
    return s;
  }();
  return id;
}

}  // namespace SessionEnd
