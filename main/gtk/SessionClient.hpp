// The till as a client of the desktop's session manager (org.gnome.SessionManager on the session
// bus): the log-out question, its cancellation and the real end of the session.
#pragma once

#include <string>

namespace SessionClient {

// Registers with the session manager whenever one is on the session bus (again after it
// restarts). The question whether the session may end is answered yes and the till keeps
// serving, since another program may object and the log-out be cancelled; only the end of the
// session calls `end`, which stops the stack in order and ends the process.
void watch(const std::string& appId, void (*end)());

}  // namespace SessionClient
