// The serial link and the scale session against real pseudo-terminals, with a
// small scale simulator on the master side.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "Scale.hpp"
#include "ScaleInternal.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

// A pseudo-terminal: the till opens `path`, a scale plays on the master side, which never
// blocks. The line starts raw at 1200 bit/s, so a test sees what opening the port changes.
struct Pty {
  int master = -1, slave = -1;
  std::string path;
  Pty() {
    char name[128];
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    path = name;
    termios t{};
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    cfsetispeed(&t, B1200);
    cfsetospeed(&t, B1200);
    tcsetattr(slave, TCSANOW, &t);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  ~Pty() { close(); }
  // Both sides go, as when the device is unplugged.
  void close() {
    if (master >= 0) ::close(master);
    if (slave >= 0) ::close(slave);
    master = slave = -1;
  }
};

// A scale on the far side of a pseudo-terminal.
//  streaming: writes its line every 20 ms, whatever it receives;
//  answering: answers with the next queued answer only after it has received
//             the expected request, compared byte for byte;
//  silent:    sends nothing.
class ScaleSim {
  Pty pty_;  // first: path is taken from it

 public:
  enum class Mode { streaming, answering, silent };

  explicit ScaleSim(Mode mode, std::string line = "ST,GS,  12.345kg\r\n") : path(pty_.path), mode_(mode) {
    answers_.push_back(std::move(line));
    if (mode_ != Mode::silent) thread_ = std::thread([this] { run(); });
  }
  ~ScaleSim() { stop(); }

  const std::string path;

  int slave() const { return pty_.slave; }
  void expectRequest(std::vector<uint8_t> request) {
    std::lock_guard l(m_);
    request_ = std::move(request);
  }
  // Answers (or the streamed line) from now on, one per request; the last one repeats.
  void setAnswers(std::deque<std::string> answers) {
    std::lock_guard l(m_);
    answers_ = std::move(answers);
    changed_ = 0;
  }
  size_t sentSinceChange() const { return changed_; }
  int answered() const { return answered_; }
  bool mismatch() const { return mismatch_; }
  std::vector<uint8_t> received() {
    std::lock_guard l(m_);
    return received_;
  }
  // The device is unplugged: the master side goes away.
  void vanish() {
    stop();
    pty_.close();
  }
  void write(std::string_view s) { (void)!::write(pty_.master, s.data(), s.size()); }
  // Reads what the till has sent and nobody took yet (silent mode); returns the count.
  size_t drain() {
    size_t n = 0;
    uint8_t buf[4096];
    for (ssize_t k; (k = ::read(pty_.master, buf, sizeof buf)) > 0;) n += k;
    return n;
  }

 private:
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::string nextAnswer() {
    std::lock_guard l(m_);
    std::string a = answers_.front();
    if (answers_.size() > 1) answers_.pop_front();
    return a;
  }
  void run() {
    auto nextLine = Clock::now();
    std::vector<uint8_t> pending;
    while (!done_) {
      pollfd p{pty_.master, POLLIN, 0};
      poll(&p, 1, 5);
      uint8_t buf[256];
      ssize_t n = ::read(pty_.master, buf, sizeof buf);
      if (n > 0) {
        std::lock_guard l(m_);
        received_.insert(received_.end(), buf, buf + n);
        pending.insert(pending.end(), buf, buf + n);
      }
      if (mode_ == Mode::streaming && Clock::now() >= nextLine) {
        write(nextAnswer());
        ++changed_;
        nextLine += 20ms;
      }
      if (mode_ == Mode::answering && !pending.empty()) {
        std::vector<uint8_t> want;
        {
          std::lock_guard l(m_);
          want = request_;
        }
        size_t k = std::min(pending.size(), want.size());
        if (!std::equal(pending.begin(), pending.begin() + k, want.begin())) {
          mismatch_ = true;
          pending.clear();
        } else if (pending.size() >= want.size()) {
          pending.erase(pending.begin(), pending.begin() + want.size());
          write(nextAnswer());
          ++answered_;
        }
      }
    }
  }

