// The stack's shared pieces: the runtime's kill pattern, the web servers' worker count, the
// children it owns, the certificate arguments, and the ports (probes, waits, another account's
// sockets).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <regex>
#include <thread>

#include "App.hpp"
#include "AppProc.hpp"
#include "StackInternal.hpp"
#include "support.hpp"

using namespace testsupport;

TEST(StackLayout, killPatternMatchesOnlyThisBundlesRuntime) {
  // pkill -f matches its pattern (an extended regular expression) against whole command lines.
  std::regex r(Stack::killPattern(), std::regex::extended);
  const std::string php = Stack::php();
  std::string lookalike = php;
  if (auto dot = lookalike.rfind('.'); dot != std::string::npos) lookalike[dot] = 'X';
  struct Case {
    std::string cmdline;
    bool killed;
  };
  const Case cases[] = {
      {php + " -S 127.0.0.1:8090 -t /x/app /x/app/sys/srv.sys", true},
      {php, true},
      {php + " /x/app/sys/sync.sys", true},
      {"/usr/bin/nano " + php + ".ini", false},  // an editor open on the runtime's settings
      {"vi " + php + " -S", false},              // the path further on in the line
      {php + ".ini", false},
      {php + "-fpm --nodaemonize", false},
      {lookalike + " -S 127.0.0.1:8090", false},  // the path's dots are literal
  };
  for (const auto& c : cases) EXPECT_EQ(std::regex_search(c.cmdline, r), c.killed) << c.cmdline;
}

TEST(StackLayout, workerCountClamped) {
  struct Case {
    long cpus;
    int workers;
  } cases[] = {{0, 2}, {1, 2}, {2, 2}, {3, 3}, {4, 4}, {16, 4}};
  for (auto c : cases) EXPECT_EQ(Stack::workerCount(c.cpus), c.workers) << c.cpus;
}

TEST(StackLayout, ownIgnoresNoneAndTheResetForgetsTheChildren) {
  Stack::resetForTest();
  Stack::own(nullptr);
  EXPECT_TRUE(Stack::state().owned.empty());
  auto child = App::proc("/bin/true", {});
  Stack::own(child);
  Stack::stopWatch();
  ASSERT_EQ(Stack::state().owned.size(), 1u);
  ASSERT_TRUE(Stack::state().watcher.stopRequested());
  Stack::resetForTest();
  EXPECT_TRUE(Stack::state().owned.empty());
  EXPECT_FALSE(Stack::state().watcher.stopRequested());  // a watch may start again
}

TEST(StackLayout, caArgsWithAndWithoutBundle) {
  // The test process has no bundle: the certificate bundle is missing and each call warns once.
  auto count = [] {
    int n = 0;
    for (const auto& l : logLines())
      if (message(l).starts_with("UYARI: ") && message(l).find("php/cacert.pem") != std::string::npos) ++n;
    return n;
  };
  int before = count();
  EXPECT_TRUE(Stack::caArgs().empty());
  EXPECT_TRUE(Stack::caArgs().empty());
  EXPECT_EQ(count(), before + 2);
}

namespace {
int listenOn(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}
int freePort() {
  int fd = listenOn(0);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}
}  // namespace

TEST(StackPorts, probesAndWaits) {
  int port = freePort();
  EXPECT_FALSE(Stack::portOpen(port));
  int fd = listenOn(port);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(Stack::portOpen(port));
  EXPECT_FALSE(Stack::waitPort(port, 0));  // a limit of 0 makes no attempt, even on an open port
  ::close(fd);

  int later = freePort();
  int lfd = -1;
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    lfd = listenOn(later);
  });
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(Stack::waitPort(later, 5));
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  opener.join();
  EXPECT_GE(took, 0.9);
  if (lfd >= 0) ::close(lfd);
  EXPECT_FALSE(Stack::waitPort(freePort(), 0.7));
}

