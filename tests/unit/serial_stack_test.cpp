// Device serial and the stack's layout helpers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "App.hpp"
#include "AppInternal.hpp"
#include "StackInternal.hpp"
#include "support.hpp"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {
// The temporary stream is closed at the end of the statement, so the text is written out before
// the next call reads it.
void write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}
const std::regex serialShape("BV-[0-9A-F]{16}");
}  // namespace

TEST(AppSerial, machineIdGivesAStableSerialWithoutFallbackFile) {
  std::string dir = tempDir("mid");
  write(dir + "/machine-id", "0123456789abcdef0123456789abcdef\n");
  // The first path does not exist, so the second one has to be used.
  App::useMachineIdFiles({dir + "/missing", dir + "/machine-id"});
  std::string a = App::makeSerial(), b = App::makeSerial();
  EXPECT_EQ(a, b);
  EXPECT_TRUE(std::regex_match(a, serialShape)) << a;
  // The file ends in a newline and this argument does not, so the id must be trimmed before the
  // serial is made from it.
  EXPECT_EQ(a, App::serialFrom("0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(App::exists(App::support() + "/cihaz-seri.txt"));
}

TEST(AppSerial, fallbackFileIsCreatedOnceAndTrimmed) {
  std::string dir = tempDir("nomid");
  // One path is missing and the other holds only whitespace, so no machine id is found and the
  // fallback file is used.
  App::useMachineIdFiles({dir + "/missing", dir + "/empty"});
  write(dir + "/empty", "  \n");
  const std::string fallback = App::support() + "/cihaz-seri.txt";
  fs::remove(fallback);

  std::string first = App::makeSerial();
  auto stored = App::readFile(fallback);
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(std::regex_match(*stored, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")))
      << *stored;
  EXPECT_EQ(App::makeSerial(), first);

  write(fallback, *stored + "\n");
  EXPECT_EQ(App::makeSerial(), first);

  // A blank fallback file counts as none: a new id is stored, 32 hex digits and 4 hyphens, 36
  // characters in all.
  write(fallback, " \t\n");
  std::string fresh = App::makeSerial();
  EXPECT_NE(fresh, first);
  EXPECT_TRUE(std::regex_match(fresh, serialShape));
  EXPECT_EQ(App::readFile(fallback)->size(), 36u);
}

TEST(StackLayout, pathsAndKillPattern) {
  EXPECT_EQ(Stack::root(), App::support() + "/app");
  EXPECT_EQ(Stack::pgData(), App::support() + "/pgdata");
  EXPECT_EQ(Stack::php(), App::res() + "/php/php");
  // pkill -f matches its pattern (an extended regular expression) against whole command lines.
  std::regex r(Stack::killPattern(), std::regex::extended);
  const std::string php = Stack::php();
  std::string lookalike = php;
  // An unescaped dot in the pattern would match any character, here the X.
  if (auto dot = lookalike.rfind('.'); dot != std::string::npos) lookalike[dot] = 'X';
  struct Case {
    std::string cmdline;
    bool killed;
  };
  // The path must start the command line and be followed by a space or the end, which rules out
  // .ini and -fpm.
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
  // regex_search is not anchored, so the pattern has to do the anchoring itself.
  for (const auto& c : cases) EXPECT_EQ(std::regex_search(c.cmdline, r), c.killed) << c.cmdline;
}

TEST(StackLayout, workerCountClamped) {
  // The result is the CPU count held between 2 and 4, so 0 still gives 2.
  struct Case {
    long cpus;
    int workers;
  } cases[] = {{0, 2}, {1, 2}, {2, 2}, {3, 3}, {4, 4}, {16, 4}};
  for (auto c : cases) EXPECT_EQ(Stack::workerCount(c.cpus), c.workers) << c.cpus;
}

TEST(StackLayout, ownIgnoresNone) {
  size_t before = Stack::state().owned.size();
  Stack::own(nullptr);
  EXPECT_EQ(Stack::state().owned.size(), before);
}

TEST(StackLayout, caArgsWithAndWithoutBundle) {
  // The test process has no bundle: the certificate bundle is missing and each call warns once.
  auto count = [] {
    int n = 0;
    for (const auto& l : logLines())
      if (message(l).starts_with("UYARI: ") && message(l).find("php/cacert.pem") != std::string::npos) ++n;
    return n;
  };
  // Earlier lines may already hold this warning, so only the difference is checked.
  int before = count();
  EXPECT_TRUE(Stack::caArgs().empty());
  EXPECT_TRUE(Stack::caArgs().empty());
  EXPECT_EQ(count(), before + 2);
}

namespace {
// Returns a socket listening on loopback, which the caller closes, or -1 if bind or listen fails.
// Port 0 lets the kernel choose.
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
// Binds port 0, reads the chosen number with getsockname and closes the socket, so nothing of its
// own listens there on return.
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
  // Opens the port a second later, so waitPort has to keep trying rather than probe once.
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    lfd = listenOn(later);
  });
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(Stack::waitPort(later, 5));
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Joined before lfd is read, because the thread writes it.
  opener.join();
  // 0.9 rather than 1, because the thread may begin its sleep before t0 is taken.
  EXPECT_GE(took, 0.9);
  if (lfd >= 0) ::close(lfd);
  // Nothing listens here, so the wait has to give up at its limit.
  EXPECT_FALSE(Stack::waitPort(freePort(), 0.7));
}
