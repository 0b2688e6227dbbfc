// The private server stack as the rest of the till sees it (its ports and the sales server's
// address are in Ports.hpp): the boot set going early, its end, the sync loop's kick and the
// orderly stop. Everything else of the stack is its own (StackInternal.hpp).
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "Ports.hpp"
#include "Result.hpp"

namespace Stack {

// The boot on a worker, started as early as the program can, so the servers come up while the
// window is made. Returns once the boot has set the web servers and the database server going, or
// after headStart at the latest (a first start copies files first). A second call only waits.
void bootAhead(std::chrono::milliseconds headStart);
// Runs then(true when the boot succeeded) when the boot has ended, on the boot's worker or at once;
// starts the boot first if nobody has. A failed boot has already requested its fatal alert.
void afterBoot(std::function<void(bool)> then);
// The loading page may show which step the boot is in.
void onProgress(std::function<void(const std::string&)> hook);
// Runs the background sync now instead of at its next minute.
void syncNow();
// The database answers the till the way its scripts reach it: a `SELECT 1` over the scripts' own
// connection settings (address, port, the stored password, TLS checked against the cluster's
// authority with verify-full and channel binding). Blocks for up to a few seconds: never on the main
// thread. A failure's detail says why; none before the boot has set the settings.
App::Result<void> dbAnswers();
// Stops what the stack started, in order: first the watch that restarts servers, then the web
// servers and scripts, then the database server; the agent only when the session ends.
void shutdown();
// Another account took a web port of the stack while the till ran: nothing of the sales server's
// address is loaded any more (the till is on its way out with the alert that names the port).
bool portTaken();

// The desktop session ends (log-out, power-off): the shutdown that follows ends the agent too, which
// otherwise outlives every quit and restart of the till.
void sessionEnds();

// The program's keeper of the agent: `borvek-rare --ajan NODE SCRIPT` runs the agent as its child
// and ends it with the desktop session it was started in.
inline const std::string agentFlag = "--ajan";
int agentMain(int argc, char** argv);

}  // namespace Stack