  Mode mode_;
  std::thread thread_;
  std::mutex m_;
  std::deque<std::string> answers_;
  std::vector<uint8_t> request_;
  std::vector<uint8_t> received_;
  std::atomic<bool> done_{false}, mismatch_{false};
  std::atomic<int> answered_{0};
  std::atomic<size_t> changed_{0};
};

long msSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// The message of a failed command; a command that succeeded gives back what it opened.
template <class T>
std::string errorOf(const App::Result<T>& r) {
  if (r) {
    if constexpr (std::is_same_v<T, int>) ::close(r.value());
    return "(no error)";
  }
  return r.failure().message;
}

// Each test has a session of its own.
class ScaleSession : public ::testing::Test {
 protected:
  Scale::Session scale;
};

// ---- the link ----------------------------------------------------------------

TEST(ScaleLink, OpenPortSetsRawLineAtTheRequestedSpeed) {
  ScaleSim sim(ScaleSim::Mode::silent);
  // 301 and 14400 have no speed constant: the line keeps the 1200 it had.
  const std::vector<std::pair<long, speed_t>> cases = {
      {0, B300},     {110, B300},       {300, B300},  {-5, B300},     {9600, B9600},
      {2400, B2400}, {115200, B115200}, {301, B1200}, {14400, B1200}, {4000000, B4000000},
  };
  for (auto [baud, speed] : cases) {
    termios reset{};
    tcgetattr(sim.slave(), &reset);
    cfsetispeed(&reset, B1200);
    cfsetospeed(&reset, B1200);
    reset.c_lflag |= ICANON | ECHO;
    reset.c_cflag &= ~(CLOCAL | CREAD);
    reset.c_cflag |= CRTSCTS | CSTOPB;  // flow control and two stop bits left on by the device
    reset.c_iflag |= IXON | IXOFF | IXANY;
    tcsetattr(sim.slave(), TCSANOW, &reset);

    int fd = Scale::openPort(sim.path, baud).value();
    ASSERT_GE(fd, 0);
    termios t{};
    ASSERT_EQ(tcgetattr(sim.slave(), &t), 0);  // read back through another descriptor of the line
    EXPECT_EQ(cfgetospeed(&t), speed) << "baud " << baud;
    EXPECT_EQ(cfgetispeed(&t), speed) << "baud " << baud;
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_iflag & (ICRNL | IXON), 0u);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & PARENB, 0u);
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY), 0u);
    EXPECT_NE(t.c_cflag & CSTOPB, 0u);  // without a framing the stop bits stay as they were
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    ::close(fd);
  }
}

// The framing as the line reports it back. A pseudo-terminal always reports
// eight data bits without parity, whatever is asked (its driver sets them), so
// data bits and parity are checked on the attribute record in the parse test;
// the line keeps the parity sense, the stop bits and the flow control.
TEST(ScaleLink, FramingReadBackFromTheLine) {
  ScaleSim sim(ScaleSim::Mode::silent);
  struct Case {
    std::string format;
    tcflag_t cflag;
  };
  const std::vector<Case> cases = {
      {"8N1", 0},      {"7E1", 0},      {"7O1", PARODD},          {"8E1", 0},      {"8O1", PARODD},
      {"8N2", CSTOPB}, {"7E2", CSTOPB}, {"7O2", PARODD | CSTOPB}, {"8E2", CSTOPB},
  };
  for (const auto& c : cases) {
    termios reset{};
    tcgetattr(sim.slave(), &reset);
    reset.c_cflag |= PARODD | CSTOPB | CRTSCTS;
    reset.c_iflag |= IXON | IXOFF;
    tcsetattr(sim.slave(), TCSANOW, &reset);

    int fd = Scale::openPort(sim.path, 9600, Scale::lineFormat(c.format).value()).value();
    termios t{};
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    EXPECT_EQ(t.c_cflag & (PARODD | CSTOPB | CRTSCTS), c.cflag) << c.format;
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY), 0u) << c.format;
    EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B9600)) << c.format;
    ::close(fd);
  }
}

