// The receipt printer's rules: what the page may ask to print, the drawer's pulse, the settings and
// CUPS's destinations as the page sees them (the jobs themselves: printer_job_test).
#include "Printer.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "Defaults.hpp"
#include "GLibPtr.hpp"
#include "PrinterInternal.hpp"
#include "support.hpp"

using namespace testsupport;
using nlohmann::json;

namespace {

// The length is passed to the encoder explicitly, so a receipt with NUL or 0xff bytes is encoded
// whole. The std::string returned is a copy, made before the handle frees GLib's buffer.
std::string b64(const std::string& bytes) {
  GLib::Chars t(g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size()));
  return t.get();
}

// Folds acceptance into an empty string, so a table row can state either outcome in one field and
// one comparison covers both.
std::string failureOf(const App::Result<Printer::Receipt>& r) {
  return r ? "" : r.failure().message;
}

}  // namespace

// The command is ESC, 'p', a pin selector (0 for pin 2, 1 for pin 5), then the on and off times at
// one byte each. Times are halved to fit: 50 ms gives 25 (0x19), 500 ms gives 250 (0xfa), and 510
// ms gives 255, the most a byte holds.
TEST(Printer, drawerKickIsEscPWithPinAndPulse) {
  struct Case {
    int pin, on, off;
    std::string bytes;
  };
  // The explicit length 5 is needed because the commands contain NUL bytes; built from the literal
  // alone, each string would end at the first one.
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

// The limit applies to the receipt's own bytes, not to its Base64 text: 4194304 characters of 'A'
// decode to 4194304 / 4 * 3 = 3145728 bytes, the size named in the refusal. A receipt of exactly
// the limit passes in either form, and one byte more is refused.
TEST(Printer, decodeTakesOneKindOfReceiptWithinTheLimit) {
  const std::string limitBytes(Printer::receiptLimit, 'x');
  const std::string overBytes(Printer::receiptLimit + 1, 'x');
  struct Case {
    json args;
    std::string failure;  // empty: accepted
  };
  // A null html counts as absent, so it gets the "either html or bytes" refusal, while a value of
  // the wrong type counts as given and gets its own message. "G0A=" is valid Base64 for ESC @;
  // without its padding the same text is refused.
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
  // The label is cut to 80 characters because some rows carry receipts of hundreds of kilobytes or
  // more.
  for (const auto& c : cases) EXPECT_EQ(failureOf(Printer::decode(c.args)), c.failure) << c.args.dump().substr(0, 80);
}

TEST(Printer, decodeKeepsWhatTheReceiptAsks) {
  // The title is 122 bytes long: 118 letters plus two characters of two bytes each. The first of
  // these ends exactly at byte 120 and stays; the second is dropped whole.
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
  // A drawer value that is not a boolean reads as false instead of refusing the receipt, unlike a
  // printer name of the wrong type. The title and printer left out here fall back to "Fiş" and an
  // empty name.
  auto plain = Printer::decode({{"html", "<p>x</p>"}, {"drawer", "evet"}});
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain.value().drawer);
  EXPECT_EQ(plain.value().title, "Fiş");
  EXPECT_EQ(plain.value().printer, "");
}

TEST(Printer, summaryLeavesTheContentOut) {
  // The 22 counts UTF-8 bytes, not characters: 7 for the tags, 5 for "gizli", 1 for the space and
  // 9 for "müşteri", whose ü and ş take two each. The keys come out sorted because nlohmann's
  // default object is an ordered map.
  std::string line = Printer::summary({{"html", "<p>gizli müşteri</p>"}, {"printer", "kagit"}, {"drawer", true}});
  EXPECT_EQ(line, R"({"drawer":true,"html":"22 bayt","printer":"kagit"})");
}

// CUPS reports every attribute as text, and any may be absent. A missing accepting flag reads as
// accepting and a missing state as unknown, and neither makes the queue unusable; only a stopped
// state (5) or an explicit "false" does.
TEST(Printer, describeReadsTheQueuesAttributes) {
  using Opts = std::map<std::string, std::string>;
  struct Case {
    std::string name;
    bool isDefault;
    Opts options;
    // Filled by position: name, default, raw, state, accepting, model. The flags are plain bools,
    // so swapping two in a row still compiles.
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
    // Usability is judged from the described destination, not from the raw options, so this also
    // checks that describe keeps what the decision needs.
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

// An accepted address fills either host and port or device, and leaves the other side empty or 0.
// Ports 0 and 70000 fall outside 1 to 65535, and a device path that climbs out of /dev/usb with
// ".." is refused although its prefix matches.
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
    // Must be an assertion: the lines below dereference the address, and the next check skips only
    // the rows where a refusal was expected.
    ASSERT_EQ(bool(a), c.ok) << c.text;
    if (!a) continue;
    EXPECT_EQ(a->host, c.host) << c.text;
    EXPECT_EQ(a->device, c.device) << c.text;
    EXPECT_EQ(a->port, c.port) << c.text;
  }
}

// Stored settings are all text, and reading them never fails: an unusable value gives way to its
// default. Printer::update, in contrast, refuses such a value with a message.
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
  // By position: printer, paper width, address, drawer pin, on time, off time, automatic printing.
  EXPECT_EQ(good, (Printer::Settings{"termal", 58, "10.0.0.5:9100", 5, 100, 200, true}));
}

// Settings persist between the updates here, so each step builds on the one before: the last
// comparison still finds width 58 and pin 5 from the first update.
TEST(Printer, updateKeepsOnlyAWholeValidChange) {
  auto first = Printer::update({{"printer", "termal"}, {"paperMm", 58}, {"drawerPin", 5}, {"autoPrint", true}});
  ASSERT_TRUE(first);
  EXPECT_EQ(Printer::settings(), first.value());
  EXPECT_EQ(Defaults::getString("fisYazici"), "termal");
  EXPECT_EQ(Defaults::getString("fisKagitMm"), "58");
  // The first and last rows pair a valid printer with a bad or unknown key, which would show if a
  // change were stored piece by piece. 512 ms is refused because its 256 steps of 2 ms no longer
  // fit the pulse's single byte.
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
  // An empty printer name is a valid change that clears the choice, not an error.
  auto cleared = Printer::update({{"printer", ""}, {"address", "127.0.0.1:9100"}, {"autoPrint", false}});
  ASSERT_TRUE(cleared);
  EXPECT_EQ(Printer::toJson(Printer::settings()), json({{"printer", ""},
                                                        {"paperMm", 58},
                                                        {"address", "127.0.0.1:9100"},
                                                        {"drawerPin", 5},
                                                        {"drawerOnMs", 50},
                                                        {"drawerOffMs", 500},
                                                        {"autoPrint", false}}));
  // Clears the address and replaces the width and pin, so this test's values do not stay behind in
  // the stored settings. An empty address is accepted here, though a malformed one is refused.
  ASSERT_TRUE(Printer::update({{"address", ""}, {"paperMm", 80}, {"drawerPin", 2}}));
}
