// Stack layout, ports, the environment of the scripts and the owned children.
#include "Stack.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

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

std::vector<App::ProcPtr>& owned() {
  static std::vector<App::ProcPtr> o;
  return o;
}

std::mutex& ownedLock() {
  static std::mutex m;
  return m;
}

void own(App::ProcPtr p) {
  if (!p) return;
  std::lock_guard g(ownedLock());
  owned().push_back(std::move(p));
}

App::Env& env() {
  static App::Env e;
  return e;
}

bool portOpen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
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

int workerCount(long processors) {
  return static_cast<int>(std::clamp(processors, 2L, 4L));
}

}  // namespace Stack
