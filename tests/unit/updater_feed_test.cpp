// Version comparison, the feed document and the dialog texts of the updater.
#include <gtest/gtest.h>

#include <string>

#include "UpdaterInternal.hpp"

using Updater::isNewer;

TEST(UpdaterVersion, comparison) {
  struct Case {
    const char* remote;
    const char* current;
    bool newer;
  } cases[] = {
      {"1.2.0", "1.2", true},  // longer, same prefix: newer
      {"1.2", "1.2.0", false},
      {"1.2", "1.2", false},
      {"1.10", "1.9", true},  // numbers, not text
      {"1.9", "1.10", false},
      {"2", "1.99.99", true},
      {"1.0.1", "1.0.0", true},
      {"1.0.0", "1.0.1", false},
      {"1..2", "1.1", true},  // empty pieces are dropped: 1, 2
      {"1..2", "1.2", false},
      {".1.", "0.9", true},
      {"1.3-beta", "0.1", false},  // a piece that is not a number: never newer
      {"1.3-beta", "", false},
      {"1.1", "1.2-dev", true},  // the current 2-dev counts as 0
      {"1.2", "1.2-dev", true},
      {"", "0.0.0", false},
      {".", "0", false},
      {"+1.2", "1.1", true},  // a leading sign is part of a decimal number
      {"1.+3", "1.2", true},
      {"1.-1", "1.0", false},  // -1 is what a bad piece becomes
      {"1.-2", "1.-3", true},
      {"+", "0", false},
      {"1.2+", "1.1", false},
      {"1. 2", "1.1", false},
      {"1.2 ", "1.1", false},
      {"١.2", "0", false},                   // Arabic-Indic digit
      {"99999999999999999999", "1", false},  // does not fit 64 bits
      {"9223372036854775807", "9223372036854775806", true},
      {"1", "99999999999999999999", true},  // the current unreadable piece becomes 0
      {"0x10", "1", false},
      {"1e3", "1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isNewer(c.remote, c.current), c.newer) << c.remote << " vs " << c.current;
}

TEST(UpdaterVersion, pieces) {
  EXPECT_EQ(Updater::versionParts("1..2", -1), (std::vector<long long>{1, 2}));
  EXPECT_EQ(Updater::versionParts("1.2-dev", 0), (std::vector<long long>{1, 0}));
  EXPECT_EQ(Updater::versionParts("-9223372036854775808", 7), (std::vector<long long>{INT64_MIN}));
  EXPECT_EQ(Updater::versionParts("", 0), (std::vector<long long>{}));
  EXPECT_EQ(Updater::versionParts("007.+8", -1), (std::vector<long long>{7, 8}));
}

namespace {
std::string entry(const std::string& inner) {
  return R"({"version":"1.4.2","notes":"Yenilikler","platforms":{")" + Updater::platform() + R"(":)" + inner + "}}";
}
const std::string sig = "MEUCIQ==";
}  // namespace

TEST(UpdaterFeed, platformKeyIsThisBuilds) {
#if defined(__x86_64__)
  EXPECT_EQ(Updater::platform(), "linux-x86_64");
#endif
  EXPECT_TRUE(Updater::platform().starts_with("linux-"));
}

TEST(UpdaterFeed, documents) {
  struct Case {
    std::string body;
    std::string version, notes, url, signature;
  } cases[] = {
      {entry(R"({"url":"https://h.example/p.zip","signature":")" + sig + R"("})"), "1.4.2", "Yenilikler",
       "https://h.example/p.zip", sig},
      // a top level that is not an object counts as an empty object
      {"[1,2,3]", "", "", "", ""},
      {"[]", "", "", "", ""},
      {"{}", "", "", "", ""},
      // wrong types count as missing
      {R"({"version":1.5,"notes":["x"],"platforms":{"linux-x86_64":{"url":1,"signature":2}}})", "", "", "", ""},
      {R"({"version":null,"platforms":[]})", "", "", "", ""},
      {R"({"version":"2","platforms":{")" + Updater::platform() + R"(":"https://h.example/p.zip"}})", "2", "", "", ""},
      {R"({"version":"2","platforms":{")" + Updater::platform() +
           R"(":{"url":["https://h.example/p.zip"],"signature":{}}}})",
       "2", "", "", ""},
      // only this platform's entry counts: a macOS package never lands on Linux
      {R"({"version":"2","platforms":{"darwin-universal":{"url":"https://h.example/m.zip","signature":"QQ=="}}})", "2",
       "", "", ""},
      {R"({"version":"2","platforms":{"linux-x86_64 ":{"url":"https://h.example/m.zip","signature":"QQ=="}}})", "2", "",
       "", ""},
      // the address must be https and parse as one; the signature is taken as it is
      {entry(R"({"url":"http://h.example/p.zip","signature":"QQ=="})"), "1.4.2", "Yenilikler", "", "QQ=="},
      {entry(R"({"url":"HTTPS://h.example/p.zip","signature":"QQ=="})"), "1.4.2", "Yenilikler", "", "QQ=="},
      {entry(R"({"url":"https://","signature":"QQ=="})"), "1.4.2", "Yenilikler", "", "QQ=="},
      {entry(R"({"url":"https://h example/p.zip","signature":"QQ=="})"), "1.4.2", "Yenilikler", "", "QQ=="},
      {entry(R"({"url":"https://[::1/p.zip","signature":"QQ=="})"), "1.4.2", "Yenilikler", "", "QQ=="},
      {entry(R"({"url":"https://h.example/p.zip\n","signature":"QQ=="})"), "1.4.2", "Yenilikler", "", "QQ=="},
      {entry(R"({"url":"https://h.example/p.zip","signature":""})"), "1.4.2", "Yenilikler", "https://h.example/p.zip",
       ""},
      {entry(R"({"url":"https://127.0.0.1:8443/a/b.zip?x=1"})"), "1.4.2", "Yenilikler",
       "https://127.0.0.1:8443/a/b.zip?x=1", ""},
      // unknown keys are ignored
      {R"({"version":"3","extra":{"a":[1,2]},"pub_date":"2024"})", "3", "", "", ""},
  };
  for (const auto& c : cases) {
    Updater::Offer o = Updater::parseFeed(c.body).value();
    EXPECT_EQ(o.version, c.version) << c.body;
    EXPECT_EQ(o.notes, c.notes) << c.body;
    EXPECT_EQ(o.url, c.url) << c.body;
    EXPECT_EQ(o.signature, c.signature) << c.body;
    EXPECT_EQ(o.usable(), !c.url.empty() && !c.signature.empty()) << c.body;
  }
}

TEST(UpdaterFeed, notJsonOrNotAContainerFails) {
  for (std::string body : std::initializer_list<std::string>{"", "<html>502</html>", "{\"version\":\"1.0\"",
                                                             "\"1.2.3\"", "42", "null", "true", "{\"a\":1} x",
                                                             "{\"version\":\"\xff\"}", std::string("{\"a\":\0}", 8)})
    EXPECT_FALSE(Updater::parseFeed(body).ok()) << body;
  // a number too large for a double is refused like any other bad feed, with the same text
  for (std::string body : {std::string("{\"version\":1e999}"), "[" + std::string(400, '6') + "e6666]"}) {
    auto parsed = Updater::parseFeed(body);
    ASSERT_FALSE(parsed) << body;
    EXPECT_TRUE(parsed.failure().message.starts_with("güncelleme bilgisi JSON değil")) << parsed.failure().message;
  }
}

TEST(UpdaterFeed, deepAndHugeDocumentsAreReadWithoutCrashing) {
  // A hostile feed within the size limit: deep nesting is read (and freed) without recursion.
  std::string deep = "{\"version\":\"9\",\"x\":" + std::string(500000, '[') + std::string(500000, ']') + "}";
  EXPECT_EQ(Updater::parseFeed(deep).value().version, "9");
  std::string wide = "{\"notes\":\"" + std::string(3 << 20, 'a') + "\",\"version\":\"1\"}";
  Updater::Offer o = Updater::parseFeed(wide).value();
  EXPECT_EQ(o.notes.size(), size_t(3) << 20);
  EXPECT_FALSE(o.usable());
}
