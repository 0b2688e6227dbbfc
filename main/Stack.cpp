// Stack layout, ports, the environment of the scripts and the owned children.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <sstream>
#include <thread>

#include "AppProc.hpp"
#include "StackInternal.hpp"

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

State& state() {
  static State s;
  return s;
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
    std::string sl, local, remote, state, queues, timer, retransmits, uid;
    if (!(f >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
    auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    Socket s;
    auto port = std::string_view(local).substr(colon + 1);
    if (std::from_chars(port.data(), port.data() + port.size(), s.port, 16).ec != std::errc()) continue;
    if (std::from_chars(uid.data(), uid.data() + uid.size(), s.uid).ec != std::errc()) continue;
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

App::Result<void> checkPortOwners(std::optional<int> only) {
  auto read = [](const char* name, bool udp) {
    auto text = App::readFile(std::string("/proc/net/") + name);
    return text ? parseProcNet(*text, udp) : std::vector<Socket>{};
  };
  auto tcp = read("tcp", false), tcp6 = read("tcp6", false);
  auto udp = read("udp", true), udp6 = read("udp6", true);
  tcp.insert(tcp.end(), tcp6.begin(), tcp6.end());
  udp.insert(udp.end(), udp6.begin(), udp6.end());
  auto port = foreignHolder(tcp, udp, ::getuid(), only);
  if (!port) return {};
  return App::fail(std::to_string(*port) +
                       " portu bu bilgisayardaki başka bir kullanıcının uygulaması tarafından kullanılıyor, Borvek "
                       "başlatılamadı.\n\nSistem İzleyicisi'nden bu portu kullanan uygulamayı kapatıp tekrar deneyin.",
                   std::to_string(*port) + " portu başka bir kullanıcının soketinde; yerel hizmetler başlatılmıyor");
}

int workerCount(long processors) {
  return static_cast<int>(std::clamp(processors, 2L, 4L));
}

}  // namespace Stack
