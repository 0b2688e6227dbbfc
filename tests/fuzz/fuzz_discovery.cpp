// Any datagram from any sender: the first byte picks the family, the next 16 bytes are the
// address, the rest is the datagram. The decision never reads beyond what it was given, the
// IPv4-mapped form of an address is judged as the address, and a probe is exactly the trimmed text.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "App.hpp"
#include "Discovery.hpp"
#include "DiscoveryInternal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 17) return 0;
  sockaddr_storage from{};
  socklen_t len;
  uint8_t addr[16];
  std::memcpy(addr, data + 1, 16);
  if (data[0] & 1) {
    auto& a = reinterpret_cast<sockaddr_in6&>(from);
    a.sin6_family = AF_INET6;
    std::memcpy(a.sin6_addr.s6_addr, addr, 16);
    len = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(from);
    a.sin_family = AF_INET;
    std::memcpy(&a.sin_addr, addr, 4);
    len = sizeof a;
  }
  bool allowed = Discovery::allowedSender(from, len);
  if (Discovery::allowedSender(from, len - (data[0] >> 1) % len - 1)) __builtin_trap();  // short: never

  if (!(data[0] & 1)) {  // the IPv4-mapped form decides the same
    sockaddr_storage mapped{};
    auto& m = reinterpret_cast<sockaddr_in6&>(mapped);
    m.sin6_family = AF_INET6;
    m.sin6_addr.s6_addr[10] = m.sin6_addr.s6_addr[11] = 0xFF;
    std::memcpy(m.sin6_addr.s6_addr + 12, addr, 4);
    if (Discovery::allowedSender(mapped, sizeof m) != allowed) __builtin_trap();
    if ((addr[0] == 127) && !allowed) __builtin_trap();
  }

  std::string_view datagram(reinterpret_cast<const char*>(data + 17), size - 17);
  if (Discovery::isProbe(datagram) != (App::trim(App::utf8(datagram)) == "BORVEK-RARE?")) __builtin_trap();
  if (Discovery::isProbe(datagram) && datagram.find("BORVEK-RARE?") == std::string_view::npos) __builtin_trap();
  return 0;
}
