// The counter's devices beside the scale, against real sockets and pseudo-terminals: a thermal
// printer of the test's own on loopback answering the real-time status requests in each state,
// the page's printer_status and print_receipt answers for it; CUPS state reasons; the pole
// display's bytes for both command sets; the barcode scanner's lines, its reader with the scale
// reading beside it, and an unplugged scanner opened again.
#include "Devices.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "App.hpp"
#include "BarcodeInternal.hpp"
#include "Bridge.hpp"
#include "BridgeInternal.hpp"
#include "Defaults.hpp"
#include "PoleInternal.hpp"
#include "Printer.hpp"
#include "PrinterInternal.hpp"
#include "Scale.hpp"
#include "support.hpp"

using namespace testsupport;
using nlohmann::json;

namespace {

const std::string sales = "http://127.0.0.1:8090/public/pos/index.php";

// A thermal printer on loopback: answers the 12 bytes of the status request with `answer` (nothing
// when it is empty, as a printer without status does) and keeps what every connection brought.
class PrinterSim {
 public:
  // No port is set before the bind, so the kernel picks a free one and getsockname reads it back
  // into `port`. The socket already listens when the thread starts, so a client may connect as
  // soon as the constructor returns.
  explicit PrinterSim(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  // The order matters: the flag ends the loop, the join waits until run() has finished with the
  // socket, and only then is the descriptor closed. Closing it earlier could leave the thread
  // polling a number that has been given to another file.
  ~PrinterSim() {
    done_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port = 0;
  std::vector<std::string> connections() {
    std::lock_guard l(m_);
    return got_;
  }

 private:
  // Connections are served one at a time, and each is recorded only after the client has closed
  // its side. Tests therefore wait for the expected count before they compare bytes. The 50 ms
  // poll lets the loop notice `done_` when nobody connects.
  void run() {
    while (!done_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string bytes;
      bool answered = false;
      char buf[4096];
      for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) {
        bytes.append(buf, static_cast<size_t>(n));
        // The request may arrive in pieces, so the total is what counts. `answered` keeps the
        // receipt that follows on the same connection from bringing a second answer.
        if (!answered && bytes.size() >= 12 && !answer_.empty()) {
          answered = true;
          (void)!::write(c, answer_.data(), answer_.size());
        }
      }
      ::close(c);
      std::lock_guard l(m_);
      got_.push_back(bytes);
    }
  }
  std::string answer_;
  int fd_ = -1;
  std::atomic<bool> done_{false};
  std::thread thread_;
  std::mutex m_;
  std::vector<std::string> got_;
};

// The window actions do nothing, while async and onMain go through the App's own queues, so a
// reply may come after dispatch has returned. miniCount is not set here; the badge test puts in
// its own.
Bridge::Host host() {
  return Bridge::Host{
      .askHide = [] {},
      .hideNow = [] {},
      .miniEnter = [] {},
      .miniLeave = [] {},
      .screenList = [] { return json::array(); },
      .async = [](std::function<void()> f) { App::async(std::move(f)); },
      .onMain = [](std::function<void()> f) { App::onMain(std::move(f)); },
      .renderPdf = {},
  };
}

Bridge::Reply ask(const std::string& body) {
  // The slot is shared with the callback, so a reply that arrives after the wait has given up
  // still writes to live memory and not to a finished stack frame.
  auto got = std::make_shared<std::optional<Bridge::Reply>>();
  Bridge::dispatch(host(), sales, body, [got](const Bridge::Reply& r) { *got = r; });
  spinUntil([&] { return got->has_value(); }, 10);
  return got->value_or(Bridge::Reply{false, "yanıt yok"});
}

// Only whole messages count. The log can hold lines of earlier tests, so a caller whose message
// may repeat takes the count before and after. The helper is named with its namespace because the
// parameter hides it.
size_t logged(const std::string& message) {
  size_t n = 0;
  for (const auto& l : logLines())
    if (testsupport::message(l) == message) n++;
  return n;
}

// A pseudo-terminal whose far side the test plays.
struct Pty {
  int master = -1, slave = -1;
  std::string path;
  Pty() {
    char name[128];
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    path = name;
    // Raw mode keeps the terminal from echoing or translating bytes. With the default settings a
    // CR sent by the scanner would reach the reader as LF, and an LF written by the till would
    // come out as CR LF.
    termios t{};
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    // A read with nothing waiting must return at once, since read() below checks its deadline only
    // between reads.
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  }
  ~Pty() { unplug(); }
  // Closing the master hangs up the line for whoever still has the other side open. The numbers
  // are reset so that the destructor, which calls this again, does not close descriptors that may
  // by then belong to something else.
  void unplug() {
    if (master >= 0) ::close(master);
    if (slave >= 0) ::close(slave);
    master = slave = -1;
  }
  void write(std::string_view s) const { (void)!::write(master, s.data(), s.size()); }
  // What the till wrote: all there is once `n` bytes have come (waiting at most 5 s for them).
  std::string read(size_t n) const {
    std::string got;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    char buf[512];
    while (std::chrono::steady_clock::now() < end) {
      // Data is taken before the size is checked, so bytes beyond `n` are returned too and a
      // surplus shows up in the comparison. With `n` at 0 the first empty read ends the loop.
      ssize_t k = ::read(master, buf, sizeof buf);
      if (k > 0)
        got.append(buf, static_cast<size_t>(k));
      else if (got.size() >= n)
        break;
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return got;
  }
};

// A missing file gives an empty string and no error, so the caller has to check that the result is
// not empty.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(RARE_SOURCE_DIR) + "/tests/data/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(Devices, aThermalPrinterIsAskedItsStateAndARefusedReceiptSendsNothing) {
  const std::string request(Printer::statusRequest);
  const std::string receipt = "\x1b@Borvek\n";
  struct Case {
    const char* name;
    std::string answer;   // to DLE EOT 1, 2, 3, 4
    json status;          // printer_status, without the address
    std::string refused;  // print_receipt's error, empty when it prints
  };
  // The rows differ from the first one only in the bytes that matter: for low paper the fourth
  // byte alone goes from 0x12 to 0x1e, and paper and reasons alone change. Low paper and a silent
  // printer still print; missing paper and an open cover refuse.
  const Case cases[] = {
      {"hazır",
       "\x12\x12\x12\x12",
       {{"online", true},
        {"paper", "var"},
        {"cover", "kapalı"},
        {"error", false},
        {"reasons", json::array()},
        {"source", "yazıcı"}},
       ""},
      {"kâğıt azaldı",
       "\x12\x12\x12\x1e",
       {{"online", true},
        {"paper", "azaldı"},
        {"cover", "kapalı"},
        {"error", false},
        {"reasons", {"media-low-warning"}},
        {"source", "yazıcı"}},
       ""},
      {"kâğıt bitti",
       "\x1a\x32\x12\x72",
       {{"online", false},
        {"paper", "yok"},
        {"cover", "kapalı"},
        {"error", false},
        {"reasons", {"offline-report", "media-empty-error"}},
        {"source", "yazıcı"}},
       "Yazıcıda kâğıt yok: ADDR. Fiş gönderilmedi; kâğıdı takıp yeniden yazdırın"},
      {"kapak açık",
       "\x1a\x16\x12\x12",
       {{"online", false},
        {"paper", "var"},
        {"cover", "açık"},
        {"error", false},
        {"reasons", {"offline-report", "cover-open-error"}},
        {"source", "yazıcı"}},
       "Yazıcının kapağı açık: ADDR. Fiş gönderilmedi; kapağı kapatıp yeniden yazdırın"},
      {"sessiz",
       "",
       {{"online", nullptr},
        {"paper", "bilinmiyor"},
        {"cover", "bilinmiyor"},
        {"error", nullptr},
        {"reasons", json::array()},
        {"source", "bilinmiyor"}},
       ""},
  };
  for (const auto& c : cases) {
    PrinterSim sim(c.answer);
    const std::string addr = "127.0.0.1:" + std::to_string(sim.port);
    ASSERT_TRUE(Printer::update({{"address", addr}, {"printer", ""}}));
    json want = c.status;
    want["address"] = addr;

    auto st = ask(R"({"cmd":"printer_status","args":{}})");
    ASSERT_TRUE(st.ok) << c.name << ": " << st.text;
    // The reply's text is a JSON string that itself holds JSON, so the first parse yields the
    // string and the second the object.
    EXPECT_EQ(json::parse(json::parse(st.text).get<std::string>()), want) << c.name;

    // The bytes are the Base64 form of `receipt`; the two must be changed together.
    const std::string body = json{{"cmd", "print_receipt"}, {"args", {{"bytes", "G0BCb3J2ZWsK"}}}}.dump();
    auto printed = ask(body);
    std::string refused = c.refused;
    if (auto at = refused.find("ADDR"); at != std::string::npos) refused.replace(at, 4, addr);
    if (refused.empty()) {
      ASSERT_TRUE(printed.ok) << c.name << ": " << printed.text;
      EXPECT_EQ(json::parse(json::parse(printed.text).get<std::string>()),
                (json{{"address", addr}, {"state", "sent"}, {"status", want}}))
          << c.name;
    } else {
      EXPECT_EQ(printed, Bridge::error(refused)) << c.name;
    }
    // The reply can come before the simulator has seen the connection close, so the test waits for
    // both records: one from printer_status and one from print_receipt.
    spinUntil([&] { return sim.connections().size() == 2; }, 5);
    // the status alone, then the request and the receipt on one connection, or the request alone
    EXPECT_EQ(sim.connections(), (std::vector<std::string>{request, refused.empty() ? request + receipt : request}))
        << c.name;
  }
  // a drawer kick goes whatever the paper
  PrinterSim empty("\x1a\x32\x12\x72");
  // These are the bytes of the paper-out row above, which refused a receipt. Here the kick must
  // follow the status request on the same connection.
  ASSERT_TRUE(Printer::update({{"address", "127.0.0.1:" + std::to_string(empty.port)}}));
  EXPECT_TRUE(ask(R"({"cmd":"drawer_open","args":{}})").ok);
  spinUntil([&] { return empty.connections().size() == 1; }, 5);
  EXPECT_EQ(empty.connections(), (std::vector<std::string>{request + Printer::drawerKick(Printer::settings())}));
  ASSERT_TRUE(Printer::update({{"address", ""}}));
}

TEST(Devices, statusBytesAndQueueReasonsAsThePageSeesThem) {
  // an answer cut short or with a byte that is no status byte tells only what came before it
  auto partial = Printer::fromEscPos(std::string("\x12\x16\x00\x72", 4), "p");
  // The second byte, 0x16, already told that the cover is open. The third is no status byte, so
  // the 0x72 after it is not used and the paper stays unknown. The explicit length of 4 is needed
  // because the zero byte would otherwise end the string.
  EXPECT_EQ(partial.cover, "açık");
  EXPECT_EQ(partial.paper, "bilinmiyor");
  EXPECT_EQ(Printer::fromEscPos("\x93", "p").source, "bilinmiyor");

  Printer::Dest ready{"kasa", false, true, "hazır", true, ""};
  Printer::Dest stopped{"kasa", false, true, "durdu", true, ""};
  struct Case {
    Printer::Dest dest;
    const char* reasons;
    const char* paper;
    const char* cover;
    bool online;
    bool refused;
  };
  // Being offline or stopped does not refuse a receipt; only missing paper or an open cover does.
  // The ending of a reason decides too: offline-report leaves the queue online while plain offline
  // does not, and door-open-warning counts as an open cover.
  const Case cases[] = {
      {ready, "none", "var", "kapalı", true, false},
      {ready, "", "var", "kapalı", true, false},
      {ready, "media-empty-error", "yok", "kapalı", true, true},
      {ready, "media-needed", "yok", "kapalı", true, true},
      {ready, "media-low-report", "var", "kapalı", true, false},  // a report only informs
      {ready, "media-low-warning", "azaldı", "kapalı", true, false},
      {ready, "cover-open-error,offline-report", "var", "açık", true, true},
      {ready, "door-open-warning", "var", "açık", true, true},
      {ready, "offline", "var", "kapalı", false, false},
      {stopped, "paused", "var", "kapalı", false, false},
  };
  for (const auto& c : cases) {
    auto s = Printer::fromReasons(c.dest, c.reasons);
    EXPECT_EQ(s.paper, c.paper) << c.reasons;
    EXPECT_EQ(s.cover, c.cover) << c.reasons;
    EXPECT_EQ(s.online, c.online) << c.reasons;
    EXPECT_EQ(s.source, "cups");
    EXPECT_EQ(Printer::refusal(s).has_value(), c.refused) << c.reasons;
  }
  EXPECT_EQ(Printer::toJson(Printer::fromReasons(ready, "media-empty-error,cover-open"), true)["reasons"],
            (json{"media-empty-error", "cover-open"}));
}

TEST(Devices, thePoleDisplayGetsBothCommandSetsInItsCodePage) {
  // A line is always 20 bytes: these 13 characters are followed by 7 spaces. The expected literal
  // is split after \x80 because the `a` that follows is a hex digit and would be read as part of
  // the escape.
  EXPECT_EQ(Pole::line("Çay 2 × 12,50"),
            "\x80"
            "ay 2 \xe8 12,50       ");
  EXPECT_EQ(Pole::line("ĞÜŞİÖÇ ğüşıöç"), "\xa6\x9a\x9e\x98\x99\x80 \xa7\x81\x9f\x8d\x94\x87       ");
  EXPECT_EQ(Pole::line("€ Ő\tx"), "EUR O x             ");  // no such letters in CP857: plain Latin
  EXPECT_EQ(Pole::line("Toplam: 1.234,50 TL ve fazlası"), "Toplam: 1.234,50 TL ");

  for (std::string commands : {"escpos", "cd5220"}) {
    Pty pty;
    // The kernel can give the second round the same terminal name as the first, so the log lines
    // are counted against what was there before.
    const size_t closedBefore = logged("direk ekran kapatıldı: " + pty.path);
    const size_t openedBefore = logged("direk ekran açıldı: " + pty.path + " (9600 baud, " + commands + ")");
    ASSERT_TRUE(Devices::update({{"polePort", pty.path}, {"poleBaud", 9600}, {"poleCommands", commands}}));
    auto shown = ask(R"({"cmd":"pole_show","args":{"lines":["Çay 2 × 12,50","Toplam 25,00"]}})");
    EXPECT_EQ(shown, Bridge::value(R"({"ok":true})")) << commands;
    auto cleared = ask(R"({"cmd":"pole_clear","args":{}})");
    EXPECT_EQ(cleared, Bridge::value(R"({"ok":true})")) << commands;
    const std::string want = fixture("direk-" + commands + ".bin");
    ASSERT_FALSE(want.empty());
    // Both commands are checked as one stream, and the log must show a single opening for the two,
    // so the port has to stay open between them.
    EXPECT_EQ(pty.read(want.size()), want) << commands;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(pty.read(0), "") << commands;  // and nothing more
    EXPECT_EQ(logged("direk ekran açıldı: " + pty.path + " (9600 baud, " + commands + ")"), openedBefore + 1);
    Pole::reset();
    EXPECT_EQ(logged("direk ekran kapatıldı: " + pty.path), closedBefore + 1);
  }

  // a regular file is no serial port: nothing is written to it
  const std::string file = tempDir("pole") + "/ekran";
  // The file is created first so that the refusal comes from its kind and not from its absence.
  writeFile(file, "");
  ASSERT_TRUE(Devices::update({{"polePort", file}}));
  auto r = ask(R"({"cmd":"pole_show","args":{"lines":["a"]}})");
  EXPECT_EQ(r, Bridge::error("'" + file + "' bir seri port değil; müşteri ekranı yalnızca seri port aygıtına yazılır"));
  EXPECT_EQ(App::readFile(file), "");
  EXPECT_EQ(ask(R"({"cmd":"pole_show","args":{"lines":"a"}})"),
            Bridge::error("lines en çok iki metinlik bir dizi olmalı"));
  ASSERT_TRUE(Devices::update({{"polePort", ""}}));
}

TEST(Devices, theBadgeShowsTheCountThePageGives) {
  std::vector<int> shown;
  Bridge::Host h = host();
  h.miniCount = [&](int n) { shown.push_back(n); };
  // There is no waiting here, unlike in ask(): mini_count has to be answered before dispatch
  // returns, and the captures by reference rely on that.
  auto send = [&](const std::string& body) {
    std::optional<Bridge::Reply> got;
    Bridge::dispatch(h, sales, body, [&](const Bridge::Reply& r) { got = r; });
    return got.value_or(Bridge::Reply{false, "yanıt yok"});
  };
  EXPECT_EQ(send(R"({"cmd":"mini_count","args":{"count":3}})"), Bridge::nothing());
  EXPECT_EQ(send(R"({"cmd":"mini_count","args":{"count":0}})"), Bridge::nothing());
  for (const char* bad : {R"({"count":-1})", R"({"count":10000})", R"({"count":"3"})", R"({"count":1.5})", "{}"})
    EXPECT_EQ(send(std::string(R"({"cmd":"mini_count","args":)") + bad + "}"),
              Bridge::error("count 0 ile 9999 arasında bir tam sayı olmalı"))
        << bad;
  // Only the two valid counts arrived, so a refused one never reaches the host.
  EXPECT_EQ(shown, (std::vector<int>{3, 0}));
}

TEST(Devices, scannerLinesAreScansOnlyWhenShortPrintableAndEnded) {
  using Drop = Barcode::Lines::Drop;
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> codes;
    std::vector<Drop> drops;
  };
  const std::string longest(128, '7');
  // A line of 128 bytes is a scan and one of 129 is dropped, yet the X1 after it is read, so a
  // drop ends with its own line. An unfinished line gives neither a scan nor a drop.
  const Case cases[] = {
      {{"8690504\r", "123\n", "ABC-1\r\n"}, {"8690504", "123", "ABC-1"}, {}},
      {{"869", "0504", "\r", "\n", "\r\n\n"}, {"8690504"}, {}},  // split reads, empty lines
      {{"12\n\r34\r"}, {"12", "34"}, {}},                        // LF CR is two ends
      {{longest + "\r", longest + "8\rX1\n"}, {longest, "X1"}, {Drop::tooLong}},
      {{"86\x01"
        "9\r",
        "\xc3\xa7\n", "\t1\n", "ok\n"},
       {"ok"},
       {Drop::notText, Drop::notText, Drop::notText}},
      {{"unended"}, {}, {}},
  };
  for (const auto& c : cases) {
    // One object takes all chunks of a case because it must remember an unfinished line, and
    // whether the last byte was a CR, from one feed to the next.
    Barcode::Lines lines;
    std::vector<std::string> codes;
    std::vector<Drop> drops;
    for (const auto& chunk : c.chunks)
      lines.feed(
          chunk, [&](std::string code) { codes.push_back(code); }, [&](Drop d) { drops.push_back(d); });
    EXPECT_EQ(codes, c.codes) << c.chunks[0];
    EXPECT_EQ(drops, c.drops) << c.chunks[0];
  }
}

TEST(Devices, theScannerReadsBesideTheScaleAndIsOpenedAgainWhenPluggedBackIn) {
  auto scanner = std::make_unique<Pty>();
  const std::string path = scanner->path;
  std::mutex m;
  std::vector<std::string> scans;
  // The reader is declared after the mutex and the list its callback uses, so it is destroyed
  // before them.
  Barcode::Reader reader(
      [&] {
        return Barcode::Port{path, 9600};
      },
      [&](const std::string& code) {
        std::lock_guard l(m);
        scans.push_back(code);
      });
  auto count = [&] {
    std::lock_guard l(m);
    return scans.size();
  };
  ASSERT_TRUE(waitForLog([&](const std::string& l) { return l == "barkod okuyucu açıldı: " + path + " (9600 baud)"; }));

  // the scale streams on a pseudo-terminal of its own while the scans come
  Pty scale;
  std::atomic<bool> streaming{true};
  std::thread scaleSide([&] {
    while (streaming) {
      scale.write("ST,GS,  1.250kg\r\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  Scale::Session session;
  ASSERT_TRUE(session.open(scale.path, 9600, std::nullopt));
  std::vector<std::string> sent;
  for (int i = 0; i < 20; ++i) sent.push_back("86905040" + std::to_string(10 + i));
  for (size_t i = 0; i < sent.size(); ++i) {
    // The endings alternate between CR and CR LF, and the LF of the latter must not produce an
    // empty scan.
    scanner->write(sent[i] + (i % 2 ? "\r\n" : "\r"));
    // The weight is read halfway through the scans, while the other thread keeps streaming, to
    // show that neither device holds up the other.
    if (i == 10) {
      auto reading = session.read();
      ASSERT_TRUE(reading);
      EXPECT_EQ(json::parse(reading.value())["weight"], 1.25);
    }
  }
  // an over-long line and one with a control byte are dropped, one log line each
  scanner->write(std::string(129, '9') + "\r" +
                 "12\x07"
                 "3\r" +
                 "SON\r");
  // SON was sent after the two bad lines, so once it has arrived both have been dealt with: 20
  // codes and SON make 21 scans.
  ASSERT_TRUE(spinUntil([&] { return count() == sent.size() + 1; }, 5));
  sent.push_back("SON");
  {
    std::lock_guard l(m);
    EXPECT_EQ(scans, sent);
  }
  EXPECT_EQ(logged("barkod okuyucu: 128 bayttan uzun bir satır atıldı"), 1u);
  EXPECT_EQ(logged("barkod okuyucu: yazdırılabilir olmayan bayt içeren bir satır atıldı"), 1u);
  for (const auto& l : logLines()) EXPECT_EQ(l.find("8690504010"), std::string::npos) << l;  // no scan in the log
  // The streaming thread uses `scale` by reference, so it is stopped and joined before the
  // terminal goes away.
  streaming = false;
  scaleSide.join();
  session.close();

  // Unplugged: the reader lets go of the port; plugged in again under the same name (the kernel
  // gives a freed terminal number out again): opened again by itself.
  scanner->unplug();
  // The terminal's number is free only when the reader has closed its side as well, so this wait
  // must come before the search for the same name.
  ASSERT_TRUE(waitForLog(
      [&](const std::string& l) { return l == "barkod okuyucu bağlantısı koptu: " + path + "; yeniden açılacak"; }));
  std::vector<std::unique_ptr<Pty>> others;
  std::unique_ptr<Pty> again;
  for (int i = 0; i < 64 && !again; ++i) {
    auto p = std::make_unique<Pty>();
    if (p->path == path)
      again = std::move(p);
    else
      others.push_back(std::move(p));
  }
  if (!again) GTEST_SKIP() << "another program took " << path;
  ASSERT_TRUE(spinUntil([&] { return logged("barkod okuyucu açıldı: " + path + " (9600 baud)") == 2; }, 5));
  // The code is sent again every 50 ms until it is the latest scan, so several copies may arrive
  // and only the last entry is compared.
  ASSERT_TRUE(spinUntil(
      [&] {
        again->write("TEKRAR\r");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::lock_guard l(m);
        return scans.back() == "TEKRAR";
      },
      5));
}
