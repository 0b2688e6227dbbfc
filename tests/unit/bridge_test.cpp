// The command bridge: the sender check, decoding, argument defaults, the command table with its
// threads and log lines, and exactly one reply per message. The scale commands run against the
// real scale code (a pseudo-terminal stands in for the scale's serial port).
#include "Bridge.hpp"

#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "App.hpp"
#include "BridgeInternal.hpp"
#include "Defaults.hpp"
#include "Printer.hpp"
#include "Scale.hpp"
#include "ScaleInternal.hpp"
#include "support.hpp"

using Bridge::Reply;
using nlohmann::json;

namespace {

const std::string sales = "http://127.0.0.1:8090/public/pos/index.php";

// The window system's side, recording what the commands asked for, and the till's scale session.
struct FakeTill {
  std::map<std::string, int> calls;
  json screens = json::array({{{"label", "Ekran 1"}, {"isPrimary", true}}});
  std::shared_ptr<Scale::Session> scale = std::make_shared<Scale::Session>();
  Bridge::Host host() {
    return Bridge::Host{
        .askHide = [this] { calls["askHide"]++; },
        .hideNow = [this] { calls["hideNow"]++; },
        .miniEnter = [this] { calls["miniEnter"]++; },
        .miniLeave = [this] { calls["miniLeave"]++; },
        .screenList =
            [this] {
              calls["screenList"]++;
              return screens;
            },
        .async = [](std::function<void()> f) { App::async(std::move(f)); },
        .onMain = [](std::function<void()> f) { App::onMain(std::move(f)); },
        .renderPdf =
            [this](const std::string&, int widthMm, std::function<void(App::Result<Printer::Pdf>)> done) {
              calls["renderPdf"]++;
              done(App::fail("Fiş hazırlanamadı", std::to_string(widthMm)));
            },
        .scale = scale,
    };
  }
};

struct Answer {
  std::vector<Reply> replies;
  bool offMain = false;
};

// Sends one message and waits for its reply (and a little longer, to catch a second one).
Answer send(const Bridge::Host& host, const std::string& body, const std::string& uri = sales) {
  auto a = std::make_shared<Answer>();
  auto mainThread = std::this_thread::get_id();
  Bridge::dispatch(host, uri, body, [a, mainThread](const Reply& r) {
    a->replies.push_back(r);
    if (std::this_thread::get_id() != mainThread) a->offMain = true;
  });
  testsupport::spinUntil([&] { return !a->replies.empty(); }, 10);
  testsupport::spinUntil([] { return false; }, 0.05);
  return *a;
}

size_t countLog(const std::string& message) {
  size_t n = 0;
  for (const auto& l : testsupport::logLines())
    if (testsupport::message(l) == message) n++;
  return n;
}

size_t countLogPrefix(const std::string& prefix) {
  size_t n = 0;
  for (const auto& l : testsupport::logLines())
    if (testsupport::message(l).rfind(prefix, 0) == 0) n++;
  return n;
}

}  // namespace

TEST(Bridge, OnlyTheLocalApplicationServerMayCommand) {
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:8090/public/pos/index.php", true},
      {"http://127.0.0.1:8090", true},
      {"http://127.0.0.1:8090/public/test/x.html?a=b#c", true},
      {"HTTP://127.0.0.1:8090/", true},
      {"http://localhost:8090/public/pos/index.php", false},  // a host name, not the address
      {"http://127.0.0.1:8095/public/pos/index.php", false},  // the shop network's server
      {"http://127.0.0.1:18090/", false},
      {"http://127.0.0.1/", false},
      {"https://127.0.0.1:8090/", false},
      {"http://127.0.0.2:8090/", false},
      {"http://127.0.0.1.example:8090/", false},
      {"http://[::1]:8090/", false},
      {"about:blank", false},  // the loading page, the error page and the mini page
      {"data:text/html,<p>x", false},
      {"blob:http://127.0.0.1:8090/8c0d", false},
      {"file:///tmp/x.html", false},
      {"https://mini.borvek.invalid/mini-exit", false},
      {"", false},
      {"not a uri", false},
  };
  for (const auto& [uri, allowed] : cases) EXPECT_EQ(Bridge::originAllowed(uri), allowed) << uri;
}

