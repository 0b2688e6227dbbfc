// LAN discovery: which datagrams are probes, the reply, and the real responder on UDP 8096.
#include "Discovery.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>

#include "App.hpp"
#include "DiscoveryInternal.hpp"
#include "support.hpp"

using namespace testsupport;

namespace {
sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}
}  // namespace

TEST(Discovery, whichDatagramsAreProbes) {
  struct Case {
    std::string bytes;
    bool probe;
  } cases[] = {
      {"BORVEK-RARE?", true},
      {"BORVEK-RARE?\n", true},
      {"  BORVEK-RARE?\r\n\t", true},
      {"borvek-rare?", false},
      {"BORVEK-RARE", false},
      {"", false},
      {"BORVEK-RARE?\xff", false},
      {"\xff"
       "BORVEK-RARE?",
       false},
      {std::string(511, ' ') + "?", false},
      {"BORVEK-RARE?" + std::string(500, ' '), true},
  };
  auto from = loopback(40000);
  for (const auto& c : cases) EXPECT_EQ(Discovery::answer(c.bytes, from).has_value(), c.probe) << c.bytes.size();
}

TEST(Discovery, replyNamesThisTill) {
  auto reply = Discovery::answer("BORVEK-RARE?", loopback(40000));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->find(": "), std::string::npos);  // compact form
  EXPECT_EQ(reply->find('\n'), std::string::npos);
  auto j = nlohmann::json::parse(*reply);
  EXPECT_EQ(j["app"], "borvek-kasa");
  EXPECT_EQ(j["ip"], "127.0.0.1");  // the address on the route to the prober
  EXPECT_EQ(j["port"], 8095);
  EXPECT_EQ(j["version"], App::version());
  EXPECT_TRUE(j["name"].is_string());
  EXPECT_FALSE(j["name"].get<std::string>().empty());
  EXPECT_EQ(j.size(), 5u);
}

TEST(Discovery, localIpWithoutRouteIsEmpty) {
  sockaddr_in none{};
  none.sin_family = AF_INET;
  none.sin_port = htons(9);
  // connecting to the broadcast address without SO_BROADCAST is refused (nothing is sent)
  none.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  EXPECT_EQ(Discovery::localIp(none), "");
}

TEST(Discovery, responderAnswersProbesOnlyToTheirSource) {
  // on a port of its own: nothing can share the till's 8096 with a till that runs on this machine
  Discovery::resetForTest();
  Discovery::startOn(0);
  ASSERT_TRUE(Discovery::state().started);
  const uint16_t port = Discovery::boundPort();
  EXPECT_TRUE(waitForLog([](const std::string& m) { return m.starts_with("ağda bulunma açık (UDP "); }));

  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto mine = loopback(0);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&mine), sizeof mine), 0);
  auto till = loopback(port);
  auto ask = [&](const std::string& bytes) -> std::optional<std::string> {
    ::sendto(s, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&till), sizeof till);
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, 700) != 1) return std::nullopt;
    char buf[2048];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    EXPECT_EQ(ntohs(from.sin_port), port);  // the reply comes from the responder's port
    return std::string(buf, static_cast<size_t>(n > 0 ? n : 0));
  };
  EXPECT_FALSE(ask(""));  // empty datagram: no answer
  EXPECT_FALSE(ask(std::string(4000, 'B')));
  // only the first 512 bytes are read: a probe they cut off is no probe, one they keep is
  EXPECT_FALSE(ask(std::string(501, ' ') + "BORVEK-RARE?"));
  EXPECT_TRUE(ask(std::string(500, ' ') + "BORVEK-RARE?"));
  EXPECT_TRUE(ask("BORVEK-RARE?" + std::string(4000, ' ')));
  EXPECT_FALSE(ask("BORVEK-RARE?\xc3"));
  auto r = ask("BORVEK-RARE?\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(nlohmann::json::parse(*r)["app"], "borvek-kasa");
  Discovery::startOn(0);  // a second start does nothing
  EXPECT_EQ(Discovery::boundPort(), port);
  ::close(s);
  Discovery::resetForTest();
}

TEST(Discovery, stopEndsTheResponderAndFreesItsPort) {
  Discovery::resetForTest();
  Discovery::startOn(0);
  const uint16_t port = Discovery::boundPort();
  ASSERT_NE(port, 0);
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto mine = loopback(0);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&mine), sizeof mine), 0);
  auto till = loopback(port);
  auto answered = [&] {
    const std::string probe = "BORVEK-RARE?";
    ::sendto(s, probe.data(), probe.size(), 0, reinterpret_cast<sockaddr*>(&till), sizeof till);
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, 700) != 1) return false;
    char buf[2048];
    return ::recv(s, buf, sizeof buf, 0) > 0;
  };
  ASSERT_TRUE(answered());  // the thread waits in its receive

  const auto before = std::chrono::steady_clock::now();
  Discovery::stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500));
  EXPECT_EQ(Discovery::boundPort(), 0);
  EXPECT_TRUE(waitForLog([](const std::string& m) { return m == "ağda bulunma kapandı"; }));
  // the port is free: a socket without SO_REUSEADDR binds it
  int again = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto any = loopback(port);
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  EXPECT_EQ(::bind(again, reinterpret_cast<sockaddr*>(&any), sizeof any), 0) << std::strerror(errno);
  ::close(again);
  // a stopped responder never starts again, until a reset
  Discovery::startOn(0);
  EXPECT_EQ(Discovery::boundPort(), 0);
  EXPECT_FALSE(answered());
  Discovery::resetForTest();
  Discovery::startOn(0);
  EXPECT_NE(Discovery::boundPort(), 0);
  Discovery::resetForTest();
  EXPECT_EQ(Discovery::boundPort(), 0);
  ::close(s);
}

