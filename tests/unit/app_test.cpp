// The diagnostics log, alerts and installation values.
#include "App.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"

using namespace testsupport;

TEST(AppLog, entryShapeAndDataFolder) {
  App::log("8090 hazır");
  auto lines = logLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(std::regex_match(lines.back(), std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] 8090 hazır)")))
      << lines.back();
  EXPECT_TRUE(App::logPath().ends_with("/BorvekRare/error.log"));
  EXPECT_EQ(App::logPath(), App::support() + "/error.log");
}

TEST(AppLog, lineFeedSpansLinesButWarningStaysOnOne) {
  App::log("bir\niki-log");
  App::warn("bir\niki-uyari");
  auto lines = logLines();
  bool secondPhysical = false, warnOneLine = false;
  for (size_t i = 0; i + 1 < lines.size(); ++i)
    if (message(lines[i]) == "bir" && lines[i + 1] == "iki-log") secondPhysical = true;
  for (const auto& l : lines)
    if (message(l) == "UYARI: bir iki-uyari") warnOneLine = true;
  EXPECT_TRUE(secondPhysical);
  EXPECT_TRUE(warnOneLine);
}

TEST(AppLog, concurrentWritersNeverTearALine) {
  constexpr int threads = 12, each = 150;
  const std::string pad(3000, 'x');
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < each; ++i)
        App::log("yarış " + std::to_string(t) + "/" + std::to_string(i) + " " + pad + " son");
    });
  for (auto& t : ts) t.join();
  std::set<std::string> seen;
  std::regex shape(R"(\[[0-9: -]{19}\] yarış (\d+/\d+) x{3000} son)");
  for (const auto& l : logLines()) {
    if (l.find("yarış") == std::string::npos) continue;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, shape)) << l.substr(0, 80);
    seen.insert(m[1]);
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(threads * each));
}

TEST(AppAlerts, warnAndFatalReachTheUiOnTheMainThread) {
  struct Seen {
    std::vector<std::pair<std::string, bool>> alerts;
    std::vector<std::string> order;
  } seen;
  App::setUi(App::Ui{
      .alert = [&](const std::string& t,
                   bool critical) { seen.alerts.emplace_back(t, critical), seen.order.push_back("alert"); },
      .allowExit = [&] { seen.order.push_back("allow"); },
      .terminate = [&] { seen.order.push_back("terminate"); },
  });
  App::warn("dikkat\nikinci satır");
  App::fatal("olmadı\nbitti");
  // Nothing is shown until the main loop runs: the callers are never blocked.
  EXPECT_TRUE(seen.alerts.empty());
  ASSERT_TRUE(spinUntil([&] { return seen.alerts.size() == 2 && seen.order.size() == 4; }));
  EXPECT_EQ(seen.alerts[0], std::make_pair(std::string("dikkat\nikinci satır"), false));
  EXPECT_EQ(seen.alerts[1], std::make_pair("olmadı\nbitti\n\nTanı günlüğü: " + App::logPath(), true));
  EXPECT_EQ(seen.order, (std::vector<std::string>{"alert", "allow", "alert", "terminate"}));
  EXPECT_TRUE(waitForLog([](const std::string& m) { return m == "HATA: olmadı bitti"; }));
  App::setUi({});
}

TEST(AppValues, backgroundFlag) {
  struct Case {
    std::vector<std::string> argv;
    bool expected;
  } cases[] = {
      {{"/x/borvek-rare", "--arkaplan"}, true},      {{"--arkaplan"}, false},
      {{"/x/borvek-rare", "--ARKAPLAN"}, false},     {{"/x/borvek-rare", "--arkaplan=1"}, false},
      {{"/x/borvek-rare", "x", "--arkaplan"}, true}, {{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(App::hasBackgroundFlag(c.argv), c.expected) << c.argv.size();
}

TEST(AppValues, versionFromInformationFile) {
  EXPECT_EQ(App::versionFrom(R"({"version":"1.4.2"})"), "1.4.2");
  EXPECT_EQ(App::versionFrom(R"({"id":"x"})"), "0.0.0");
  EXPECT_EQ(App::versionFrom(R"({"version":142})"), "0.0.0");
  EXPECT_EQ(App::versionFrom("not json"), "0.0.0");
  EXPECT_EQ(App::versionFrom(R"(["1.0"])"), "0.0.0");
  EXPECT_EQ(App::versionFrom(std::nullopt), "0.0.0");
}

TEST(AppValues, textHelpers) {
  EXPECT_EQ(App::trim(" \t\r\nabc d\n\r "), "abc d");
  EXPECT_EQ(App::trim("\n\n"), "");
  EXPECT_EQ(App::oneLine("a\nb\n"), "a b ");
  EXPECT_EQ(App::utf8(std::string("a\xff"
                                  "b",
                                  3)),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(App::utf8("çğü"), "çğü");
  EXPECT_TRUE(App::tmpDir().ends_with("/"));
}

// The boot's result reaches the shell whether the shell asks before or after the boot has ended,
// from whichever thread; a second value never replaces the first.
TEST(AppOutcome, thenBeforeAndAfterTheValueAndWaiting) {
  App::Outcome<bool> o;
  EXPECT_FALSE(o.waitFor(std::chrono::milliseconds(20)));
  std::vector<std::string> seen;
  std::mutex m;
  o.then([&](const bool& v) {
    std::lock_guard g(m);
    seen.push_back(std::string("önce:") + (v ? "1" : "0"));
  });
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    o.set(false);
    o.set(true);
  });
  EXPECT_TRUE(o.waitFor(std::chrono::seconds(10)));
  setter.join();
  o.then([&](const bool& v) {
    std::lock_guard g(m);
    seen.push_back(std::string("sonra:") + (v ? "1" : "0"));
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"önce:0", "sonra:0"}));
  EXPECT_TRUE(o.waitFor(std::chrono::milliseconds(0)));
}
