// The receipt printer's rules: what the page may ask to print, the drawer's pulse, the settings,
// CUPS's destinations as the page sees them, and raw bytes to a network port and a device.
#include "Printer.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "Defaults.hpp"
#include "GLibPtr.hpp"
#include "PrinterInternal.hpp"
#include "support.hpp"

using namespace testsupport;
using nlohmann::json;

namespace {

std::string b64(const std::string& bytes) {
  GLib::Chars t(g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size()));
  return t.get();
}

std::string failureOf(const App::Result<Printer::Receipt>& r) {
  return r ? "" : r.failure().message;
}

}  // namespace

TEST(Printer, drawerKickIsEscPWithPinAndPulse) {
  struct Case {
    int pin, on, off;
    std::string bytes;
  };
  const Case cases[] = {
      {2, 50, 500, std::string("\x1bp\x00\x19\xfa", 5)},
      {5, 50, 500, std::string("\x1bp\x01\x19\xfa", 5)},
      {2, 0, 510, std::string("\x1bp\x00\x00\xff", 5)},
      {2, 3, 7, std::string("\x1bp\x00\x01\x03", 5)},  // 2 ms steps, rounded down
  };
  for (const auto& c : cases) {
    Printer::Settings s;
    s.drawerPin = c.pin;
    s.drawerOnMs = c.on;
    s.drawerOffMs = c.off;
    EXPECT_EQ(Printer::drawerKick(s), c.bytes) << c.pin << " " << c.on << " " << c.off;
  }
}

TEST(Printer, decodeTakesOneKindOfReceiptWithinTheLimit) {
  const std::string limitBytes(Printer::receiptLimit, 'x');
  const std::string overBytes(Printer::receiptLimit + 1, 'x');
  struct Case {
    json args;
    std::string failure;  // empty: accepted
  };
  const Case cases[] = {
      {{{"html", "<p>Fiş</p>"}}, ""},
      {{{"bytes", b64("\x1b@Merhaba\n")}}, ""},
      {{{"bytes", b64(limitBytes)}}, ""},
      {{{"html", limitBytes}}, ""},
      {{{"bytes", b64(overBytes)}}, "Fiş çok büyük (262145 bayt; en çok 262144 bayt)"},
      {{{"html", overBytes}}, "Fiş çok büyük (262145 bayt; en çok 262144 bayt)"},
      {{{"bytes", std::string(4 * 1024 * 1024, 'A')}}, "Fiş çok büyük (3145728 bayt; en çok 262144 bayt)"},
      {{{"html", "<p>x</p>"}, {"bytes", "G0A="}}, "Fiş için ya html ya da bytes verilmeli"},
      {json::object(), "Fiş için ya html ya da bytes verilmeli"},
      {{{"html", nullptr}}, "Fiş için ya html ya da bytes verilmeli"},
      {{{"html", 5}}, "html bir metin olmalı"},
      {{{"bytes", json::array({27, 64})}}, "bytes Base64 bir metin olmalı"},
      {{{"bytes", "G0A"}}, "bytes geçerli bir Base64 metni değil"},
      {{{"bytes", ""}}, "Fiş boş"},
      {{{"html", ""}}, "Fiş boş"},
      {{{"html", "<p>x</p>"}, {"printer", 3}}, "printer bir metin olmalı"},
  };
  for (const auto& c : cases) EXPECT_EQ(failureOf(Printer::decode(c.args)), c.failure) << c.args.dump().substr(0, 80);
}

TEST(Printer, decodeKeepsWhatTheReceiptAsks) {
  auto r = Printer::decode({{"bytes", b64(std::string("\x1b@\x00\xff", 4))},
                            {"printer", "termal"},
                            {"title", std::string(118, 'a') + "çş"},
                            {"drawer", true}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r.value().bytes, std::string("\x1b@\x00\xff", 4));
  EXPECT_FALSE(r.value().html);
  EXPECT_EQ(r.value().printer, "termal");
  EXPECT_TRUE(r.value().drawer);
  // the title is cut at 120 bytes, never inside a character
  EXPECT_EQ(r.value().title, std::string(118, 'a') + "ç");
  auto plain = Printer::decode({{"html", "<p>x</p>"}, {"drawer", "evet"}});
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain.value().drawer);
  EXPECT_EQ(plain.value().title, "Fiş");
  EXPECT_EQ(plain.value().printer, "");
}

TEST(Printer, summaryLeavesTheContentOut) {
  std::string line = Printer::summary({{"html", "<p>gizli müşteri</p>"}, {"printer", "kagit"}, {"drawer", true}});
  EXPECT_EQ(line, R"({"drawer":true,"html":"22 bayt","printer":"kagit"})");
}