TEST(ScaleLink, PathIsTrimmedOfBlanksButTheMessageShowsItAsGiven) {
  ScaleSim sim(ScaleSim::Mode::silent);
  for (std::string p : {sim.path + " ", " \t" + sim.path + "\t "}) {
    int fd = Scale::openPort(p, 9600).value();
    EXPECT_GE(fd, 0) << "[" << p << "]";
    if (fd >= 0) ::close(fd);
  }
  struct Case {
    std::string path, message;
  };
  const std::vector<Case> cases = {
      {"/dev/rare-no-such-tty ",
       "'/dev/rare-no-such-tty ' açılamadı: No such file or directory, başka uygulama kullanıyor olabilir"},
      {sim.path + "\n",
       "'" + sim.path + "\n' açılamadı: No such file or directory, başka uygulama kullanıyor olabilir"},
      {"", "'' açılamadı: No such file or directory, başka uygulama kullanıyor olabilir"},
      {sim.path + std::string("\0x", 2),
       "'" + sim.path + std::string("\0x", 2) +
           "' açılamadı: No such file or directory, başka uygulama kullanıyor olabilir"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(Scale::openPort(c.path, 9600)), c.message);
}

// A line held exclusively by another program. Root may open such a line anyway,
// so when running as root the attempt is made from a child without privileges.
TEST(ScaleLink, BusyDeviceGivesTheOpenFailureText) {
  ScaleSim sim(ScaleSim::Mode::silent);
  ASSERT_EQ(ioctl(sim.slave(), TIOCEXCL), 0);
  std::string want = "'" + sim.path + "' açılamadı: Device or resource busy, başka uygulama kullanıyor olabilir";
  if (geteuid() != 0) {
    EXPECT_EQ(errorOf(Scale::openPort(sim.path, 9600)), want);
    return;
  }
  ASSERT_EQ(chmod(sim.path.c_str(), 0666), 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    std::string got = "(opened)";
    if (setgid(65534) == 0 && setuid(65534) == 0) {
      got = errorOf(Scale::openPort(sim.path, 9600));
      if (got == "(no error)") got = "(opened)";
    } else
      got = "(setuid failed)";
    (void)!::write(fds[1], got.data(), got.size());
    _exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(got, want);
}

TEST(ScaleLink, CollectUsesTheWholeWindowAndKeepsEverything) {
  ScaleSim sim(ScaleSim::Mode::silent);
  int fd = Scale::openPort(sim.path, 9600).value();
  std::string early(2000, 'e');  // more than one 512-byte read
  sim.write(early.substr(0, 1000));
  sim.write(early.substr(1000));
  std::thread late([&] {
    std::this_thread::sleep_for(200ms);
    sim.write("late");
  });
  auto t0 = Clock::now();
  auto got = Scale::collect(fd, 260);
  EXPECT_GE(msSince(t0), 260);
  late.join();
  EXPECT_EQ(std::string(got.begin(), got.end()), early + "late");

  // A window of 0 or less reads nothing; what waits is there for the next window.
  sim.write("x");
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(Scale::collect(fd, 0).empty());
  EXPECT_TRUE(Scale::collect(fd, -5).empty());
  auto rest = Scale::collect(fd, 60);
  EXPECT_EQ(std::string(rest.begin(), rest.end()), "x");
  ::close(fd);
}

TEST(ScaleLink, SendWritesOnceAndNothingWhenAbsentOrEmpty) {
  ScaleSim sim(ScaleSim::Mode::answering);
  sim.expectRequest({0x05, 'W', 0x0D, 0x0A});
  int fd = Scale::openPort(sim.path, 9600).value();
  Scale::send(fd, std::nullopt);
  Scale::send(fd, std::vector<uint8_t>{});
  Scale::send(fd, Scale::cmdBytes("\\x05W\\r\\n"));
  auto got = Scale::collect(fd, 100);
  EXPECT_EQ(sim.received(), (std::vector<uint8_t>{0x05, 'W', 0x0D, 0x0A}));
  EXPECT_EQ(sim.answered(), 1);
  EXPECT_FALSE(sim.mismatch());
  EXPECT_EQ(Scale::parseWeight(got), "12.345");
  ::close(fd);
}

// ---- probe and session ----------------------------------------------------------

TEST_F(ScaleSession, StreamingScaleProbeOpenReadClose) {
  ScaleSim sim(ScaleSim::Mode::streaming);

  auto t0 = Clock::now();
  auto p = json::parse(scale.probe(sim.path, 9600, std::nullopt).value());
  EXPECT_GE(msSince(t0), Scale::probeMs);
  EXPECT_EQ(p["ok"], true);
  EXPECT_GT(p["bytes"].get<long>(), 0);
  EXPECT_EQ(p["weight_raw"], "12.345");
  EXPECT_EQ(p["sample"].get<std::string>().substr(0, 18), "ST,GS,  12.345kg~~");
  EXPECT_LE(p["sample"].get<std::string>().size(), 48u);

  EXPECT_EQ(scale.open(sim.path, 9600, std::nullopt).value(), "{\"ok\":true}");
  t0 = Clock::now();
  auto r1 = json::parse(scale.read().value());
  EXPECT_GE(msSince(t0), Scale::readMs);
  EXPECT_EQ(r1, json::parse(R"({"ok":true,"connected":true,"weight":12.345,"stable":false})"));
  auto r2 = json::parse(scale.read().value());
  EXPECT_EQ(r2, json::parse(R"({"ok":true,"connected":true,"weight":12.345,"stable":true})"));

  sim.setAnswers({"ST,GS,  12.400kg\r\n"});
  while (sim.sentSinceChange() < 2) std::this_thread::sleep_for(5ms);
  auto r3 = json::parse(scale.read().value());
  EXPECT_EQ(r3, json::parse(R"({"ok":true,"connected":true,"weight":12.4,"stable":false})"));
  auto r4 = json::parse(scale.read().value());
  EXPECT_EQ(r4["stable"], true);

  EXPECT_EQ(scale.close(), "{\"ok\":true}");
  EXPECT_EQ(scale.close(), "{\"ok\":true}");
  EXPECT_EQ(errorOf(scale.read()), "Terazi oturumu kapandı");
}

TEST_F(ScaleSession, ReadBeforeOpenIsRefused) {
  EXPECT_EQ(errorOf(scale.read()), "Terazi oturumu kapandı");
  EXPECT_EQ(scale.close(), "{\"ok\":true}");
}

TEST_F(ScaleSession, ProbeAndSecondOpenDuringASessionAreRefused) {
  ScaleSim sim(ScaleSim::Mode::streaming);
  ScaleSim other(ScaleSim::Mode::streaming);
  scale.open(sim.path, 9600, std::nullopt).value();
  int fd = scale.line().value();
  EXPECT_EQ(errorOf(scale.probe(other.path, 9600, std::nullopt)), "Terazi oturumu açık, önce Bağlantıyı Kes");
  EXPECT_EQ(errorOf(scale.open(other.path, 9600, std::nullopt)), "Zaten açık bir terazi oturumu var");
  EXPECT_EQ(scale.line(), fd);
  auto r = json::parse(scale.read().value());
  EXPECT_EQ(r["weight"], 12.345);
  EXPECT_EQ(r["connected"], true);
}

TEST_F(ScaleSession, RequestAnswerScaleGetsTheEscapedRequestBytes) {
  ScaleSim sim(ScaleSim::Mode::answering, "+001.250 kg\r\n");
  sim.expectRequest({0x05, 'W', 0x0D, 0x0A, 0x5C});
  const std::string command = "\\x05W\\r\\n\\\\";

  auto p = json::parse(scale.probe(sim.path, 4800, command).value());
  EXPECT_EQ(p["weight_raw"], "001.250");
  EXPECT_EQ(p["bytes"], 13);
  EXPECT_EQ(p["sample"], "+001.250 kg~~");
  EXPECT_EQ(sim.answered(), 1);

  scale.open(sim.path, 4800, command).value();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(sim.answered(), 1);  // opening sends nothing
  EXPECT_EQ(json::parse(scale.read().value()),
            json::parse(R"({"ok":true,"connected":true,"weight":1.25,"stable":false})"));
  EXPECT_EQ(json::parse(scale.read().value()),
            json::parse(R"({"ok":true,"connected":true,"weight":1.25,"stable":true})"));
  EXPECT_EQ(sim.answered(), 3);
  EXPECT_FALSE(sim.mismatch());
  // a named request: GCC 12 at -O3 reports an initializer list inserted in a loop as an overflow
  // (-Wstringop-overflow, a known false positive of GCC 12)
  const std::vector<uint8_t> request{0x05, 'W', 0x0D, 0x0A, 0x5C};
  std::vector<uint8_t> three;
  for (int i = 0; i < 3; ++i) three.insert(three.end(), request.begin(), request.end());
  EXPECT_EQ(sim.received(), three);
}

TEST_F(ScaleSession, RequestBlanksAreSentButABlankRequestIsNot) {
  ScaleSim sim(ScaleSim::Mode::answering, "1.500 kg\r\n");
  sim.expectRequest({' ', 'P', ' '});
  scale.open(sim.path, 9600, " P ").value();
  EXPECT_EQ(json::parse(scale.read().value())["weight"], 1.5);
  scale.close();
  EXPECT_EQ(sim.received(), (std::vector<uint8_t>{' ', 'P', ' '}));

  scale.open(sim.path, 9600, " \t  ").value();
  auto r = json::parse(scale.read().value());
  EXPECT_EQ(r["weight"], nullptr);
  EXPECT_EQ(r["stable"], false);
  scale.close();
  auto p = json::parse(scale.probe(sim.path, 9600, "   ").value());
  EXPECT_EQ(p["bytes"], 0);
  EXPECT_EQ(sim.received().size(), 3u);  // still only the " P " of the first session
  EXPECT_FALSE(sim.mismatch());
}

TEST_F(ScaleSession, SilentPort) {
  ScaleSim sim(ScaleSim::Mode::silent);
  auto t0 = Clock::now();
  EXPECT_EQ(json::parse(scale.probe(sim.path, 9600, "P").value()),
            json::parse(R"({"ok":true,"bytes":0,"weight_raw":null,"sample":""})"));
  EXPECT_GE(msSince(t0), Scale::probeMs);
  scale.open(sim.path, 9600, std::nullopt).value();
  t0 = Clock::now();
  EXPECT_EQ(json::parse(scale.read().value()),
            json::parse(R"({"ok":true,"connected":true,"weight":null,"stable":false})"));
  EXPECT_GE(msSince(t0), Scale::readMs);
}

TEST_F(ScaleSession, ProbeOfAMissingOrBusyDeviceFailsWithTheOpenText) {
  const std::string want =
      "'/dev/rare-no-such-tty' açılamadı: No such file or directory, başka uygulama kullanıyor olabilir";
  EXPECT_EQ(errorOf(scale.probe("/dev/rare-no-such-tty", 9600, std::nullopt)), want);
  EXPECT_EQ(errorOf(scale.open("/dev/rare-no-such-tty", 9600, "P")), want);
  EXPECT_FALSE(scale.line());
}

TEST_F(ScaleSession, VanishedDeviceKeepsAnsweringWithoutWeight) {
  ScaleSim sim(ScaleSim::Mode::streaming);
  scale.open(sim.path, 9600, "P").value();
  EXPECT_EQ(json::parse(scale.read().value())["weight"], 12.345);
  sim.vanish();
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(json::parse(scale.read().value()),
              json::parse(R"({"ok":true,"connected":true,"weight":null,"stable":false})"));
  EXPECT_EQ(scale.close(), "{\"ok\":true}");
}

TEST_F(ScaleSession, ProbeClosesItsDescriptor) {
  ScaleSim sim(ScaleSim::Mode::silent);
  auto openFds = [] {
    int n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  int before = openFds();
  scale.probe(sim.path, 9600, std::nullopt).value();
  EXPECT_EQ(openFds(), before);
}

// Only a terminal is a scale's line. Whatever else a port names (a file the till's user can
// write, directly or through a link, a FIFO, a socket, a directory, a character device that is
// no terminal, even a link to a real terminal) is refused by the open, the probe and the
// session with the same message, before a byte is written: files stay as they were and a reader
// of the FIFO or the terminal behind the link gets nothing. The terminal itself still opens.
TEST_F(ScaleSession, OnlyATerminalIsOpened) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("rare-scale-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "klasor");
  const std::string page = "<?php echo 'kasa'; ?>\n";
  auto contents = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  std::ofstream(dir / "login.php", std::ios::binary) << page;
  fs::create_symlink(dir / "login.php", dir / "bag");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  int fifoReader = ::open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK);  // would get what is written
  ASSERT_GE(fifoReader, 0);
  int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, (dir / "soket").c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ScaleSim sim(ScaleSim::Mode::silent);
  fs::create_symlink(sim.path, dir / "pty-bag");

  const std::string request = "<?php system('id'); ?>";
  for (const fs::path& p : {dir / "login.php", dir / "bag", dir / "fifo", dir / "soket", dir / "klasor",
                            fs::path("/dev/null"), fs::path("/dev/zero"), dir / "pty-bag"}) {
    for (const std::string& given : {p.string(), " " + p.string() + "\t"}) {
      SCOPED_TRACE(given);
      const std::string want = "'" + given + "' bir seri port değil; terazi yalnızca seri port aygıtından okunur";
      EXPECT_EQ(errorOf(Scale::openPort(given, 9600, Scale::LineFormat{7, 'E', 2})), want);
      auto t0 = Clock::now();
      EXPECT_EQ(errorOf(scale.probe(given, 9600, request)), want);
      EXPECT_LT(msSince(t0), Scale::probeMs);  // refused without a window
      EXPECT_EQ(errorOf(scale.open(given, 9600, request)), want);
      EXPECT_FALSE(scale.line());
    }
  }
  EXPECT_EQ(contents(dir / "login.php"), page);
  EXPECT_TRUE(fs::is_symlink(dir / "bag"));
  char byte;
  EXPECT_LE(::read(fifoReader, &byte, 1), 0);
  EXPECT_EQ(sim.drain(), 0u);
  termios t{};
  ASSERT_EQ(tcgetattr(sim.slave(), &t), 0);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B1200));  // the link did not set the line
  ::close(fifoReader);
  ::close(sock);
  fs::remove_all(dir);

  // the terminal itself, named directly
  EXPECT_EQ(json::parse(scale.probe(sim.path, 9600, "P").value())["bytes"], 0);
  EXPECT_EQ(scale.open(sim.path, 9600, "P").value(), "{\"ok\":true}");
  EXPECT_EQ(json::parse(scale.read().value())["connected"], true);
  scale.close();
  EXPECT_EQ(sim.drain(), 2u);  // one request each from the probe and the read
}