TEST(Bridge, DecodeNeedsAnObjectWithATextCommand) {
  struct Case {
    const char* body;
    std::optional<Bridge::Message> want;
  };
  const Case cases[] = {
      {R"({"cmd":"com_list","args":{"port":"/dev/ttyUSB0"}})", Bridge::Message{"com_list", {{"port", "/dev/ttyUSB0"}}}},
      {R"({"cmd":"com_list"})", Bridge::Message{"com_list", json::object()}},
      {R"({"cmd":"com_list","args":[1,2]})", Bridge::Message{"com_list", json::object()}},
      {R"({"cmd":"com_list","args":"port"})", Bridge::Message{"com_list", json::object()}},
      {R"({"cmd":"com_list","args":null})", Bridge::Message{"com_list", json::object()}},
      {R"({"cmd":"","args":{}})", Bridge::Message{"", json::object()}},
      {R"("com_list")", std::nullopt},
      {R"(["com_list"])", std::nullopt},
      {"null", std::nullopt},
      {"42", std::nullopt},
      {R"({"cmd":5})", std::nullopt},
      {R"({"cmd":null})", std::nullopt},
      {R"({"cmd":["com_list"]})", std::nullopt},
      {R"({"args":{}})", std::nullopt},
      {"{", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = Bridge::decode(c.body);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.body;
    if (got) {
      EXPECT_EQ(got->cmd, c.want->cmd) << c.body;
      EXPECT_EQ(got->args, c.want->args) << c.body;
    }
  }
}

TEST(Bridge, ArgumentsFallBackToTheirDefaults) {
  struct Case {
    const char* args;
    std::string port;
    long baud;
    std::optional<std::string> command;
    bool canHide;
  };
  const Case cases[] = {
      {"{}", "", 9600, std::nullopt, false},
      {R"({"port":"/dev/ttyUSB0","baud":19200,"command":"W\\r","canExit":true})", "/dev/ttyUSB0", 19200, "W\\r", true},
      {R"({"baud":"19200"})", "", 9600, std::nullopt, false},
      {R"({"baud":19200.9})", "", 19200, std::nullopt, false},
      {R"({"baud":-2.5})", "", -2, std::nullopt, false},
      {R"({"baud":true})", "", 9600, std::nullopt, false},
      {R"({"baud":null})", "", 9600, std::nullopt, false},
      {R"({"baud":1e300})", "", 9600, std::nullopt, false},
      {R"({"baud":18446744073709551615})", "", 9600, std::nullopt, false},
      {R"({"baud":-9223372036854775808})", "", INT64_MIN, std::nullopt, false},
      {R"({"port":5,"command":7})", "", 9600, std::nullopt, false},
      {R"({"command":""})", "", 9600, "", false},
      {R"({"canExit":"true"})", "", 9600, std::nullopt, false},
      {R"({"canExit":1})", "", 9600, std::nullopt, false},
      {R"({"canExit":false})", "", 9600, std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto a = Bridge::extract(json::parse(c.args));
    EXPECT_EQ(a.port, c.port) << c.args;
    EXPECT_EQ(a.baud, c.baud) << c.args;
    EXPECT_EQ(a.command, c.command) << c.args;
    EXPECT_EQ(a.canHide, c.canHide) << c.args;
  }
  // The framing: a text as given, null or missing as absent, anything else as its JSON.
  const std::pair<const char*, std::optional<std::string>> formats[] = {
      {"{}", std::nullopt},     {R"({"format":null})", std::nullopt}, {R"({"format":"7E1"})", "7E1"},
      {R"({"format":""})", ""}, {R"({"format":71})", "71"},           {R"({"format":["7E1"]})", R"(["7E1"])"},
  };
  for (const auto& [args, format] : formats) EXPECT_EQ(Bridge::extract(json::parse(args)).format, format) << args;
}

TEST(Bridge, RepliesEncodeTheValueForThePromise) {
  EXPECT_EQ(Bridge::value("{\"ok\":true}"), (Reply{true, R"("{\"ok\":true}")"}));
  EXPECT_EQ(Bridge::nothing(), (Reply{true, "null"}));
  EXPECT_EQ(Bridge::records(json::array({{{"left", 0}}})), (Reply{true, R"([{"left":0}])"}));
  EXPECT_EQ(Bridge::error("izin yok"), (Reply{false, "izin yok"}));
  // a text that is not valid UTF-8 still makes valid JSON
  auto r = Bridge::value(std::string("a\xff", 2));
  EXPECT_FALSE(json::parse(r.text, nullptr, false).is_discarded());
}

TEST(Bridge, RefusedAndMalformedMessagesAreAnsweredWithoutALogLine) {
  FakeTill till;
  const std::pair<std::string, std::string> refused[] = {
      {"http://localhost:8090/public/pos/index.php", R"({"cmd":"exit_app","args":{}})"},
      {"http://127.0.0.1:9999/x.html", R"({"cmd":"mini_enter","args":{}})"},
      {"about:blank", R"({"cmd":"exit_decision","args":{"canExit":true}})"},
      {"about:blank", R"("not even an object")"},
  };
  auto before = testsupport::logLines().size();
  for (const auto& [uri, body] : refused) {
    auto a = send(till.host(), body, uri);
    EXPECT_EQ(a.replies, (std::vector<Reply>{Bridge::error("izin yok")})) << uri;
  }
  for (const char* body : {R"("com_list")", R"(["com_list"])", "null", R"({"cmd":5,"args":{}})", R"({"cmd":true})"}) {
    auto a = send(till.host(), body);
    EXPECT_EQ(a.replies, (std::vector<Reply>{Bridge::error("geçersiz komut")})) << body;
  }
  EXPECT_TRUE(till.calls.empty());
  EXPECT_EQ(testsupport::logLines().size(), before);
}

TEST(Bridge, MainThreadCommandsRunAndAnswerAtOnce) {
  FakeTill till;
  struct Case {
    std::string body;
    Reply reply;
    std::map<std::string, int> calls;
  };
  const std::vector<Case> cases = {
      {R"({"cmd":"exit_app","args":{}})", Bridge::nothing(), {{"askHide", 1}}},
      {R"({"cmd":"exit_decision","args":{"canExit":true}})", Bridge::nothing(), {{"hideNow", 1}}},
      {R"({"cmd":"exit_decision","args":{"canExit":false}})", Bridge::nothing(), {}},
      {R"({"cmd":"exit_decision","args":{}})", Bridge::nothing(), {}},
      {R"({"cmd":"exit_decision","args":{"canExit":"true"}})", Bridge::nothing(), {}},
      {R"({"cmd":"mini_enter","args":{}})", Bridge::nothing(), {{"miniEnter", 1}}},
      {R"({"cmd":"mini_exit"})", Bridge::nothing(), {{"miniLeave", 1}}},
      {R"({"cmd":"mini_ping","args":[]})", Bridge::nothing(), {}},
      {R"({"cmd":"screen_list","args":{}})", Bridge::records(till.screens), {{"screenList", 1}}},
      {R"({"cmd":"scale_close","args":{}})", Bridge::value(R"({"ok":true})"), {}},
      {R"({"cmd":"Com_List","args":{}})", Bridge::error("Bilinmeyen komut: Com_List"), {}},
      {R"({"cmd":"EXIT_APP","args":{}})", Bridge::error("Bilinmeyen komut: EXIT_APP"), {}},
      {R"({"cmd":"","args":{}})", Bridge::error("Bilinmeyen komut: "), {}},
  };
  for (const auto& c : cases) {
    till.calls.clear();
    auto a = Bridge::decode(c.body);
    ASSERT_TRUE(a);
    auto komut = "komut: " + a->cmd + " " + a->args.dump();
    auto logged = countLog(komut);
    std::vector<Reply> got;
    Bridge::dispatch(till.host(), sales, c.body, [&](const Reply& r) { got.push_back(r); });
    EXPECT_EQ(got, (std::vector<Reply>{c.reply})) << c.body;  // answered before dispatch returned
    EXPECT_EQ(till.calls, c.calls) << c.body;
    EXPECT_EQ(countLog(komut), logged + 1) << c.body;
  }
  EXPECT_GE(countLog("mini_ping: mini sayfası çalışıyor"), 1u);

  auto list = send(till.host(), R"({"cmd":"com_list","args":{}})");
  ASSERT_EQ(list.replies.size(), 1u);
  ASSERT_TRUE(list.replies[0].ok);
  auto text = json::parse(list.replies[0].text);  // a JSON string holding the port list's JSON
  ASSERT_TRUE(text.is_string());
  EXPECT_TRUE(json::parse(text.get<std::string>()).is_array());
}

TEST(Bridge, ScaleCommandsRunOffTheMainThreadAndAnswerOnIt) {
  FakeTill till;
  auto readFails = countLog("komut hatası: scale_read: Terazi oturumu kapandı");
  auto a = send(till.host(), R"({"cmd":"scale_read","args":{}})");
  EXPECT_EQ(a.replies, (std::vector<Reply>{Bridge::error("Terazi oturumu kapandı")}));
  EXPECT_FALSE(a.offMain);
  EXPECT_EQ(countLogPrefix("komut: scale_read"), 0u);  // readings never appear in the log
  EXPECT_EQ(countLog("komut hatası: scale_read: Terazi oturumu kapandı"), readFails + 1);

  std::string missing = testsupport::tempDir("noport") + "/ttyUSB9";
  for (const char* cmd : {"com_probe", "scale_open"}) {
    auto r = send(till.host(), std::string(R"({"cmd":")") + cmd + R"(","args":{"port":")" + missing + R"("}})");
    ASSERT_EQ(r.replies.size(), 1u) << cmd;
    EXPECT_FALSE(r.replies[0].ok);
    EXPECT_EQ(r.replies[0].text.rfind("'" + missing + "' açılamadı: ", 0), 0u) << r.replies[0].text;
    EXPECT_EQ(countLog("komut hatası: " + std::string(cmd) + ": " + r.replies[0].text), 1u);
  }
}

TEST(Bridge, ScaleOpenTakesItsSpeedFromTheArguments) {
  FakeTill till;
  int master = -1, slave = -1;
  char name[128];
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
  struct Case {
    std::string args;
    speed_t speed;
    tcflag_t framing;  // the stop bits and parity sense the line reports back
  };
  const Case cases[] = {
      {R"({"port":"PORT"})", B9600, 0},
      {R"({"port":"PORT","baud":"19200"})", B9600, 0},
      {R"({"port":"PORT","baud":19200.75})", B19200, 0},
      {R"({"port":"PORT","baud":4800})", B4800, 0},
      {R"({"port":"PORT","format":"7O2"})", B9600, PARODD | CSTOPB},
      {R"({"port":"PORT","baud":2400,"format":"8N2"})", B2400, CSTOPB},
  };
  for (const auto& [args, speed, framing] : cases) {
    // the line starts elsewhere, so the test sees what opening sets
    termios t{};
    tcgetattr(slave, &t);
    cfsetospeed(&t, B1200);
    cfsetispeed(&t, B1200);
    t.c_cflag &= ~(PARODD | CSTOPB);
    tcsetattr(slave, TCSANOW, &t);
    std::string body = R"({"cmd":"scale_open","args":)" + args + "}";
    body.replace(body.find("PORT"), 4, name);
    auto r = send(till.host(), body);
    EXPECT_EQ(r.replies, (std::vector<Reply>{Bridge::value(R"({"ok":true})")})) << args;
    tcgetattr(slave, &t);
    EXPECT_EQ(cfgetospeed(&t), speed) << args;
    EXPECT_EQ(t.c_cflag & (PARODD | CSTOPB), framing) << args;
    auto c = send(till.host(), R"({"cmd":"scale_close","args":{}})");
    EXPECT_EQ(c.replies, (std::vector<Reply>{Bridge::value(R"({"ok":true})")}));
  }
  // An unknown framing is refused by name, for the probe as for the session.
  for (std::string cmd : {"com_probe", "scale_open"}) {
    for (auto [format, shown] : {std::pair{R"("7X1")", "7X1"}, std::pair{"5", "5"}}) {
      std::string body = R"({"cmd":")" + cmd + R"(","args":{"port":")" + name + R"(","format":)" + format + "}}";
      auto r = send(till.host(), body);
      EXPECT_EQ(r.replies,
                (std::vector<Reply>{Bridge::error(
                    "Hat biçimi tanınmadı: '" + std::string(shown) +
                    "'. Kullanılabilenler: 8N1, 7E1, 7O1, 8E1, 8O1; 2 dur bitiyle 8N2, 7E2, 7O2, 8E2, 8O2")}))
          << body;
    }
  }
  EXPECT_EQ(send(till.host(), R"({"cmd":"scale_read","args":{}})").replies,
            (std::vector<Reply>{Bridge::error("Terazi oturumu kapandı")}));
  ::close(master);
  ::close(slave);
}

TEST(Bridge, AFailingCommandStillGetsExactlyOneReply) {
  FakeTill till;
  auto host = till.host();
  host.askHide = [] { throw std::runtime_error("pencere yok"); };
  auto a = send(host, R"({"cmd":"exit_app","args":{}})");
  EXPECT_EQ(a.replies, (std::vector<Reply>{Bridge::error("pencere yok")}));
  EXPECT_EQ(countLog("komut hatası: exit_app: pencere yok"), 1u);
}

TEST(Bridge, AFloodOfMessagesGetsOneCorrectReplyEach) {
  FakeTill till;
  auto host = till.host();
  const int n = 10000;
  struct Sent {
    std::string body, uri;
    Reply want;
  };
  const Sent kinds[] = {
      {R"("x")", sales, Bridge::error("geçersiz komut")},
      {R"({"cmd":"exit_app"})", "http://localhost:8090/", Bridge::error("izin yok")},
      {R"({"cmd":"nope"})", sales, Bridge::error("Bilinmeyen komut: nope")},
      {R"({"cmd":"scale_read","args":{}})", sales, Bridge::error("Terazi oturumu kapandı")},
      {R"({"cmd":"screen_list","args":{}})", sales, Bridge::records(till.screens)},
  };
  std::vector<std::vector<Reply>> got(n);
  int answered = 0;
  for (int i = 0; i < n; i++) {
    const auto& k = kinds[i % 5];
    Bridge::dispatch(host, k.uri, k.body, [&, i](const Reply& r) {
      got[i].push_back(r);
      answered++;
    });
  }
  ASSERT_TRUE(testsupport::spinUntil([&] { return answered >= n; }, 60)) << answered;
  testsupport::spinUntil([] { return false; }, 0.1);
  EXPECT_EQ(answered, n);
  for (int i = 0; i < n; i++) ASSERT_EQ(got[i], (std::vector<Reply>{kinds[i % 5].want})) << i;
  EXPECT_EQ(till.calls["screenList"], n / 5);
}

// The printing commands without a printer server: the page's mistakes and a CUPS that is not
// there are refused with their reason, off the main thread where CUPS is asked, and a receipt's
// content never reaches the log.
TEST(Bridge, PrintCommandsRefuseWithTheirReason) {
  ::setenv("CUPS_SERVER", "127.0.0.1:1", 1);  // nobody listens there
  FakeTill till;
  auto host = till.host();
  const std::string secret = "G0BHaXpsaSBtw7zFn3RlcmkK";  // ESC @ and a line of text
  struct Case {
    json body;
    Reply reply;
  };
  const Case cases[] = {
      {{{"cmd", "printer_settings"}},
       Reply{
           true,
           R"("{\"address\":\"\",\"autoPrint\":false,\"drawerOffMs\":500,\"drawerOnMs\":50,\"drawerPin\":2,\"paperMm\":80,\"printer\":\"\"}")"}},
      {{{"cmd", "printer_settings"}, {"args", {{"set", {{"paperMm", 58}}}}}},
       Reply{
           true,
           R"("{\"address\":\"\",\"autoPrint\":false,\"drawerOffMs\":500,\"drawerOnMs\":50,\"drawerPin\":2,\"paperMm\":58,\"printer\":\"\"}")"}},
      {{{"cmd", "printer_settings"}, {"args", {{"set", {{"paperMm", 70}}}}}},
       Bridge::error("Geçersiz yazıcı ayarı: paperMm")},
      {{{"cmd", "printer_settings"}, {"args", {{"set", "58"}}}}, Bridge::error("Yazıcı ayarları bir nesne olmalı")},
      {{{"cmd", "print_receipt"}, {"args", {{"bytes", std::string(400000, 'A')}}}},
       Bridge::error("Fiş çok büyük (300000 bayt; en çok 262144 bayt)")},
      {{{"cmd", "print_receipt"}, {"args", {{"bytes", secret}, {"html", "<p>x</p>"}}}},
       Bridge::error("Fiş için ya html ya da bytes verilmeli")},
      {{{"cmd", "print_receipt"}, {"args", {{"bytes", secret}, {"printer", "termal"}}}},
       Bridge::error("Yazdırma hizmetine (CUPS) ulaşılamıyor")},
      {{{"cmd", "print_receipt"}, {"args", {{"html", "<p>gizli</p>"}}}},
       Bridge::error("Yazdırma hizmetine (CUPS) ulaşılamıyor")},
      {{{"cmd", "printer_list"}}, Bridge::error("Yazdırma hizmetine (CUPS) ulaşılamıyor")},
      {{{"cmd", "drawer_open"}}, Bridge::error("Yazdırma hizmetine (CUPS) ulaşılamıyor")},
  };
  for (const auto& c : cases) {
    auto a = send(host, c.body.dump());
    ASSERT_EQ(a.replies.size(), 1u) << c.body.dump().substr(0, 80);
    EXPECT_EQ(a.replies[0], c.reply) << c.body.dump().substr(0, 80);
    EXPECT_FALSE(a.offMain);
  }
  // the queue is asked for before anything is laid out
  EXPECT_EQ(till.calls["renderPdf"], 0);
  EXPECT_EQ(countLog(R"(komut: print_receipt {"bytes":"24 bayt","printer":"termal"})"), 1u);
  EXPECT_EQ(countLog(R"(komut: print_receipt {"html":"12 bayt"})"), 1u);
  for (const auto& l : testsupport::logLines()) EXPECT_EQ(l.find(secret), std::string::npos) << l;
  EXPECT_GE(countLogPrefix("komut hatası: print_receipt: Yazdırma hizmetine (CUPS) ulaşılamıyor"), 2u);
  ASSERT_TRUE(Printer::update({{"paperMm", 80}}));
  ::unsetenv("CUPS_SERVER");
}

// A printer setting that cannot be saved is not reported as saved: the page's promise is rejected
// with the reason, the log has why, and the settings read back as they were.
TEST(Bridge, APrinterSettingThatCannotBeSavedIsRefused) {
  namespace fs = std::filesystem;
  FakeTill till;
  auto host = till.host();
  ASSERT_TRUE(Printer::update({{"paperMm", 80}}));
  const json before = Printer::toJson(Printer::settings());
  const fs::path folder = fs::path(Defaults::path()).parent_path(), aside = folder.string() + ".kenarda";
  fs::remove_all(aside);
  fs::rename(folder, aside);
  std::ofstream(folder) << "klasör değil";  // the settings' folder cannot be made
  ASSERT_TRUE(fs::is_regular_file(folder));
  auto a = send(host, json({{"cmd", "printer_settings"}, {"args", {{"set", {{"paperMm", 58}}}}}}).dump());
  fs::remove(folder);
  fs::rename(aside, folder);
  ASSERT_EQ(a.replies.size(), 1u);
  EXPECT_EQ(a.replies[0], Bridge::error("Yazıcı ayarları kaydedilemedi."));
  EXPECT_EQ(countLogPrefix("komut hatası: printer_settings: Yazıcı ayarları kaydedilemedi. (ayarlar okunamadı"), 1u);
  EXPECT_EQ(Printer::toJson(Printer::settings()), before);
}
