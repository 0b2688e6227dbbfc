/*
 * Answers UDP probes from nearby networks with a JSON text that tells where the till is reached.
 * Starting binds the socket and runs one thread, which waits on the socket and on an eventfd
 * together; stopping writes to the eventfd, joins the thread and only then closes both
 * descriptors. The thread handle, the descriptors and the started and stopped marks are shared
 * under the state's lock. A state once stopped refuses every later start, while a failed start may
 * be tried again.
 */
#include "Discovery.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>
#include <utility>

#include "App.hpp"
#include "DiscoveryInternal.hpp"
#include "Ports.hpp"

namespace Discovery {

namespace {

// Held through a pointer so that resetForTest can swap in a whole new state.
std::unique_ptr<State>& holder() {
  static auto s = std::make_unique<State>();
  return s;
}

// Ends the responder of `s`: wakes its thread, joins it (unless the caller is that thread) and
// closes its socket, so the port is free once this returns.
void stopIn(State& s) {
  // Thread and descriptors are moved out under the lock but joined and closed outside it, so
  // nobody waits on the lock during the join. A second call finds no thread and -1 twice, and does
  // nothing more.
  std::thread responder;
  int fd, wake;
  {
    std::lock_guard g(s.lock);
    s.stopped = true;
    responder.swap(s.responder);
    fd = std::exchange(s.fd, -1);
    wake = std::exchange(s.wake, -1);
  }
  if (wake >= 0) {
    // An eventfd takes a write of exactly eight bytes. Its count stays above zero because nobody
    // reads it, so the wake is noticed even if the thread was not in poll at that moment.
    uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }
  if (responder.joinable() && responder.get_id() == std::this_thread::get_id()) {
    // asked from the responder itself: it returns once this does (the wake is set) and its two
    // descriptors stay open under it
    responder.detach();
    return;
  }
  if (responder.joinable()) responder.join();
  // Closed only after the join: a number closed earlier could be given to another file while the
  // responder still polls it.
  if (fd >= 0) ::close(fd);
  if (wake >= 0) ::close(wake);
}

}  // namespace

// Destroying a std::thread that is still joinable ends the process, so the responder is stopped
// first.
State::~State() {
  stopIn(*this);
}

State& state() {
  return *holder();
}

void resetForTest() {
  stopIn(state());
  holder() = std::make_unique<State>();
}

// The thread and its socket stay; respond reads the mark for each datagram and drops it
// unanswered.
void silence() {
  state().silenced = true;
}

void stop() {
  State& s = state();
  bool was;
  {
    std::lock_guard g(s.lock);
    // Read before stopIn, which empties the handle; the log line appears only if there was a
    // responder to stop.
    was = s.responder.joinable();
  }
  stopIn(s);
  if (was) App::log("ağda bulunma kapandı");
}

// Asks the socket itself, so a start on port 0 reports the port the system chose; 0 when no socket
// is open.
uint16_t boundPort() {
  std::lock_guard g(state().lock);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (state().fd < 0 || ::getsockname(state().fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

namespace {

// PRETTY_HOSTNAME of /etc/machine-info (what hostnamectl sets), unquoted.
std::string prettyHostName() {
  auto text = App::readFile("/etc/machine-info");
  if (!text) return "";
  size_t pos = 0;
  while (pos < text->size()) {
    size_t nl = text->find('\n', pos);
    std::string line = text->substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text->size() : nl + 1;
    if (!line.starts_with("PRETTY_HOSTNAME=")) continue;
    // 16 is the length of "PRETTY_HOSTNAME=".
    std::string v = App::trim(line.substr(16));
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      // Drops the outer quotes and each escaping backslash: "Kasa \"1\"" becomes Kasa "1".
      std::string q = v.substr(1, v.size() - 2), out;
      for (size_t i = 0; i < q.size(); ++i) {
        if (q[i] == '\\' && i + 1 < q.size()) ++i;
        out += q[i];
      }
      v = out;
    }
    // The first matching line decides; if its value is empty, hostName falls back to the system's
    // host name.
    return App::utf8(v);
  }
  return "";
}

}  // namespace

std::string hostName() {
  std::string p = prettyHostName();
  if (!p.empty()) return p;
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) == 0) return App::utf8(buf);
  return "";
}

// Connecting a UDP socket sends nothing; it only makes the system pick the route and with it the
// local address. On a till with several networks the prober thus gets the address on its own side;
// "" on failure.
std::string localIp(const sockaddr_in& prober) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  std::string ip;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&prober), sizeof prober) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
      char buf[INET_ADDRSTRLEN] = {};
      if (::inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf)) ip = buf;
    }
  }
  ::close(fd);
  return ip;
}

bool isProbe(std::string_view datagram) {
  return App::trim(App::utf8(datagram)) == "BORVEK-RARE?";
}

