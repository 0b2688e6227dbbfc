// Stack layout, ports, the environment of the scripts and the owned children.
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>

#include "AppProc.hpp"
#include "AppWorker.hpp"
#include "StackInternal.hpp"

namespace fs = std::filesystem;

namespace Stack {

std::string php() {
  return App::res() + "/php/php";
}
std::string phpDir() {
  return App::res() + "/php";
}
std::string pgBin() {
  return App::res() + "/pgsql/bin";
}
std::string root() {
  return App::support() + "/app";
}
std::string pgData() {
  return App::support() + "/pgdata";
}

namespace {
std::unique_ptr<State>& holder() {
  static auto s = std::make_unique<State>();
  return s;
}
}  // namespace

State& state() {
  return *holder();
}

void resetForTest() {
  for (auto* w : {&state().watcher, &state().syncer, &state().preparer}) (void)w->stop(std::chrono::seconds(10));
  holder() = std::make_unique<State>();
}

void own(App::ProcPtr p) {
  if (!p) return;
  std::lock_guard g(state().ownedLock);
  state().owned.push_back(std::move(p));
}

void ownInstead(const App::ProcPtr& was, App::ProcPtr now) {
  std::lock_guard g(state().ownedLock);
  std::erase(state().owned, was);
  if (now) state().owned.push_back(std::move(now));
}

bool portOpen(int port) {
  // a listener that never accepts (its queue full) must not hold the caller for the kernel's long
  // connect timeout: a second is plenty on loopback
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (!ok && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t size = sizeof error;
    ok = ::poll(&p, 1, 1000) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
  }
  ::close(fd);
  return ok;
}

bool addressHeld(int port) {
  // Asked the way the web server takes its port: SO_REUSEADDR (the connections an earlier server
  // left in TIME_WAIT do not count), bind and listen. The kernel may let the bind through beside a
  // socket that shared its address when it was bound; the listen is where that socket counts.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int on = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  const bool held =
      (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) && errno == EADDRINUSE;
  ::close(fd);
  return held;
}

bool waitPort(int port, double seconds) {
  using clock = std::chrono::steady_clock;
  auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds));
  if (!(clock::now() < deadline)) return false;
  for (;;) {
    if (portOpen(port)) return true;
    if (!App::pause(std::chrono::milliseconds(300))) return false;
    if (!(clock::now() < deadline)) return false;
  }
}

std::vector<std::string> caArgs() {
  const std::string bundle = phpDir() + "/cacert.pem";
  if (!App::exists(bundle)) {
    App::log("UYARI: php/cacert.pem bulunamadı (" + bundle +
             "); uygulamanın dışarıya HTTPS çağrıları (senkron dahil) başarısız olacak");
    return {};
  }
  return {"-d", "curl.cainfo=" + bundle, "-d", "openssl.cafile=" + bundle};
}

namespace {

// The hex of a /proc/net address: 32-bit words as the kernel keeps them, each printed as a number
// of this machine's byte order.
bool parseAddress(std::string_view hex, Socket& s) {
  if (hex.size() != 8 && hex.size() != 32) return false;
  s.v6 = hex.size() == 32;
  for (size_t word = 0; word * 8 < hex.size(); ++word) {
    uint32_t v = 0;
    auto part = hex.substr(word * 8, 8);
    if (std::from_chars(part.data(), part.data() + part.size(), v, 16).ec != std::errc()) return false;
    std::memcpy(s.address.data() + word * 4, &v, 4);
  }
  return true;
}

}  // namespace

std::vector<Socket> parseProcNet(std::string_view text, bool udp) {
  std::vector<Socket> out;
  std::istringstream in{std::string(text)};
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
    std::istringstream f(line);
    std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(f >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
    auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    Socket s;
    if (!parseAddress(std::string_view(local).substr(0, colon), s)) continue;
    auto port = std::string_view(local).substr(colon + 1);
    if (std::from_chars(port.data(), port.data() + port.size(), s.port, 16).ec != std::errc()) continue;
    if (std::from_chars(uid.data(), uid.data() + uid.size(), s.uid).ec != std::errc()) continue;
    if (f >> timeout >> inode) std::from_chars(inode.data(), inode.data() + inode.size(), s.inode);
    std::from_chars(state.data(), state.data() + state.size(), s.state, 16);
    // TCP: 0A is LISTEN; UDP: 07 is a bound socket that waits for datagrams
    s.listening = state == (udp ? "07" : "0A");
    out.push_back(s);
  }
  return out;
}

