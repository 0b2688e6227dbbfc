// What the window side (gtk/Handler.cpp) and the web-process extension (webext/RareExt.cpp) say
// to each other: one user message name both ways, a request of the page's message and the address
// of the document that sent it, and the reply that settles the page's promise. (The extension's
// start data is a boolean: true for a web view with the bridge.)
#pragma once

namespace BridgeWire {

inline constexpr const char* messageName = "rare";
// the request: (body as JSON text, address of the sending document)
inline constexpr const char* requestType = "(ss)";
inline constexpr const char* requestRead = "(&s&s)";  // the same, read without copies
// an event of the till for the sales page (window side to page): (event name, its detail as JSON
// text); the extension dispatches it on the window of the top frame, only for a page of the local
// application server
inline constexpr const char* eventName = "rare-event";
inline constexpr const char* eventType = "(ss)";
inline constexpr const char* eventRead = "(&s&s)";
// the reply: (resolved, the value's JSON text or the error text)
inline constexpr const char* replyType = "(bs)";
inline constexpr const char* replyRead = "(b&s)";  // the same, read without copies

}  // namespace BridgeWire