// No socket can share the responder's port, not even one that asks for address reuse on a more
// specific address (which would get every probe sent there), nor an IPv6 one that takes IPv4.
TEST(Discovery, noSocketSharesTheRespondersPort) {
  Discovery::resetForTest();
  Discovery::startOn(0);
  const uint16_t port = Discovery::boundPort();
  ASSERT_NE(port, 0);
  int one = 1;
  int v4 = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ::setsockopt(v4, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto there = loopback(port);
  EXPECT_NE(::bind(v4, reinterpret_cast<sockaddr*>(&there), sizeof there), 0);
  EXPECT_EQ(errno, EADDRINUSE);
  ::close(v4);
  int v6 = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ::setsockopt(v6, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_port = htons(port);
  EXPECT_NE(::bind(v6, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ::close(v6);
  Discovery::resetForTest();
}

namespace {
// A sender address as the receive reports it: dotted IPv4 or IPv6 text.
std::pair<sockaddr_storage, socklen_t> sender(const std::string& text) {
  sockaddr_storage s{};
  if (text.find(':') == std::string::npos) {
    auto& a = reinterpret_cast<sockaddr_in&>(s);
    a.sin_family = AF_INET;
    EXPECT_EQ(::inet_pton(AF_INET, text.c_str(), &a.sin_addr), 1) << text;
    return {s, sizeof a};
  }
  auto& a = reinterpret_cast<sockaddr_in6&>(s);
  a.sin6_family = AF_INET6;
  EXPECT_EQ(::inet_pton(AF_INET6, text.c_str(), &a.sin6_addr), 1) << text;
  return {s, sizeof a};
}
}  // namespace

TEST(Discovery, answersOnlyThisMachineAndTheShopsNetworks) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"10.0.0.1", true},
      {"10.255.255.255", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.15.255.255", false},
      {"172.32.0.0", false},
      {"192.168.1.20", true},
      {"192.169.0.1", false},
      {"192.167.255.255", false},
      {"100.64.0.1", true},
      {"100.127.255.255", true},
      {"100.63.255.255", false},
      {"100.128.0.0", false},
      {"169.254.3.4", true},
      {"169.253.255.255", false},
      {"8.8.8.8", false},
      {"0.0.0.0", false},
      {"255.255.255.255", false},
      {"224.0.0.1", false},
      {"11.0.0.1", false},
      {"::1", true},
      {"::", false},
      {"fc00::1", true},
      {"fdff:ffff::1", true},
      {"fe80::1", true},
      {"febf::1", true},
      {"fec0::1", false},
      {"fbff::1", false},
      {"2001:db8::1", false},
      {"ff02::1", false},
      {"::ffff:192.168.1.20", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:8.8.8.8", false},
      {"::ffff:100.64.0.1", true},
      {"::192.168.1.20", false},
      {"64:ff9b::c0a8:114", false},
  };
  for (const auto& [text, allowed] : cases) {
    auto [addr, len] = sender(text);
    EXPECT_EQ(Discovery::allowedSender(addr, len), allowed) << text;
  }
  // a receive that reported a shorter address, or another family, is never answered
  auto [v4, len4] = sender("192.168.1.20");
  EXPECT_FALSE(Discovery::allowedSender(v4, len4 - 1));
  auto [v6, len6] = sender("fe80::1");
  EXPECT_FALSE(Discovery::allowedSender(v6, len6 - 1));
  sockaddr_storage unix{};
  unix.ss_family = AF_UNIX;
  EXPECT_FALSE(Discovery::allowedSender(unix, sizeof unix));
}

TEST(Discovery, rateLimitAllowsABurstThenItsRate) {
  auto t = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  Discovery::RateLimit limit(50, 50, [&] { return t; });
  auto burst = [&] {
    int n = 0;
    while (limit.take()) ++n;
    return n;
  };
  EXPECT_EQ(burst(), 50);
  t += std::chrono::milliseconds(100);  // a tenth of a second gives five more
  EXPECT_EQ(burst(), 5);
  t += std::chrono::milliseconds(10);  // half a token, then the other half
  EXPECT_FALSE(limit.take());
  t += std::chrono::milliseconds(10);
  EXPECT_TRUE(limit.take());
  t += std::chrono::hours(1);  // a long pause fills the bucket, never beyond it
  EXPECT_EQ(burst(), 50);
  t -= std::chrono::seconds(5);  // a clock that steps back gives nothing
  EXPECT_FALSE(limit.take());
}
