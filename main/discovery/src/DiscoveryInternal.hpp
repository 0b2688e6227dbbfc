// The discovery responder's own pieces: the probe, the senders it answers, the reply and its rate
// limit, for its own file, its tests and the fuzz harness.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "Discovery.hpp"

namespace Discovery {

// What the responder remembers for the run. The thread waits on its socket and on `wake`, which
// the stop writes to; the stop joins it and closes both. Once stopped it never starts again.
struct State {
  std::mutex lock;  // guards the rest but the two flags
  std::atomic<bool> started{false};
  std::atomic<bool> silenced{false};
  bool stopped = false;
  int fd = -1;    // the bound socket
  int wake = -1;  // an eventfd
  std::thread responder;
  ~State();  // stops the responder
};
State& state();
// Test hook: stops the responder and starts over with a new state.
void resetForTest();

// The responder on `port` (0: a free one, see boundPort); start() is startOn(Stack::discoveryPort).
void startOn(uint16_t port);
// The port the responder's socket is bound to, 0 without one.
uint16_t boundPort();

std::string localIp(const sockaddr_in& prober);
// The reply to one datagram, or none when it is not a probe.
std::optional<std::string> answer(std::string_view datagram, const sockaddr_in& from);
std::string hostName();  // the pretty host name where one is set, else the host name

// The datagram, decoded and trimmed, is "BORVEK-RARE?".
bool isProbe(std::string_view datagram);
// Senders the responder answers: this machine and the shop's own networks. IPv4 loopback,
// private (10/8, 172.16/12, 192.168/16), shared (100.64/10) and link-local (169.254/16); IPv6
// loopback, unique-local (fc00::/7), link-local (fe80::/10) and the IPv4-mapped forms of the
// allowed IPv4 addresses. `len` is the length the receive reported.
bool allowedSender(const sockaddr_storage& from, socklen_t len);

// A token bucket: at most `burst` answers at once, refilled at `perSecond`; the clock is injected.
class RateLimit {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit RateLimit(double perSecond = 50, double burst = 50, Clock now = std::chrono::steady_clock::now);
  bool take();  // true: one answer may go out now

 private:
  double rate_, cap_, tokens_;
  Clock now_;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace Discovery
