// LAN discovery: which datagrams are probes, the reply, and the real responder on UDP 8096.
#include "Discovery.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "App.hpp"
#include "Stack.hpp"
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
  Discovery::start();
  ASSERT_TRUE(Discovery::started);
  EXPECT_TRUE(waitForLog([](const std::string& m) { return m == "ağda bulunma açık (UDP 8096)"; }));

  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto mine = loopback(0);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&mine), sizeof mine), 0);
  auto till = loopback(Stack::discoveryPort);
  auto ask = [&](const std::string& bytes) -> std::optional<std::string> {
    ::sendto(s, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&till), sizeof till);
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, 700) != 1) return std::nullopt;
    char buf[2048];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    EXPECT_EQ(ntohs(from.sin_port), Stack::discoveryPort);  // the reply comes from 8096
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
  Discovery::start();  // a second start does nothing
  ::close(s);
}