// Each step: the scale's answer to one reading and the reply expected.
struct Step {
  std::string answer;
  std::optional<double> weight;
  bool stable;
};

TEST_F(ScaleSession, StabilitySequences) {
  const std::vector<std::pair<std::string, std::vector<Step>>> cases = {
      {"same value twice, then another",
       {{"1.000 kg\r\n", 1.0, false},
        {"1.000 kg\r\n", 1.0, true},
        {"1.000 kg\r\n", 1.0, true},
        {"2.000 kg\r\n", 2.0, false},
        {"2.000 kg\r\n", 2.0, true}}},
      {"a reading without weight in between neither breaks nor builds",
       {{"1.000 kg\r\n", 1.0, false}, {"--- kg\r\n", std::nullopt, false}, {"1.000 kg\r\n", 1.0, true}}},
      {"equal to the thousandth",
       {{"1.2504 kg\r\n", 1.2504, false}, {"1.2496 kg\r\n", 1.2496, true}, {"1.2506 kg\r\n", 1.2506, false}}},
      {"negative readings are no weight",
       {{"1.000 kg\r\n", 1.0, false},
        {"-1.000 kg\r\n", std::nullopt, false},
        {"-    1.000 kg\r\n", std::nullopt, false},
        {"1.000 kg\r\n", 1.0, true}}},
      {"too large for thousandths",
       {{"99999999999999999999.5 kg\r\n", std::nullopt, false},
        {"1" + std::string(400, '0') + ".0 kg\r\n", std::nullopt, false},
        {"0.005 kg\r\n", 0.005, false}}},
  };
  for (const auto& [name, steps] : cases) {
    SCOPED_TRACE(name);
    ScaleSim sim(ScaleSim::Mode::answering);
    sim.expectRequest({'P'});
    std::deque<std::string> answers;
    for (const auto& s : steps) answers.push_back(s.answer);
    sim.setAnswers(answers);
    scale.open(sim.path, 9600, "P").value();
    for (size_t i = 0; i < steps.size(); ++i) {
      auto r = json::parse(scale.read().value());
      json weight = steps[i].weight ? json(*steps[i].weight) : json(nullptr);
      EXPECT_EQ(r, json({{"ok", true}, {"connected", true}, {"weight", weight}, {"stable", steps[i].stable}}))
          << "step " << i;
    }
    EXPECT_EQ(sim.answered(), static_cast<int>(steps.size()));
    EXPECT_FALSE(sim.mismatch());
    scale.close();
  }
}

