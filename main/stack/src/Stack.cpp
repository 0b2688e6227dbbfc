// Stack layout, ports, the environment of the scripts and the owned children.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <thread>

#include "AppProc.hpp"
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
  stopWatch();
  stopSyncLoop();
  joinSyncLoop();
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
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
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
    auto port = std::string_view(local).substr(colon + 1);
    if (std::from_chars(port.data(), port.data() + port.size(), s.port, 16).ec != std::errc()) continue;
    if (std::from_chars(uid.data(), uid.data() + uid.size(), s.uid).ec != std::errc()) continue;
    if (f >> timeout >> inode) std::from_chars(inode.data(), inode.data() + inode.size(), s.inode);
    // TCP: 0A is LISTEN; UDP: 07 is a bound socket that waits for datagrams
    s.listening = state == (udp ? "07" : "0A");
    out.push_back(s);
  }
  return out;
}

std::optional<int> foreignHolder(const std::vector<Socket>& tcp, const std::vector<Socket>& udp, unsigned self,
                                 std::optional<int> only) {
  auto held = [self](const std::vector<Socket>& list, int port) {
    return std::any_of(list.begin(), list.end(),
                       [&](const Socket& s) { return s.listening && s.port == port && s.uid != self; });
  };
  if (only) return held(tcp, *only) ? only : std::nullopt;
  for (int port : {pgPort, appPort, lanPort, agentPort})
    if (held(tcp, port)) return port;
  if (held(udp, discoveryPort)) return discoveryPort;
  return std::nullopt;
}

namespace {

// The machine's TCP sockets (IPv4 and IPv6) or its UDP ones, now.
std::vector<Socket> machineSockets(bool udp) {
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

}  // namespace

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
  // one port is always a TCP one (the watch asks every second): the UDP tables are read only for all
  auto tcp = machineSockets(false), udp = only ? std::vector<Socket>{} : machineSockets(true);
  const unsigned self = ::getuid();
  auto port = foreignHolder(tcp, udp, self, only);
  if (!port) return {};
  // the account: the row that made the port another's
  const auto& rows = *port == discoveryPort && !only ? udp : tcp;
  auto row = std::find_if(rows.begin(), rows.end(),
                          [&](const Socket& s) { return s.listening && s.port == *port && s.uid != self; });
  return heldByOther(*port, accountName(row == rows.end() ? self : row->uid));
}

Holder listenerOf(const std::vector<Socket>& tcp, int port, const std::vector<unsigned long>& childSockets,
                  unsigned self) {
  Holder out;
  for (const auto& s : tcp) {
    if (!s.listening || s.port != port) continue;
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

}  // namespace Stack