TEST(Printer, describeReadsTheQueuesAttributes) {
  using Opts = std::map<std::string, std::string>;
  struct Case {
    std::string name;
    bool isDefault;
    Opts options;
    Printer::Dest want;
    std::optional<std::string> unusable;
  };
  const Case cases[] = {
      {"termal",
       false,
       {{"printer-make-and-model", "Local Raw Printer"}, {"printer-state", "3"}, {"printer-is-accepting-jobs", "true"}},
       {"termal", false, true, "hazır", true, "Local Raw Printer"},
       std::nullopt},
      {"kagit",
       true,
       {{"printer-make-and-model", "Generic PDF Printer"}, {"printer-state", "4"}},
       {"kagit", true, false, "yazdırıyor", true, "Generic PDF Printer"},
       std::nullopt},
      {"durmus",
       false,
       {{"printer-state", "5"}, {"printer-is-accepting-jobs", "true"}},
       {"durmus", false, false, "durdu", true, ""},
       "Yazıcı durdurulmuş: durmus"},
      {"red",
       false,
       {{"printer-state", "3"}, {"printer-is-accepting-jobs", "false"}},
       {"red", false, false, "hazır", false, ""},
       "Yazıcı iş kabul etmiyor: red"},
      {"bos", false, {}, {"bos", false, false, "bilinmiyor", true, ""}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto d = Printer::describe(c.name, c.isDefault, c.options);
    EXPECT_EQ(d, c.want) << c.name;
    auto why = Printer::unusable(d);
    EXPECT_EQ(why ? std::optional<std::string>(why->message) : std::nullopt, c.unusable) << c.name;
  }
  EXPECT_EQ(Printer::toJson(cases[0].want), json({{"name", "termal"},
                                                  {"default", false},
                                                  {"raw", true},
                                                  {"state", "hazır"},
                                                  {"accepting", true},
                                                  {"model", "Local Raw Printer"}}));
}

TEST(Printer, addressIsAPortOrAUsbPrinterDevice) {
  struct Case {
    std::string text;
    bool ok;
    std::string host, device;
    int port;
  };
  const Case cases[] = {
      {"127.0.0.1:9100", true, "127.0.0.1", "", 9100},
      {"yazici-1.local:9100", true, "yazici-1.local", "", 9100},
      {"/dev/usb/lp0", true, "", "/dev/usb/lp0", 0},
      {"/dev/usb/../sda", false, "", "", 0},
      {"/dev/usb/", false, "", "", 0},
      {"/dev/ttyS0", false, "", "", 0},
      {"127.0.0.1", false, "", "", 0},
      {"127.0.0.1:0", false, "", "", 0},
      {"127.0.0.1:70000", false, "", "", 0},
      {":9100", false, "", "", 0},
      {"a b:9100", false, "", "", 0},
      {"127.0.0.1:91x", false, "", "", 0},
  };
  for (const auto& c : cases) {
    auto a = Printer::parseAddress(c.text);
    ASSERT_EQ(bool(a), c.ok) << c.text;
    if (!a) continue;
    EXPECT_EQ(a->host, c.host) << c.text;
    EXPECT_EQ(a->device, c.device) << c.text;
    EXPECT_EQ(a->port, c.port) << c.text;
  }
}

TEST(Printer, storedSettingsOutsideTheirRangeKeepTheDefaults) {
  Printer::Settings defaults;
  EXPECT_EQ(Printer::fromStored({}), defaults);
  auto bad = Printer::fromStored({{"fisKagitMm", "70"},
                                  {"cekmecePini", "3"},
                                  {"cekmeceAcikMs", "600"},
                                  {"cekmeceKapaliMs", "-1"},
                                  {"fisAdres", "yazici"},
                                  {"fisOtomatik", "evet"}});
  EXPECT_EQ(bad, defaults);
  auto good = Printer::fromStored({{"fisYazici", "termal"},
                                   {"fisKagitMm", "58"},
                                   {"cekmecePini", "5"},
                                   {"cekmeceAcikMs", "100"},
                                   {"cekmeceKapaliMs", "200"},
                                   {"fisAdres", "10.0.0.5:9100"},
                                   {"fisOtomatik", "true"}});
  EXPECT_EQ(good, (Printer::Settings{"termal", 58, "10.0.0.5:9100", 5, 100, 200, true}));
}

TEST(Printer, updateKeepsOnlyAWholeValidChange) {
  auto first = Printer::update({{"printer", "termal"}, {"paperMm", 58}, {"drawerPin", 5}, {"autoPrint", true}});
  ASSERT_TRUE(first);
  EXPECT_EQ(Printer::settings(), first.value());
  EXPECT_EQ(Defaults::getString("fisYazici"), "termal");
  EXPECT_EQ(Defaults::getString("fisKagitMm"), "58");
  const std::pair<json, std::string> refused[] = {
      {{{"printer", "kagit"}, {"paperMm", 70}}, "Geçersiz yazıcı ayarı: paperMm"},
      {{{"drawerPin", "2"}}, "Geçersiz yazıcı ayarı: drawerPin"},
      {{{"drawerOnMs", 512}}, "Geçersiz yazıcı ayarı: drawerOnMs"},
      {{{"address", "yazici"}}, "Geçersiz yazıcı ayarı: address"},
      {{{"autoPrint", 1}}, "Geçersiz yazıcı ayarı: autoPrint"},
      {{{"printer", "kagit"}, {"renk", "kırmızı"}}, "Bilinmeyen yazıcı ayarı: renk"},
  };
  for (const auto& [changes, why] : refused) {
    auto r = Printer::update(changes);
    ASSERT_FALSE(r) << changes.dump();
    EXPECT_EQ(r.failure().message, why);
  }
  EXPECT_EQ(Printer::settings(), first.value());  // nothing of a refused change was kept
  auto cleared = Printer::update({{"printer", ""}, {"address", "127.0.0.1:9100"}, {"autoPrint", false}});
  ASSERT_TRUE(cleared);
  EXPECT_EQ(Printer::toJson(Printer::settings()), json({{"printer", ""},
                                                        {"paperMm", 58},
                                                        {"address", "127.0.0.1:9100"},
                                                        {"drawerPin", 5},
                                                        {"drawerOnMs", 50},
                                                        {"drawerOffMs", 500},
                                                        {"autoPrint", false}}));
  ASSERT_TRUE(Printer::update({{"address", ""}, {"paperMm", 80}, {"drawerPin", 2}}));
}

// A raw port on the loopback address that keeps what it gets from its first connection.
struct Listener {
  GLib::Object<GSocketListener> listener = GLib::own(g_socket_listener_new());
  GLib::Object<GCancellable> stop = GLib::own(g_cancellable_new());
  int port = 0;
  std::string got;
  std::thread thread;
  Listener() {
    auto loopback = GLib::own(g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4));
    auto any = GLib::own(g_inet_socket_address_new(loopback.get(), 0));
    GSocketAddress* bound = nullptr;
    if (!g_socket_listener_add_address(listener.get(), any.get(), G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, nullptr,
                                       &bound, nullptr))
      return;
    port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
    g_object_unref(bound);
    thread = std::thread([this] {
      auto conn = GLib::own(g_socket_listener_accept(listener.get(), nullptr, stop.get(), nullptr));
      if (!conn) return;
      GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(conn.get()));
      char buf[4096];
      gssize n;
      while ((n = g_input_stream_read(in, buf, sizeof buf, stop.get(), nullptr)) > 0) got.append(buf, n);
    });
  }
  ~Listener() {
    g_cancellable_cancel(stop.get());
    if (thread.joinable()) thread.join();
    g_socket_listener_close(listener.get());
  }
};