std::optional<Endpoint> endpointOf(int port) {
  static const Endpoint all[] = {{pgPort, false, INADDR_LOOPBACK},
                                 {appPort, false, INADDR_LOOPBACK},
                                 {lanPort, false, INADDR_ANY},
                                 {agentPort, false, INADDR_LOOPBACK},
                                 {discoveryPort, true, INADDR_ANY}};
  for (const auto& e : all)
    if (e.port == port) return e;
  return std::nullopt;
}

bool overlaps(const Socket& s, const Endpoint& e) {
  if (s.port != e.port) return false;
  const uint8_t* a = s.address.data();
  uint32_t v4;
  if (!s.v6) {
    std::memcpy(&v4, a, 4);
  } else {
    static constexpr uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    const bool any = std::all_of(a, a + 16, [](uint8_t b) { return b == 0; });
    if (any) return !s.v6only;
    // only a socket bound to an IPv4-mapped address takes IPv4, and only where it could
    if (s.v6only || std::memcmp(a, mapped, 12) != 0) return false;
    std::memcpy(&v4, a + 12, 4);
  }
  v4 = ntohl(v4);
  return v4 == INADDR_ANY || e.address == INADDR_ANY || v4 == e.address;
}

namespace {

// The stack's ports whose holder stops the till, in the order they are looked at.
constexpr int stopping[] = {pgPort, appPort, lanPort, discoveryPort};

// The overlapping socket of another account than `self` on `port`, among those of its protocol.
const Socket* foreignOn(const std::vector<Socket>& tcp, const std::vector<Socket>& udp, unsigned self, int port) {
  auto e = endpointOf(port);
  if (!e) return nullptr;
  const auto& list = e->udp ? udp : tcp;
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const Socket& s) { return s.listening && s.uid != self && overlaps(s, *e); });
  return it == list.end() ? nullptr : &*it;
}

}  // namespace

std::optional<int> foreignHolder(const std::vector<Socket>& tcp, const std::vector<Socket>& udp, unsigned self,
                                 std::optional<int> only) {
  if (only) return foreignOn(tcp, udp, self, *only) ? only : std::nullopt;
  for (int port : stopping)
    if (foreignOn(tcp, udp, self, port)) return port;
  return std::nullopt;
}

namespace {

// The machine's TCP sockets in the kernel states of `states` (a mask of 1 << state; by default
// the listening ones) or its bound UDP ones (IPv4 and IPv6), as socket diagnostics list them over
// netlink; none when the kernel cannot say (no diagnostics for the protocol), then the text tables
// answer.
std::optional<std::vector<Socket>> diagSockets(bool udp, uint32_t states = 1u << TCP_LISTEN) {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  std::vector<Socket> out;
  bool ok = true;
  for (uint8_t family : {uint8_t(AF_INET), uint8_t(AF_INET6)}) {
    struct {
      nlmsghdr header;
      inet_diag_req_v2 request;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    ask.request.sdiag_family = family;
    ask.request.sdiag_protocol = udp ? IPPROTO_UDP : IPPROTO_TCP;
    ask.request.idiag_states = udp ? 1u << TCP_CLOSE : states;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
      ok = false;
      break;
    }
    alignas(nlmsghdr) char buf[32768];
    bool done = false;
    while (ok && !done) {
      pollfd p{fd, POLLIN, 0};
      ssize_t n = ::poll(&p, 1, 2000) == 1 ? ::recv(fd, buf, sizeof buf, 0) : -1;
      if (n <= 0) {
        ok = false;
        break;
      }
      // the reply's messages one after the other, each aligned
      size_t left = static_cast<size_t>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf);
           left >= sizeof(nlmsghdr) && h->nlmsg_len >= sizeof(nlmsghdr) && h->nlmsg_len <= left;
           left -= std::min<size_t>(left, NLMSG_ALIGN(h->nlmsg_len)),
                 h = reinterpret_cast<nlmsghdr*>(reinterpret_cast<char*>(h) + NLMSG_ALIGN(h->nlmsg_len))) {
        if (h->nlmsg_type == NLMSG_DONE) {
          done = true;
          break;
        }
        if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
          ok = false;
          break;
        }
        const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        Socket s;
        s.port = ntohs(m->id.idiag_sport);
        s.state = m->idiag_state;
        s.listening = udp || s.state == TCP_LISTEN;
        s.uid = m->idiag_uid;
        s.inode = m->idiag_inode;
        s.v6 = m->idiag_family == AF_INET6;
        std::memcpy(s.address.data(), m->id.idiag_src, s.v6 ? 16 : 4);
        int attrs = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *m));
        for (auto* a = reinterpret_cast<const rtattr*>(m + 1); RTA_OK(a, attrs); a = RTA_NEXT(a, attrs))
          if (a->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(a) >= 1)
            s.v6only = *static_cast<const uint8_t*>(RTA_DATA(a)) != 0;
        out.push_back(s);
      }
    }
    if (!ok) break;
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace

