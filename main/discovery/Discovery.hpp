// LAN discovery: terminals of the shop send "BORVEK-RARE?" to UDP 8096 and get the till's
// name, address, LAN port and version back.
#pragma once

namespace Discovery {

// Answers the shop's terminals from a thread of its own, once per process.
void start();
// Answers no probe any more: the port it announces is no longer the till's.
void silence();
// Stops the responder and waits for its thread, then frees the port; at the till's end. It never
// starts again.
void stop();

}  // namespace Discovery