TEST(Printer, rawBytesReachANetworkPrinterUnchanged) {
  std::string bytes;
  for (int i = 0; i < 70000; ++i) bytes += static_cast<char>(i % 256);
  Listener l;
  ASSERT_GT(l.port, 0);
  ASSERT_TRUE(Printer::toSocket({"127.0.0.1", l.port, ""}, bytes));
  l.thread.join();
  EXPECT_EQ(l.got, bytes);

  // nobody listens there once the listener is closed
  int closed = l.port;
  g_socket_listener_close(l.listener.get());
  auto down = Printer::toSocket({"127.0.0.1", closed, ""}, bytes);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.failure().message, "Yazıcıya ulaşılamıyor: 127.0.0.1:" + std::to_string(closed));
}

TEST(Printer, aDeviceMustBeACharacterDevice) {
  const std::string dir = tempDir("printer-device");
  writeFile(dir + "/dosya", "");
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/null", (dir + "/baglanti").c_str()), 0);
  const std::pair<std::string, std::string> cases[] = {
      {dir + "/dosya", "'" + dir + "/dosya' bir yazıcı aygıtı değil"},
      {dir + "/fifo", "'" + dir + "/fifo' bir yazıcı aygıtı değil"},
      {dir + "/baglanti", "'" + dir + "/baglanti' bir yazıcı aygıtı değil"},
      {dir + "/yok", "'" + dir + "/yok' açılamadı: No such file or directory"},
  };
  for (const auto& [path, why] : cases) {
    auto r = Printer::toDevice(path, "\x1b@");
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.failure().message, why);
  }
  EXPECT_EQ(App::readFile(dir + "/dosya"), "");  // nothing was written to what is not a printer
  EXPECT_TRUE(Printer::toDevice("/dev/null", std::string(100000, 'x')));
}
