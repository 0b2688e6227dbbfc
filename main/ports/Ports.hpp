// The till's fixed ports and the sales server's address: the one place every part of the till
// (the stack that opens them, the discovery answer, the bridge's sender check, the shell's pages)
// takes them from. The names stay in the stack's namespace, whose servers listen on them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace Stack {

constexpr int appPort = 8090;    // the till's own sales server, on 127.0.0.1
constexpr int lanPort = 8095;    // the same application for the shop's network
constexpr int pgPort = 5437;     // the database server, on 127.0.0.1
constexpr int agentPort = 8631;  // the agent
constexpr uint16_t discoveryPort = 8096;
inline const std::string appUrl = "http://127.0.0.1:8090";
// A page of the local application server: its address begins with appUrl.
inline bool isAppPage(std::string_view url) {
  return url.starts_with(appUrl);
}

}  // namespace Stack