std::vector<Socket> machineSockets(bool udp) {
  if (auto listed = diagSockets(udp)) return *listed;
  static constexpr const char* tables[2][2] = {{"tcp", "tcp6"}, {"udp", "udp6"}};
  std::vector<Socket> out;
  for (const char* name : tables[udp ? 1 : 0]) {
    auto text = App::readFile(std::string("/proc/net/") + name);
    if (!text) continue;
    auto list = parseProcNet(*text, udp);
    out.insert(out.end(), list.begin(), list.end());
  }
  return out;
}

std::string accountName(unsigned uid) {
  std::vector<char> buf(16384);
  passwd entry{}, *found = nullptr;
  if (::getpwuid_r(uid, &entry, buf.data(), buf.size(), &found) == 0 && found && found->pw_name && *found->pw_name)
    return found->pw_name;
  return "uid " + std::to_string(uid);
}

App::Failure heldByOther(int port, const std::string& account) {
  return App::fail(std::to_string(port) + " portu bu bilgisayardaki başka bir kullanıcının (" + account +
                       ") uygulaması tarafından kullanılıyor, Borvek başlatılamadı.\n\nSistem İzleyicisi'nden bu "
                       "portu kullanan uygulamayı kapatıp tekrar deneyin.",
                   std::to_string(port) + " portu başka bir kullanıcının (" + account +
                       ") soketinde; yerel hizmetler başlatılmıyor");
}

App::Result<void> checkPortOwners(std::optional<int> only) {
  // one port reads only its protocol's tables (the watch asks every second)
  const bool udp = !only || (endpointOf(*only) && endpointOf(*only)->udp);
  const bool tcp = !only || !udp;
  const auto tcpList = tcp ? machineSockets(false) : std::vector<Socket>{};
  const auto udpList = udp ? machineSockets(true) : std::vector<Socket>{};
  const unsigned self = ::getuid();
  auto port = foreignHolder(tcpList, udpList, self, only);
  if (!port) return {};
  // the account: the socket that made the port another's
  const Socket* row = foreignOn(tcpList, udpList, self, *port);
  return heldByOther(*port, accountName(row ? row->uid : self));
}

std::optional<unsigned> agentPortHolder() {
  const auto tcp = machineSockets(false);
  const Socket* row = foreignOn(tcp, {}, ::getuid(), agentPort);
  if (!row) return std::nullopt;
  return row->uid;
}

Holder listenerOf(const std::vector<Socket>& tcp, int port, const std::vector<unsigned long>& childSockets,
                  unsigned self) {
  Holder out;
  const auto e = endpointOf(port).value_or(Endpoint{port, false, INADDR_ANY});
  for (const auto& s : tcp) {
    if (!s.listening || !overlaps(s, e)) continue;
    if (s.uid != self) return {Holder::otherAccount, s.uid};
    if (std::find(childSockets.begin(), childSockets.end(), s.inode) != childSockets.end())
      out = {Holder::child, s.uid};
    else if (out.kind == Holder::nobody)
      out = {Holder::otherProgram, s.uid};
  }
  return out;
}