TEST_F(ScaleSession, UnknownFramingIsRefusedBeforeThePortIsOpened) {
  ScaleSim sim(ScaleSim::Mode::streaming);
  const std::string want =
      "Hat biçimi tanınmadı: '7N1'. Kullanılabilenler: 8N1, 7E1, 7O1, 8E1, 8O1; 2 dur bitiyle 8N2, 7E2, 7O2, 8E2, 8O2";
  auto t0 = Clock::now();
  EXPECT_EQ(errorOf(scale.probe(sim.path, 9600, std::nullopt, "7N1")), want);
  EXPECT_LT(msSince(t0), Scale::probeMs);  // refused without a window
  EXPECT_EQ(errorOf(scale.open(sim.path, 9600, std::nullopt, "7N1")), want);
  EXPECT_FALSE(scale.line());
  // an accepted framing opens as before
  scale.open(sim.path, 9600, std::nullopt, "8N1").value();
  EXPECT_EQ(json::parse(scale.read().value())["weight"], 12.345);
}

// A scale streaming its reading continuously on a line paced like 9600 bit/s:
// about a byte a millisecond, so every window ends somewhere inside a frame.
class PacedScale {
  Pty pty_;  // first: path is taken from it

 public:
  explicit PacedScale(std::string frame) : path(pty_.path), frame_(std::move(frame)) {
    thread_ = std::thread([this] {
      auto next = Clock::now();
      for (size_t i = 0; !done_; ++i) {
        (void)!::write(pty_.master, &frame_[i % frame_.size()], 1);
        next += 1ms;
        std::this_thread::sleep_until(next);
      }
    });
  }
  ~PacedScale() {
    done_ = true;
    thread_.join();
  }
  const std::string path;