// A socket bound to the port without listening holds its address as a listener does (the web
// server cannot listen beside it), also one that shared its address only while it was bound; a
// free port is not held.
TEST(StackPorts, aBoundSocketHoldsTheAddressListeningOrNot) {
  const int port = freePort();
  EXPECT_FALSE(Stack::addressHeld(port));
  for (bool sharedWhileBinding : {false, true}) {
    SCOPED_TRACE(sharedWhileBinding ? "shared while binding" : "exclusive");
    int bound = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(bound, 0);
    int on = 1, off = 0;
    if (sharedWhileBinding) ::setsockopt(bound, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(bound, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    if (sharedWhileBinding) ::setsockopt(bound, SOL_SOCKET, SO_REUSEADDR, &off, sizeof off);
    EXPECT_FALSE(Stack::portOpen(port));
    EXPECT_TRUE(Stack::addressHeld(port));
    ::close(bound);
    EXPECT_FALSE(Stack::addressHeld(port));
  }
  const int listening = listenOn(port);
  ASSERT_GE(listening, 0);
  EXPECT_TRUE(Stack::addressHeld(port));
  ::close(listening);
}

// /proc/net lines as the kernel writes them: 5437 listened on by uid 1001, 8090 by 1000, a
// connection to 8095 of 1001 (not a listener), 8096 bound on UDP by 1001.
TEST(StackPorts, anotherAccountsSocketOnAStackPortIsFound) {
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:153D 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1001        0 1 1 0 100 0\n"
      "   1: 0100007F:1F9A 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 2 1 0 100 0\n"
      "   2: 0100007F:9C40 0100007F:1F9F 01 00000000:00000000 00:00000000 00000000  1001        0 3 1 0 20 4\n";
  const std::string tcp6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000000000000:21B7 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000  1001        0 4 1 0 100 0 0 10 0\n";
  const std::string udp =
      "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer "
      "drops\n"
      "  7: 00000000:2000 00000000:0000 07 00000000:00000000 00:00000000 00000000  1001        0 5 2 0 0\n";
  auto t = Stack::parseProcNet(tcp, false), t6 = Stack::parseProcNet(tcp6, false);
  auto u = Stack::parseProcNet(udp, true);
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].port, 5437);
  EXPECT_TRUE(t[0].listening);
  EXPECT_EQ(t[0].uid, 1001u);
  EXPECT_FALSE(t[2].listening);
  ASSERT_EQ(t6.size(), 1u);
  EXPECT_EQ(t6[0].port, 8631);
  ASSERT_EQ(u.size(), 1u);
  EXPECT_EQ(u[0].port, 8192);

  struct Case {
    const char* what;
    std::vector<Stack::Socket> tcp, udp;
    unsigned self;
    std::optional<int> held;
  };
  const Case cases[] = {
      {"database port of another account", t, {}, 1000, 5437},
      {"only our own sockets", {t[1]}, {}, 1000, std::nullopt},
      {"a connection is not a holder", {t[2]}, {}, 1000, std::nullopt},
      {"the agent's port does not stop the till", t6, {}, 1000, std::nullopt},
      {"discovery on UDP", {}, {{8096, true, 1001}}, 1000, 8096},
      {"discovery's number on TCP is no stack port", {{8096, true, 1001}}, {}, 1000, std::nullopt},
      {"the sales server's port", {{8090, true, 0}}, {}, 1000, 8090},
      {"the shop network's port", {{8095, true, 0}}, {}, 1000, 8095},
  };
  for (const auto& c : cases) EXPECT_EQ(Stack::foreignHolder(c.tcp, c.udp, c.self), c.held) << c.what;
  EXPECT_EQ(Stack::foreignHolder(t6, {}, 1000, 8631), 8631);  // asked after on its own, it is found
}

namespace {
// A socket on `text` (dotted IPv4 or IPv6) and `port`, listening, of `uid`.
Stack::Socket at(const std::string& text, int port, unsigned uid, bool v6only = false) {
  Stack::Socket s;
  s.port = port;
  s.listening = true;
  s.uid = uid;
  s.v6 = text.find(':') != std::string::npos;
  s.v6only = v6only;
  EXPECT_EQ(::inet_pton(s.v6 ? AF_INET6 : AF_INET, text.c_str(), s.address.data()), 1) << text;
  return s;
}
}  // namespace

// The tables' addresses: IPv4 and IPv6 as the kernel prints them (words in this machine's order).
TEST(StackPorts, theTablesAddressesAreRead) {
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0200007F:1F9A 00000000:0000 0A 00000000:00000000 00:00000000 00000000 65534        0 1 1 0 100 0\n";
  const std::string tcp6 =
      "  sl  local_address                         remote_address                        st\n"
      "   0: 00000000000000000000000001000000:1F9A 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000 65534        0 2 1 0 100 0 0 10 0\n"
      "   1: 0000000000000000FFFF00000100007F:1F9A 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000 65534        0 3 1 0 100 0 0 10 0\n";
  auto t = Stack::parseProcNet(tcp, false), t6 = Stack::parseProcNet(tcp6, false);
  ASSERT_EQ(t.size(), 1u);
  ASSERT_EQ(t6.size(), 2u);
  EXPECT_EQ(t[0].address, at("127.0.0.2", 8090, 0).address);
  EXPECT_FALSE(t[0].v6);
  EXPECT_EQ(t6[0].address, at("::1", 8090, 0).address);
  EXPECT_EQ(t6[1].address, at("::ffff:127.0.0.1", 8090, 0).address);
  EXPECT_TRUE(t6[0].v6 && t6[1].v6);
}