namespace {

bool allowedV4(uint32_t a) {  // host byte order
  auto in = [a](uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
  return in(0x7F000000, 8) || in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16) || in(0x64400000, 10) ||
         in(0xA9FE0000, 16);
}

}  // namespace

bool allowedSender(const sockaddr_storage& from, socklen_t len) {
  if (from.ss_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in)))
    return allowedV4(ntohl(reinterpret_cast<const sockaddr_in&>(from).sin_addr.s_addr));
  if (from.ss_family != AF_INET6 || len < static_cast<socklen_t>(sizeof(sockaddr_in6))) return false;
  const in6_addr& a = reinterpret_cast<const sockaddr_in6&>(from).sin6_addr;
  const uint8_t* b = a.s6_addr;
  // An IPv4 sender seen through an IPv6 socket follows the IPv4 rule. Otherwise loopback, fc00::/7
  // and fe80::/10 are allowed.
  if (IN6_IS_ADDR_V4MAPPED(&a)) return allowedV4(uint32_t(b[12]) << 24 | uint32_t(b[13]) << 16 | b[14] << 8 | b[15]);
  return IN6_IS_ADDR_LOOPBACK(&a) || (b[0] & 0xFE) == 0xFC || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80);
}

RateLimit::RateLimit(double perSecond, double burst, Clock clock)
    : rate_(perSecond), cap_(burst), tokens_(burst), now_(std::move(clock)), last_(now_()) {}

// Tokens grow with the time passed, up to the cap, and fractions are kept: at a rate of 50, 10 ms
// adds half a token. A clock that stands still or goes back adds nothing.
bool RateLimit::take() {
  auto t = now_();
  if (t > last_) {
    tokens_ = std::min(cap_, tokens_ + std::chrono::duration<double>(t - last_).count() * rate_);
    last_ = t;
  }
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

// Name and address are looked up afresh for each answer, so a renamed till or a new address shows
// without a restart. Bytes that are not UTF-8 are replaced instead of failing the dump.
std::optional<std::string> answer(std::string_view datagram, const sockaddr_in& from) {
  if (!isProbe(datagram)) return std::nullopt;
  nlohmann::json j = {{"app", "borvek-kasa"},
                      {"name", hostName()},
                      {"ip", localIp(from)},
                      {"port", Stack::lanPort},
                      {"version", App::version()}};
  try {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (...) {
    return std::nullopt;
  }
}

void start() {
  startOn(Stack::discoveryPort);
}

namespace {

// Answers probes on fd until the wake descriptor is written to.
void respond(int fd, int wake) {
  char buf[512];
  RateLimit limit;
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      // A signal only interrupts the wait; another error ends the thread, whose handle and
      // descriptors stopIn still cleans up.
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the socket, so a steady stream of datagrams cannot hold up a stop.
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) continue;
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    // Poll may report a datagram that is gone by the time it is read; a blocking read would then
    // sit there and miss the wake.
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 1 || from.ss_family != AF_INET || !allowedSender(from, len)) continue;
    std::string_view datagram(buf, static_cast<size_t>(n));
    // The token is taken last, so datagrams that are no probe use up none of the allowance.
    if (state().silenced || !isProbe(datagram) || !limit.take()) continue;
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(from);
    auto reply = answer(datagram, v4);
    if (!reply) continue;
    ::sendto(fd, reply->data(), reply->size(), 0, reinterpret_cast<const sockaddr*>(&v4), sizeof v4);
  }
}

}  // namespace

void startOn(uint16_t port) {
  State& s = state();
  // Held to the end, so two starts cannot both bind, and a stop cannot see the thread before its
  // descriptors are stored.
  std::lock_guard g(s.lock);
  if (s.started || s.stopped) return;
  const std::string where = "UDP " + std::to_string(port);
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  bool ok = fd >= 0;
  if (ok) {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  if (!ok) {
    App::log("ağda bulunma açılamadı (" + where + "); terminaller kasaya IP ile bağlanabilir");
    if (fd >= 0) ::close(fd);
    return;
  }
  int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    App::log("ağda bulunma açılamadı (" + where + "): " + std::generic_category().message(errno));
    ::close(fd);
    return;
  }
  // Only senders of this machine and the shop's own networks get an answer, and at most 50 a
  // second in all, so the responder can neither be asked from afar nor used to flood anyone.
  // Whatever is dropped is dropped quietly: a flood must not fill the log either.
  try {
    s.responder = std::thread(respond, fd, wake);
  } catch (const std::system_error& e) {
    App::log("ağda bulunma açılamadı (" + where + "): " + e.what());
    ::close(fd);
    ::close(wake);
    return;
  }
  // Stored only once the thread runs; until then each failing path closes what it opened, and
  // `started` stays false.
  s.fd = fd;
  s.wake = wake;
  s.started = true;
  App::log("ağda bulunma açık (" + where + ")");
}

}  // namespace Discovery
