// The diagnostics log, alerts and installation values.
#include "App.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "AppInternal.hpp"
#include "AppProc.hpp"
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

// A disk that fills up in the middle of an entry: what was written of it goes again, so the entry
// after room is back starts a line of its own (the file size limit stands in for the full disk).
TEST(AppLog, anEntryCutByAFullDiskLeavesNothingOfItself) {
  App::setLogLimit(App::logLimit);
  App::log("disk dolmadan önce");
  const auto size = std::filesystem::file_size(App::logPath());
  struct sigaction ignore = {}, was = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &was), 0);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit full = old;
  full.rlim_cur = size + 12;  // room for the start of the next entry only
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);
  App::log("disk doldu " + std::string(200, 'y'));
  const auto cut = std::filesystem::file_size(App::logPath());
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &was, nullptr), 0);
  EXPECT_EQ(cut, size);
  App::log("diskte yeniden yer var");
  auto lines = logLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(message(lines.back()), "diskte yeniden yer var") << lines.back();
  for (const auto& l : lines) EXPECT_EQ(l.find("disk doldu"), std::string::npos) << l;
}

TEST(AppAlerts, warnAndFatalReachTheUiOnTheMainThread) {
  struct Seen {
    std::vector<std::pair<std::string, bool>> alerts;
    std::vector<std::string> order;
  } seen;
  // Alerts an earlier test left queued are shown to no one, not to this Ui.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  App::setUi(App::Ui{
      .alert = [&](const std::string& t,
                   bool critical) { seen.alerts.emplace_back(t, critical), seen.order.push_back("alert"); },
      .allowQuit = [&] { seen.order.push_back("allow"); },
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
  EXPECT_EQ(App::versionFrom(R"({"version":"1.4.2"})"), std::string("1.4.2"));
  EXPECT_EQ(App::versionFrom(R"({"version":"0.0.0"})"), std::string("0.0.0"));  // a version like any other
  const std::pair<const char*, std::optional<std::string>> none[] = {
      {"no version", R"({"id":"x"})"}, {"a number", R"({"version":142})"},    {"not JSON", "not json"},
      {"an array", R"(["1.0"])"},      {"no information file", std::nullopt},
  };
  for (const auto& [what, text] : none) {
    auto v = App::versionFrom(text);
    ASSERT_FALSE(v) << what;
    EXPECT_TRUE(v.failure().message.empty()) << what;  // for the log only
    EXPECT_FALSE(v.failure().detail.empty()) << what;
  }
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

// Reading a file tells a file that is not there from one that is there and cannot be read: only
// the first is "none"; the second is a failure that names the file.
TEST(AppValues, aMissingFileIsNotAnUnreadableOne) {
  const std::string dir = tempDir("okuma");
  writeFile(dir + "/dosya", std::string("a\0b", 3));
  std::filesystem::create_directories(dir + "/klasor");
  writeFile(dir + "/kapali", "gizli");
  std::filesystem::permissions(dir + "/kapali", std::filesystem::perms::none);
  EXPECT_EQ(App::fileText(dir + "/dosya"), std::optional<std::string>(std::string("a\0b", 3)));
  EXPECT_EQ(App::fileText(dir + "/yok"), std::optional<std::string>());
  std::vector<std::string> unreadable = {dir + "/klasor", dir + "/dosya/alti"};
  if (!runningAsRoot()) unreadable.push_back(dir + "/kapali");
  for (const auto& path : unreadable) {
    auto r = App::fileText(path);
    ASSERT_FALSE(r) << path;
    EXPECT_TRUE(r.failure().message.empty()) << path;
    EXPECT_TRUE(r.failure().detail.starts_with(path + " okunamadı: ")) << r.failure().detail;
    EXPECT_EQ(App::readFile(path), std::nullopt) << path;  // the plain reader sees neither
  }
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

// In a process that may start no thread at all, hands one piece of work to App::async and ends:
// 0 when it ran once, on this thread, before async returned.
[[noreturn]] static void asyncWithoutThreads() {
  // root is held to no process limit: the process becomes nobody first
  if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
  rlimit none{0, 0};
  if (::setrlimit(RLIMIT_NPROC, &none) != 0) ::_exit(3);
  int runs = 0;
  std::thread::id where;
  App::async([&] {
    ++runs;
    where = std::this_thread::get_id();
  });
  ::_exit(runs == 1 && where == std::this_thread::get_id() ? 0 : 1);  // nothing at exit may need a thread
}

// Background work is never dropped: when the worker pool cannot start a thread, the work still runs,
// at once on the caller's thread.
TEST(AppAsync, workRunsEvenWhenNoThreadCanBeStarted) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, whose pool has no worker yet
  EXPECT_EXIT(asyncWithoutThreads(), testing::ExitedWithCode(0), "");
}

TEST(AppLog, rotationKeepsFiveOlderFilesOfWholeEntries) {
  constexpr uint64_t limit = 8192;
  constexpr int threads = 8, requests = 400;
  App::setLogLimit(limit);
  // The web servers' request lines reach the log through the runner while the threads write;
  // the threads write for as long as the server runs.
  auto server =
      App::spawn("/bin/sh",
                 {"-c", "i=0; while [ $i -lt " + std::to_string(requests) +
                            " ]; do echo \"istek $i\" >&2; [ $((i % 40)) = 0 ] && sleep 0.1; i=$((i+1)); done"},
                 "php")
          .value();
  ASSERT_TRUE(server);
  std::vector<int> written(threads);
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([t, &written, &server] {
      const std::string pad(static_cast<size_t>(t * 37 % 300), 'x');
      for (int& i = written[t]; i < 50 || server->running(); ++i)
        App::log("yazar " + std::to_string(t) + "/" + std::to_string(i) + " " + pad + " son");
    });
  for (auto& t : ts) t.join();
  ASSERT_TRUE(server->wait(10));

  // Oldest first: error.log.5 ... error.log.1, error.log; nothing beyond .5.
  auto allLines = [] {
    std::vector<std::string> lines;
    for (int i = App::logKeep; i >= 0; --i) {
      std::ifstream in(App::logPath() + (i ? "." + std::to_string(i) : ""));
      for (std::string l; std::getline(in, l);) lines.push_back(l);
    }
    return lines;
  };
  const std::string lastRequest = "php.err] istek " + std::to_string(requests - 1);
  // The runner may still be logging (and rotating) while the files are read, so a read counts only
  // once it holds the last request and a second read finds the same.
  std::vector<std::string> lines;
  ASSERT_TRUE(spinUntil([&] {
    auto first = allLines();
    if (std::none_of(first.begin(), first.end(), [&](const std::string& l) { return message(l) == lastRequest; }))
      return false;
    lines = allLines();
    return lines == first;
  }));
  App::setLogLimit(0);
  for (int i = 0; i <= App::logKeep; ++i) {
    std::string p = App::logPath() + (i ? "." + std::to_string(i) : "");
    ASSERT_TRUE(std::filesystem::exists(p)) << p;
    EXPECT_LE(std::filesystem::file_size(p), limit) << p;
  }
  EXPECT_FALSE(std::filesystem::exists(App::logPath() + "." + std::to_string(App::logKeep + 1)));

  // Every entry is whole, and what is kept of each writer is an unbroken run up to its last entry.
  std::map<std::string, std::vector<int>> seq;
  const std::regex writer(R"(\[[0-9: -]{19}\] yazar (\d+)/(\d+) x* son)"),
      request(R"(\[[0-9: -]{19}\] php\.err\] istek (\d+))"), other(R"(\[[0-9: -]{19}\] [^\[]*)");
  for (const auto& l : lines) {
    std::smatch m;
    if (std::regex_match(l, m, writer))
      seq[m[1]].push_back(std::stoi(m[2]));
    else if (std::regex_match(l, m, request))
      seq["php"].push_back(std::stoi(m[1]));
    else
      ASSERT_TRUE(std::regex_match(l, other)) << l.substr(0, 120);
  }
  ASSERT_EQ(seq.size(), static_cast<size_t>(threads + 1));
  for (const auto& [who, s] : seq) {
    int last = who == "php" ? requests - 1 : written[std::stoi(who)] - 1;
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(s.back(), last) << who;
    for (size_t i = 1; i < s.size(); ++i) ASSERT_EQ(s[i], s[i - 1] + 1) << who;
  }
}