// Only a socket that would take what is meant for the till's servers is another account's port:
// the same protocol and port, and an overlapping address of the family the till uses.
TEST(StackPorts, onlyASocketThatTakesTheTillsConnectionsCounts) {
  struct Case {
    const char* what;
    Stack::Socket socket;
    std::optional<int> held;
  };
  const Case cases[] = {
      {"the sales server's address", at("127.0.0.1", 8090, 65534), 8090},
      {"every IPv4 address over the sales server's", at("0.0.0.0", 8090, 65534), 8090},
      {"another loopback address", at("127.0.0.2", 8090, 65534), std::nullopt},
      {"IPv6 loopback", at("::1", 8090, 65534), std::nullopt},
      {"every IPv6 address, IPv6 only", at("::", 8095, 65534, true), std::nullopt},
      {"every IPv6 address, IPv4 too", at("::", 8095, 65534), 8095},
      {"the IPv4-mapped sales address", at("::ffff:127.0.0.1", 8090, 65534), 8090},
      {"another IPv4-mapped address", at("::ffff:127.0.0.2", 8090, 65534), std::nullopt},
      {"a LAN address under the shop server's every address", at("192.168.1.5", 8095, 65534), 8095},
      {"a LAN address beside the database's loopback", at("192.168.1.5", 5437, 0), std::nullopt},
      {"the database's address, a system service", at("127.0.0.1", 5437, 0), 5437},
      {"the agent's address does not stop the till", at("127.0.0.1", 8631, 65534), std::nullopt},
      {"our own account", at("127.0.0.1", 8090, 1000), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Stack::foreignHolder({c.socket}, {}, 1000), c.held) << c.what;

  // discovery's socket, on UDP: every address is the till's
  const std::pair<Stack::Socket, std::optional<int>> udp[] = {
      {at("10.77.0.1", 8096, 65534), 8096},
      {at("0.0.0.0", 8096, 65534), 8096},
      {at("::", 8096, 65534, true), std::nullopt},
      {at("fe80::1", 8096, 65534), std::nullopt},
  };
  for (const auto& [socket, held] : udp) {
    EXPECT_EQ(Stack::foreignHolder({}, {socket}, 1000), held);
    EXPECT_EQ(Stack::foreignHolder({}, {socket}, 1000, 8096), held);
    EXPECT_EQ(Stack::foreignHolder({socket}, {}, 1000), std::nullopt);  // the same number on TCP
  }

  // the listener of an open port: another account's socket elsewhere does not hide the server's own
  const std::vector<Stack::Socket> tcp{at("127.0.0.2", 8090, 65534), at("::1", 8090, 65534),
                                       at("127.0.0.1", 8090, 1000)};
  auto server = tcp[2];
  server.inode = 77;
  EXPECT_EQ(Stack::listenerOf({tcp[0], tcp[1], server}, 8090, {77}, 1000).kind, Stack::Holder::child);
}

// The machine's sockets as the kernel lists them now: the address, the family and whether an IPv6
// socket takes IPv4, for listeners and for datagram sockets.
TEST(StackPorts, theMachinesSocketsSayTheirAddressAndFamily) {
  auto open = [](int family, int type, const char* text, bool v6only) {
    int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    int on = v6only ? 1 : 0;
    if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_storage a{};
    socklen_t len;
    if (family == AF_INET) {
      auto& v4 = reinterpret_cast<sockaddr_in&>(a);
      v4.sin_family = AF_INET;
      ::inet_pton(AF_INET, text, &v4.sin_addr);
      len = sizeof v4;
    } else {
      auto& v6 = reinterpret_cast<sockaddr_in6&>(a);
      v6.sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, text, &v6.sin6_addr);
      len = sizeof v6;
    }
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0) << text;
    if (type == SOCK_STREAM) {
      EXPECT_EQ(::listen(fd, 1), 0);
    }
    len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const int port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(a).sin_port
                                             : reinterpret_cast<sockaddr_in6&>(a).sin6_port);
    return std::pair{fd, port};
  };
  struct Case {
    int family, type;
    const char* address;
    bool v6only;
  };
  const Case cases[] = {
      {AF_INET, SOCK_STREAM, "127.0.0.2", false}, {AF_INET6, SOCK_STREAM, "::", true},
      {AF_INET6, SOCK_STREAM, "::", false},       {AF_INET6, SOCK_STREAM, "::1", true},
      {AF_INET, SOCK_DGRAM, "127.0.0.1", false},  {AF_INET6, SOCK_DGRAM, "::", true},
  };
  for (const auto& c : cases) {
    const auto [fd, bound] = open(c.family, c.type, c.address, c.v6only);
    const int port = bound;
    const auto list = Stack::machineSockets(c.type == SOCK_DGRAM);
    auto it = std::find_if(list.begin(), list.end(), [port](const Stack::Socket& s) { return s.port == port; });
    ASSERT_NE(it, list.end()) << c.address;
    const auto want = at(c.address, port, ::getuid(), c.v6only);
    EXPECT_TRUE(it->listening) << c.address;
    EXPECT_EQ(it->uid, ::getuid()) << c.address;
    EXPECT_EQ(it->v6, want.v6) << c.address;
    EXPECT_EQ(it->address, want.address) << c.address;
    // dual-stack unless it said otherwise (the text tables cannot tell: then every one counts as dual)
    EXPECT_EQ(it->v6only, c.v6only) << c.address;
    ::close(fd);
  }
}

