// The end of a desktop session as the session manager announces it to a registered client
// (org.gnome.SessionManager's ClientPrivate messages), free of GTK: what the till does on each.
#pragma once

#include <string>
#include <string_view>

namespace SessionEnd {

enum class Step {
  none,    // not a message about the end of the session
  allow,   // "may the session end?": yes, and the till keeps serving (the log-out may still be cancelled)
  resume,  // the log-out was cancelled: the till keeps serving
  end,     // the session ends now: the stack is stopped in order and the till exits
};

// The step for a message of the session manager ("QueryEndSession", "CancelEndSession",
// "EndSession", "Stop").
Step step(std::string_view message);

// The start-up id the session manager gave this process when it started it from the autostart
// entry (DESKTOP_AUTOSTART_ID), "" when there is none. The first call takes it out of the
// environment, so the servers the till starts and a till restarted by an update never claim it:
// call it before any other thread runs.
const std::string& startupId();

}  // namespace SessionEnd