 private:
  std::string frame_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST_F(ScaleSession, PacedStreamNeverGivesACutReading) {
  struct Case {
    std::string frame;
    json weight;
    int reads;
  };
  const std::vector<Case> cases = {
      {"ST,GS,  12.345kg\r\n", 12.345, 100},
      {"ST,GS,-  1.250kg\r\n", nullptr, 20},
      {"\x02+  0.750 kg\x03", 0.75, 20},
  };
  for (const auto& c : cases) {
    PacedScale paced(c.frame);
    scale.open(paced.path, 9600, std::nullopt, "8N1").value();
    int wrong = 0, stable = 0;
    for (int i = 0; i < c.reads; ++i) {
      auto r = json::parse(scale.read().value());
      if (r["weight"] != c.weight) {
        ++wrong;
        ADD_FAILURE() << c.frame << " read " << i << ": " << r.dump();
        if (wrong > 3) break;
      }
      stable += r["stable"] == true;
    }
    scale.close();
    if (!c.weight.is_null()) {
      EXPECT_EQ(stable, c.reads - 1) << c.frame;
    }
  }
}

// Bytes stuck in a line whose output cannot drain (nobody takes them on the
// far side) are dropped at close, and what the scale sent before the close is
// not read by the next session.
TEST_F(ScaleSession, CloseDropsWhatIsQueuedOnTheLine) {
  ScaleSim sim(ScaleSim::Mode::silent);
  scale.open(sim.path, 9600, "P").value();
  int fill = ::open(sim.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fill, 0);
  std::string block(4096, 'P');
  size_t queued = 0;
  for (ssize_t n; (n = ::write(fill, block.data(), block.size())) > 0;) queued += n;
  ::close(fill);
  Scale::send(scale.line().value(), std::vector<uint8_t>(64, 'P'));
  sim.write("ST,GS,  9.999kg\r\n");
  std::this_thread::sleep_for(20ms);

  EXPECT_EQ(scale.close(), "{\"ok\":true}");
  EXPECT_LT(sim.drain(), queued);  // the far side finally reads: what was stuck is gone

  scale.open(sim.path, 9600, std::nullopt).value();
  EXPECT_EQ(json::parse(scale.read().value())["weight"], nullptr);
}

// The text of a reading, or the failure's message where a reading was due.
std::string replyOf(const App::Result<std::string>& r) {
  return r ? r.value() : "(failed) " + r.failure().message;
}

// Waits until a read is under way: it has passed its checks and sent its request.
void underWay(ScaleSim& sim) {
  while (sim.received().empty()) std::this_thread::sleep_for(1ms);
}

// A close issued while a read is under way waits for that read, but not for
// reads that queued up behind it: they find the session closed.
TEST_F(ScaleSession, CloseGoesBeforeReadsWaitingBehindTheOneUnderWay) {
  ScaleSim sim(ScaleSim::Mode::streaming);
  scale.open(sim.path, 9600, "P").value();
  std::string first, second;
  std::thread reader([&] { first = replyOf(scale.read()); });
  underWay(sim);
  std::thread waiting([&] { second = errorOf(scale.read()); });
  std::this_thread::sleep_for(50ms);  // the second read now waits for the gate
  EXPECT_EQ(scale.close(), "{\"ok\":true}");
  reader.join();
  waiting.join();
  EXPECT_EQ(json::parse(first)["weight"], 12.345);
  EXPECT_EQ(second, "Terazi oturumu kapandı");
  EXPECT_FALSE(scale.line());
}

// A close issued while a read is under way waits for that read.
TEST_F(ScaleSession, CloseWaitsForAReadInProgress) {
  ScaleSim sim(ScaleSim::Mode::streaming);
  scale.open(sim.path, 9600, "P").value();
  std::string reply;
  std::thread reader([&] { reply = replyOf(scale.read()); });
  underWay(sim);
  EXPECT_EQ(scale.close(), "{\"ok\":true}");
  reader.join();
  EXPECT_EQ(json::parse(reply)["weight"], 12.345);
  EXPECT_FALSE(scale.line());
}

}  // namespace