// Who holds a web server's port once it answers: the table's socket numbers (column 10) tell the
// server's own listening socket from one another account bound before the server and listens on now.
TEST(StackPorts, theListenerOfAnOpenPortIsTold) {
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F9A 00000000:0000 0A 00000000:00000000 00:00000000 00000000 65534        0 4711 1 0 100 0\n"
      "   1: 00000000:1F9F 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 815 1 0 100 0\n"
      "   2: 0100007F:9C40 0100007F:1F9F 01 00000000:00000000 00:00000000 00000000  1000        0 900 1 0 20 4\n";
  auto t = Stack::parseProcNet(tcp, false);
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].inode, 4711u);
  EXPECT_EQ(t[1].inode, 815u);

  using H = Stack::Holder;
  struct Case {
    const char* what;
    std::vector<Stack::Socket> tcp;
    int port;
    std::vector<unsigned long> child;
    H::Kind kind;
    unsigned uid;
  };
  const Case cases[] = {
      {"another account listens on the sales port", t, 8090, {815}, H::otherAccount, 65534},
      {"the shop port's socket is the server's own", t, 8095, {3, 815}, H::child, 1000},
      {"our account's socket, not the server's", t, 8095, {3, 4}, H::otherProgram, 1000},
      {"a server that ended has no sockets", t, 8095, {}, H::otherProgram, 1000},
      {"a connection to the port is no listener", {t[2]}, 8095, {900}, H::nobody, 0},
      {"nobody listens", t, 8631, {815}, H::nobody, 0},
      {"another account beside ours (IPv6 and IPv4) still wins",
       {t[1], {8095, true, 0, 77}},
       8095,
       {815},
       H::otherAccount,
       0},
  };
  for (const auto& c : cases) {
    auto h = Stack::listenerOf(c.tcp, c.port, c.child, 1000);
    EXPECT_EQ(h.kind, c.kind) << c.what;
    EXPECT_EQ(h.uid, c.uid) << c.what;
  }
}

// A socket of this process is among its descriptors under the number the tables use.
TEST(StackPorts, aProcessSocketsAreFoundByTheirNumber) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  auto mine = Stack::socketInodes(::getpid());
  EXPECT_NE(std::find(mine.begin(), mine.end(), static_cast<unsigned long>(st.st_ino)), mine.end());
  ::close(fd);
  mine = Stack::socketInodes(::getpid());
  EXPECT_EQ(std::find(mine.begin(), mine.end(), static_cast<unsigned long>(st.st_ino)), mine.end());
  EXPECT_TRUE(Stack::socketInodes(-1).empty());
}

// The refusal names the port and the account, for the cashier and for the log.
TEST(StackPorts, theRefusalNamesThePortAndTheAccount) {
  EXPECT_EQ(Stack::accountName(0), "root");
  EXPECT_EQ(Stack::accountName(4000000000u), "uid 4000000000");
  auto f = Stack::heldByOther(8095, "nobody");
  EXPECT_EQ(f.message.rfind("8095 portu bu bilgisayardaki başka bir kullanıcının (nobody) uygulaması", 0), 0u)
      << f.message;
  EXPECT_EQ(f.detail, "8095 portu başka bir kullanıcının (nobody) soketinde; yerel hizmetler başlatılmıyor");
}