std::vector<unsigned long> socketInodes(int pid) {
  std::vector<unsigned long> out;
  std::error_code ec;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    auto target = fs::read_symlink(it->path(), ec);
    if (ec) {
      ec.clear();
      continue;
    }
    std::string_view t = target.native();
    if (!t.starts_with("socket:[") || !t.ends_with("]")) continue;
    t = t.substr(8, t.size() - 9);
    unsigned long inode = 0;
    if (std::from_chars(t.data(), t.data() + t.size(), inode).ec == std::errc()) out.push_back(inode);
  }
  return out;
}

App::Result<void> childListens(int port, const App::ProcPtr& child) {
  std::vector<unsigned long> mine;
  if (child && child->running()) mine = socketInodes(child->pid());
  // read after the child's descriptors: a socket the child has is already in the table then
  auto holder = listenerOf(machineSockets(false), port, mine, ::getuid());
  switch (holder.kind) {
    case Holder::child:
      return {};
    case Holder::otherAccount:
      return heldByOther(port, accountName(holder.uid));
    case Holder::otherProgram:
      return App::fail(std::to_string(port) +
                           " portu başka bir uygulama tarafından kullanılıyor, Borvek başlatılamadı.\n\nSistem "
                           "İzleyicisi'nden bu portu kullanan uygulamayı kapatıp tekrar deneyin.",
                       std::to_string(port) + " portunu dinleyen soket kasanın web sunucusunun değil");
    case Holder::nobody:
      break;
  }
  return App::fail("Yerel sunucu başlatılamadı (127.0.0.1:" + std::to_string(port) + ").",
                   std::to_string(port) + " portunu dinleyen yok");
}

int workerCount(long processors) {
  return static_cast<int>(std::clamp(processors, 2L, 4L));
}

Workers workersOf(int pid) {
  Workers w;
  const std::string self = std::to_string(pid);
  auto children = App::readFile("/proc/" + self + "/task/" + self + "/children");
  if (!children) return w;
  std::istringstream in(*children);
  for (std::string child; in >> child;) {
    auto stat = App::readFile("/proc/" + child + "/stat");
    if (!stat) continue;  // reaped meanwhile
    // "pid (comm) S ...": the state follows the last parenthesis (the name may hold one)
    auto close = stat->rfind(')');
    if (close == std::string::npos || close + 2 >= stat->size()) continue;
    const char st = (*stat)[close + 2];
    (st == 'Z' || st == 'X' ? w.dead : w.live)++;
  }
  return w;
}

std::string lostWorkers(int expected, Workers w) {
  if (expected < 1 || w.dead == 0 || w.live + w.dead < expected || w.live >= expected) return "";
  return "işçisi eksik (" + std::to_string(expected) + " işçiden " + std::to_string(w.live) + " tanesi çalışıyor)";
}

std::string lostWorkers(const App::Proc& server) {
  auto it = server.env.find("PHP_CLI_SERVER_WORKERS");
  int expected = 0;
  if (it != server.env.end()) std::from_chars(it->second.data(), it->second.data() + it->second.size(), expected);
  return lostWorkers(expected, workersOf(server.pid()));
}

int requestsInFlight(const std::vector<Socket>& tcp, int port) {
  // SYN_RECV (0x03), ESTABLISHED (0x01) and CLOSE_WAIT (0x08: the client has sent all it will)
  return static_cast<int>(std::count_if(tcp.begin(), tcp.end(), [port](const Socket& s) {
    return s.port == port && (s.state == 0x01 || s.state == 0x03 || s.state == 0x08);
  }));
}

int requestsInFlight(int port) {
  // the connections, not the listeners: asked of the kernel for those states, else the text tables
  constexpr uint32_t busy = 1u << TCP_ESTABLISHED | 1u << TCP_SYN_RECV | 1u << TCP_CLOSE_WAIT;
  if (auto listed = diagSockets(false, busy)) return requestsInFlight(*listed, port);
  std::vector<Socket> all;
  for (const char* name : {"/proc/net/tcp", "/proc/net/tcp6"})
    if (auto text = App::readFile(name)) {
      auto list = parseProcNet(*text, false);
      all.insert(all.end(), list.begin(), list.end());
    }
  return requestsInFlight(all, port);
}

}  // namespace Stack
