// One update check against a real HTTPS server on 127.0.0.1 (certificate of a throw-away CA,
// trusted through SSL_CERT_FILE), with the window system's part recorded by a stand-in.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "AppProc.hpp"
#include "Stack.hpp"
#include "UpdaterInternal.hpp"
#include "support.hpp"

namespace fs = std::filesystem;
using testsupport::spinUntil;
using testsupport::tempDir;

namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeAll(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string sh(const std::string& script) {
  auto r = App::run("/bin/sh", {"-c", script}, "hazirlik", {}, std::nullopt, 120).value();
  EXPECT_EQ(r.status, 0) << script;
  return r.output;
}

// The window system's part, as recorded on the main thread.
struct Seen {
  std::vector<std::string> events;  // what the page was asked and answered, and the quit, in order
  bool hidden = false;
  std::vector<bool> hiddenAnswers;               // one per question, before `hidden` answers the rest
  std::vector<std::optional<bool>> cartAnswers;  // one per question; none: never answers
  std::vector<Updater::Notice> dialogs;
  int cartQuestions = 0;
  int hiddenQuestions = 0;
  int quits = 0;
};

class UpdaterCheck : public ::testing::Test {
 protected:
  static inline std::string dir, feedUrl, base;
  static inline App::ProcPtr server;

  static void SetUpTestSuite() {
    dir = tempDir("sunucu");
    std::string tools = std::string(RARE_SOURCE_DIR) + "/tests/tools";
    sh("sh " + Updater::shellQuote(tools + "/make-test-ca.sh") + " " + Updater::shellQuote(dir + "/ca"));
    fs::create_directories(dir + "/www/borvek-rare");
    server = App::spawn("/usr/bin/node",
                        {tools + "/update-server.js", dir + "/ca/server.pem", dir + "/ca/server.key", dir + "/www",
                         dir + "/port", dir + "/istekler.log"},
                        "tls")
                 .value();
    ASSERT_TRUE(server);
    ASSERT_TRUE(spinUntil([] { return fs::exists(dir + "/port"); }, 20));
    base = "https://127.0.0.1:" + readAll(dir + "/port");
    feedUrl = base + "/borvek-rare/latest.json";
    // the signing key of these tests is the key the bundle ships
    sh("cd " + Updater::shellQuote(dir) +
       " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out imza.key"
       " && openssl pkey -in imza.key -pubout -out imza.pub"
       " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out baska.key");
  }
  static void TearDownTestSuite() {
    if (server) server->terminate();
    ::unsetenv("SSL_CERT_FILE");
  }

  Seen seen;
  std::unique_ptr<Updater::Checker> checker;
  double clock = 1000;  // the checker's clock: a test moves it on

  void SetUp() override {
    ::setenv("SSL_CERT_FILE", (dir + "/ca/ca.pem").c_str(), 1);
    fs::create_directories(App::res());
    fs::copy_file(dir + "/imza.pub", App::res() + "/update.pub", fs::copy_options::overwrite_existing);
    fs::remove(dir + "/istekler.log");
    makeChecker();
  }

  // A checker of a till just started, whose window system's part is recorded in `seen`; its clock
  // is `clock` and it asks again about an open sale after a tenth of a second.
  void makeChecker(double feedTime = 60) {
    Updater::Rhythm pace;
    pace.cartPause = 0.1;
    pace.feedTime = feedTime;
    pace.clock = [this] { return clock; };
    checker = std::make_unique<Updater::Checker>(
        Updater::Ui{
            .isHidden =
                [this] {
                  size_t i = static_cast<size_t>(seen.hiddenQuestions++);
                  return i < seen.hiddenAnswers.size() ? seen.hiddenAnswers[i] : seen.hidden;
                },
            .show = [this](const Updater::Notice& d) { seen.dialogs.push_back(d); },
            .cartOpen =
                [this](std::function<void(std::optional<bool>)> done) {
                  size_t i = static_cast<size_t>(seen.cartQuestions++);
                  std::optional<bool> answer = i < seen.cartAnswers.size() ? seen.cartAnswers[i] : false;
                  seen.events.push_back(answer == true ? "satış açık" : "satış yok");
                  if (answer.has_value()) done(answer);
                },
            .quitNow =
                [this] {
                  ++seen.quits;
                  seen.events.push_back("kapan");
                },
        },
        "", pace);
  }

  // Serves `feed` and runs one check against it on a worker, the main context turning meanwhile.
  // (none: leaves the server's files as they are)
  std::string check(const std::optional<std::string>& feed, const Updater::Place& at) {
    if (feed) writeAll(dir + "/www/borvek-rare/latest.json", *feed);
    auto done = std::async(std::launch::async, [&] { return checker->checkAt(feedUrl, at); });
    EXPECT_TRUE(spinUntil([&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 60));
    spinUntil([] { return false; }, 0.2);  // what the check posted last (the quit) runs now
    auto checked = done.get();
    return checked ? "" : "!" + checked.failure().logged();
  }

  Updater::Place place(int pid = 0) {
    std::string app = tempDir("uyg") + "/BorvekRare.app";
    return {app, tempDir("gecici") + "/", "1.0.0", pid, std::string(RARE_TOOLS_DIR) + "/rare_place", app + ".not"};
  }

  std::vector<std::string> requests() {
    std::vector<std::string> out;
    std::ifstream in(dir + "/istekler.log");
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  // Log messages written since `from` lines.
  std::vector<std::string> logSince(size_t from) {
    auto lines = testsupport::logLines();
    std::vector<std::string> out;
    for (size_t i = from; i < lines.size(); ++i) out.push_back(testsupport::message(lines[i]));
    return out;
  }

  // A package holding a bundle of `version` whose program notes its start into `mark`.
  std::string package(const std::string& name, const std::string& version, const std::string& mark) {
    std::string stage = tempDir("paket");
    std::string app = stage + "/" + name;
    writeAll(app + "/Info.json", R"({"version":")" + version + R"(","platform":")" + Updater::platform() + R"("})");
    writeAll(app + "/bin/borvek-rare",
             "#!/bin/sh\nprintf '%s\\n' " + version + " \"$@\" > " + Updater::shellQuote(mark) + "\n");
    fs::permissions(app + "/bin/borvek-rare", fs::perms(0755));
    sh("bsdtar --format zip -cf " + Updater::shellQuote(stage + ".zip") + " -C " + Updater::shellQuote(stage) + " .");
    return stage + ".zip";
  }

  // Puts the package on the server and answers its Base64 signature by `key`.
  std::string publish(const std::string& zip, const std::string& as, const std::string& key = "imza.key") {
    fs::copy_file(zip, dir + "/www/" + as, fs::copy_options::overwrite_existing);
    return sh("openssl dgst -sha256 -sign " + Updater::shellQuote(dir + "/" + key) + " " + Updater::shellQuote(zip) +
              " | openssl base64 -A");
  }

  // A till of 1.0.0 about to be updated: a 1.0.1 package published as `as`, whose program notes
  // its start into `mark`; a sleeping process standing for the running till; and that till's
  // installation place, holding a 1.0.0 bundle.
  struct OldTill {
    std::string mark, sig;
    App::ProcPtr till;
    Updater::Place at;
  };
  OldTill oldTill(const std::string& as) {
    std::string mark = tempDir("iz") + "/calisti";
    std::string sig = publish(package("BorvekRare.app", "1.0.1", mark), as);
    auto till = App::spawn("/bin/sleep", {"120"}, "uyku").value();
    auto at = place(till->pid());
    fs::create_directories(at.app + "/bin");
    writeAll(at.app + "/Info.json", R"({"version":"1.0.0"})");
    return {mark, sig, till, at};
  }

  static std::string feed(const std::string& version, const std::string& url, const std::string& sig,
                          const std::string& notes = "Notlar") {
    nlohmann::json j = {{"version", version},
                        {"notes", notes},
                        {"platforms", {{Updater::platform(), {{"url", url}, {"signature", sig}}}}}};
    return j.dump();
  }
};

const std::string noUpdate = "Güncelleme yok (sürüm 1.0.0)";
std::string skipped(const std::string& v) {
  return "Güncelleme " + v + " kaydında Linux (" + Updater::platform() + ") url/imza yok, atlandı";
}

}  // namespace

TEST_F(UpdaterCheck, feedsThatOfferNothing) {
  std::string sig = "MEUCIQ==";
  std::string url = base + "/p.zip";
  struct Case {
    std::string feed;
    std::string line;  // the one log line of the check
  } cases[] = {
      {"[]", noUpdate},
      {"[{\"version\":\"9\"}]", noUpdate},
      {"{}", noUpdate},
      {R"({"version":9,"platforms":{"linux-x86_64":{"url":1,"signature":[]}}})", noUpdate},
      {feed("", url, sig), noUpdate},
      {feed("1.0.0", url, sig), noUpdate},
      {feed("1.0", url, sig), noUpdate},
      {feed("1.3-beta", url, sig), noUpdate},
      {feed("99999999999999999999", url, sig), noUpdate},
      {feed("0.9.99", url, sig), noUpdate},
      {feed("1..2", "http://127.0.0.1/p.zip", sig), skipped("1..2")},
      {feed("+1.2", url, ""), skipped("+1.2")},
      {feed("1.0.1", "http://127.0.0.1/p.zip", sig), skipped("1.0.1")},
      {feed("1.0.1", "https://exa mple/p.zip", sig), skipped("1.0.1")},
      {feed("1.0.1", "https://", sig), skipped("1.0.1")},
      {feed("1.0.1", "", sig), skipped("1.0.1")},
      {R"({"version":"1.0.1","platforms":{"darwin-universal":{"url":"https://h/p.zip","signature":"QQ=="}}})",
       skipped("1.0.1")},
      {R"({"version":"1.0.1","platforms":[]})", skipped("1.0.1")},
      {R"({"version":"1.0.1","platforms":{")" + Updater::platform() + R"(":[]}})", skipped("1.0.1")},
  };
  for (const auto& c : cases) {
    size_t from = testsupport::logLines().size();
    EXPECT_EQ(check(c.feed, place()), "") << c.feed;
    EXPECT_EQ(logSince(from), std::vector<std::string>{c.line}) << c.feed;
    // only the feed was asked for, with the time after "?t="
    auto r = requests();
    ASSERT_EQ(r.size(), 1u) << c.feed;
    EXPECT_TRUE(std::regex_match(r[0], std::regex(R"(GET /borvek-rare/latest\.json\?t=[0-9]{10,})"))) << r[0];
    fs::remove(dir + "/istekler.log");
    EXPECT_TRUE(seen.dialogs.empty());
    EXPECT_EQ(seen.cartQuestions, 0);
  }
}

TEST_F(UpdaterCheck, feedThatCannotBeReadFailsTheCheck) {
  struct Case {
    std::string what, body, error;
  } cases[] = {
      {"not JSON", "<html>bakım</html>", "JSON"},
      {"a JSON text, not an object", "\"1.2.3\"", "JSON"},
      {"cut short", "{\"version\":\"1.0.1\"", "JSON"},
      {"larger than any feed", std::string(Updater::feedLimit + 1, ' ') + "{}", "büyük"},
  };
  for (const auto& c : cases) {
    size_t from = testsupport::logLines().size();
    std::string r = check(c.body, place());
    EXPECT_TRUE(r.starts_with("!") && r.find(c.error) != std::string::npos) << c.what << ": " << r;
    EXPECT_TRUE(logSince(from).empty()) << c.what;  // the thread logs it
  }
  fs::remove(dir + "/www/borvek-rare/latest.json");
  EXPECT_NE(check(std::nullopt, place()).find("HTTP 404"), std::string::npos);
  writeAll(dir + "/www/borvek-rare/latest.json", "{}");
  writeAll(dir + "/www/borvek-rare/latest.json.status", "503");
  EXPECT_NE(check(std::nullopt, place()).find("HTTP 503"), std::string::npos);
  fs::remove(dir + "/www/borvek-rare/latest.json.status");
}

TEST_F(UpdaterCheck, transportRules) {
  writeAll(dir + "/www/a.txt", "içerik");
  EXPECT_EQ(Updater::fetch(base + "/a.txt").value(), "içerik");
  EXPECT_EQ(Updater::fetch(base + "/a.txt?t=1", 100).value(), "içerik");
  EXPECT_FALSE(Updater::fetch(base + "/a.txt", 3).ok());  // over the limit
  // a redirect is followed, but never to plain http
  writeAll(dir + "/www/b.txt.redirect", base + "/a.txt");
  EXPECT_EQ(Updater::fetch(base + "/b.txt").value(), "içerik");
  writeAll(dir + "/www/c.txt.redirect", "http://127.0.0.1:" + readAll(dir + "/port") + "/a.txt");
  EXPECT_FALSE(Updater::fetch(base + "/c.txt").ok());
  EXPECT_FALSE(Updater::fetch("http://127.0.0.1:" + readAll(dir + "/port") + "/a.txt").ok());
  EXPECT_FALSE(Updater::fetch("bu bir adres değil").ok());
  EXPECT_FALSE(Updater::fetch("https://127.0.0.1:1/kapali").ok());
  // without the test CA the server is a stranger
  ::setenv("SSL_CERT_FILE", (dir + "/imza.pub").c_str(), 1);
  EXPECT_FALSE(Updater::fetch(base + "/a.txt").ok());
  ::unsetenv("SSL_CERT_FILE");
  EXPECT_FALSE(Updater::fetch(base + "/a.txt").ok());
}

TEST_F(UpdaterCheck, busyChecksNothing) {
  checker->busy = true;
  EXPECT_EQ(check(feed("1.0.1", base + "/p.zip", "QQ=="), place()), "");
  EXPECT_TRUE(requests().empty());
}

TEST_F(UpdaterCheck, refusedPackagesKeepTheTillRunning) {
  std::string mark = tempDir("iz") + "/calisti";
  std::string good = package("BorvekRare.app", "1.0.1", mark);
  std::string replay = package("BorvekRare.app", "1.0.0", mark);
  struct Case {
    std::string what;
    bool hidden;
    std::string version, url, sig, error;
  } cases[] = {
      {"signed by another key", false, "1.0.1", base + "/p1.zip", publish(good, "p1.zip", "baska.key"),
       "Güncelleme dosyasının imzası doğrulanamadı; kurulmadı."},
      {"signed by another key, hidden", true, "1.0.1", base + "/p1.zip", publish(good, "p1.zip", "baska.key"),
       "Güncelleme dosyasının imzası doğrulanamadı; kurulmadı."},
      {"signature with a line break", false, "1.0.1", base + "/p2.zip",
       [&] {
         std::string s = publish(good, "p2.zip");
         return s.substr(0, 10) + "\n" + s.substr(10);
       }(),
       "Güncelleme dosyasının imzası doğrulanamadı; kurulmadı."},
      {"package one bit off", false, "1.0.1", base + "/p3.zip",
       [&] {
         std::string s = publish(good, "p3.zip");
         std::string bytes = readAll(dir + "/www/p3.zip");
         bytes[bytes.size() / 2] ^= 0x10;
         writeAll(dir + "/www/p3.zip", bytes);
         return s;
       }(),
       "Güncelleme dosyasının imzası doğrulanamadı; kurulmadı."},
      {"replayed 1.0.0 offered as 1.0.2", false, "1.0.2", base + "/p4.zip", publish(replay, "p4.zip"),
       "Güncelleme paketi açılamadı"},
      {"package missing", false, "1.0.1", base + "/yok.zip", "QQ==", "HTTP 404"},
  };
  for (const auto& c : cases) {
    seen = Seen{};
    seen.hidden = c.hidden;
    makeChecker();
    size_t from = testsupport::logLines().size();
    auto at = place(::getpid());
    EXPECT_EQ(check(feed(c.version, c.url, c.sig, ""), at), "") << c.what;
    auto log = logSince(from);
    // a replay passes the signature check and is refused once unpacked; a package that did not
    // come or did not verify is tried again after a back-off
    bool signedWell = c.error == "Güncelleme paketi açılamadı";
    ASSERT_EQ(log.size(), 3u) << c.what;
    EXPECT_EQ(log[0], "Güncelleme bulundu: " + c.version + " (mevcut 1.0.0)") << c.what;
    if (signedWell) {
      EXPECT_EQ(log[1], "Güncelleme " + c.version + " doğrulandı, kuruluyor");
      log.erase(log.begin() + 1);
    } else {
      EXPECT_EQ(log[2], "Güncelleme " + c.version + " 1. kez alınamadı; en erken 30 dk sonra yeniden denenecek");
    }
    EXPECT_TRUE(log[1].starts_with("Güncelleme hatası: ")) << log[1];
    EXPECT_NE(log[1].find(c.error), std::string::npos) << log[1];
    if (c.hidden) {
      EXPECT_TRUE(seen.dialogs.empty()) << c.what;
    } else {
      ASSERT_EQ(seen.dialogs.size(), 2u) << c.what;
      EXPECT_EQ(seen.dialogs[0].message, "Borvek Rare güncellemesi");
      EXPECT_EQ(seen.dialogs[0].info, Updater::updateNotice(c.version, "").info);
      EXPECT_EQ(seen.dialogs[1].message, "Güncelleme şu an yapılamadı");
      EXPECT_EQ(seen.dialogs[1].info,
                Updater::errorNotice(log[1].substr(std::string("Güncelleme hatası: ").size())).info);
    }
    EXPECT_EQ(seen.cartQuestions, 1) << c.what;
    EXPECT_EQ(seen.quits, 0) << c.what;
    EXPECT_FALSE(checker->busy) << c.what;
    EXPECT_FALSE(fs::exists(at.app + ".eski")) << c.what;
    EXPECT_FALSE(fs::exists(mark)) << c.what;     // nothing that came with a package ever ran
    EXPECT_TRUE(fs::is_empty(at.tmp)) << c.what;  // no update folder is left behind
  }
}

// The system's own words (the file system's English error) go to the log; the cashier reads the
// general Turkish text in the update dialog.
TEST_F(UpdaterCheck, aSystemErrorReachesTheCashierInTurkish) {
  std::string sig = publish(package("BorvekRare.app", "1.0.1", tempDir("iz") + "/calisti"), "p6.zip");
  auto at = place(::getpid());
  writeAll(at.tmp + "dosya", "x");
  at.tmp += "dosya/alt/";  // the update folder's parent cannot be made below a file
  size_t from = testsupport::logLines().size();
  EXPECT_EQ(check(feed("1.0.1", base + "/p6.zip", sig), at), "");
  auto log = logSince(from);
  ASSERT_GE(log.size(), 2u);
  EXPECT_TRUE(log[1].starts_with("Güncelleme hatası: filesystem error: cannot create directories")) << log[1];
  ASSERT_EQ(seen.dialogs.size(), 2u);
  EXPECT_EQ(seen.dialogs[1].message, "Güncelleme şu an yapılamadı");
  EXPECT_EQ(seen.dialogs[1].info, Updater::errorNotice(App::generalText).info);
  EXPECT_EQ(seen.dialogs[1].info.find("filesystem"), std::string::npos) << seen.dialogs[1].info;
}

// A bundle without its key file refuses every package: the log names the missing key before the
// check's own line, and the cashier sees only that the signature could not be checked.
TEST_F(UpdaterCheck, aMissingKeyFileIsNamedInTheLog) {
  const std::string refused = "Güncelleme dosyasının imzası doğrulanamadı; kurulmadı.";
  std::string mark = tempDir("iz") + "/calisti";
  std::string sig = publish(package("BorvekRare.app", "1.0.1", mark), "p5.zip");
  fs::remove(App::res() + "/update.pub");
  size_t from = testsupport::logLines().size();
  auto at = place(::getpid());
  EXPECT_EQ(check(feed("1.0.1", base + "/p5.zip", sig), at), "");
  EXPECT_EQ(logSince(from), (std::vector<std::string>{"Güncelleme bulundu: 1.0.1 (mevcut 1.0.0)",
                                                      "Güncelleme açık anahtarı pakette yok, kurulum reddedildi",
                                                      "Güncelleme hatası: " + refused,
                                                      "Güncelleme 1.0.1 1. kez alınamadı; en erken 30 dk sonra "
                                                      "yeniden denenecek"}));
  ASSERT_EQ(seen.dialogs.size(), 2u);
  EXPECT_EQ(seen.dialogs[1].info, Updater::errorNotice(refused).info);
  EXPECT_EQ(seen.quits, 0);
  EXPECT_FALSE(fs::exists(mark));
  EXPECT_TRUE(fs::is_empty(at.tmp));
}

// An installation that failed is not tried again with the same version, which would only fail
// again (and, when the swap fails after the quit, restart the till over and over); a newer
// version is, and so is the same one after a start by hand.
TEST_F(UpdaterCheck, aVersionThatFailedToInstallIsNotOfferedAgain) {
  std::string mark = tempDir("iz") + "/calisti";
  std::string replay = publish(package("BorvekRare.app", "1.0.0", mark), "tekrar.zip");
  seen.hidden = true;
  auto at = place(::getpid());
  auto packageRequests = [&] {
    auto r = requests();
    return std::count_if(r.begin(), r.end(), [](const std::string& l) { return l.find(".zip") != std::string::npos; });
  };
  EXPECT_EQ(check(feed("1.0.2", base + "/tekrar.zip", replay), at), "");
  EXPECT_EQ(checker->failed, "1.0.2");
  EXPECT_EQ(packageRequests(), 1);
  for (std::string v : {"1.0.2", "1.0.1", "1.0.2"}) {
    size_t from = testsupport::logLines().size();
    EXPECT_EQ(check(feed(v, base + "/tekrar.zip", replay), at), "");
    EXPECT_EQ(logSince(from),
              std::vector<std::string>{"Güncelleme " + v + " daha önce kurulamadı; daha yeni bir sürüm bekleniyor"});
  }
  EXPECT_EQ(packageRequests(), 1);
  EXPECT_EQ(seen.cartQuestions, 1);
  // a newer version is tried (and fails the same way here)
  EXPECT_EQ(check(feed("1.0.3", base + "/tekrar.zip", replay), at), "");
  EXPECT_EQ(packageRequests(), 2);
  EXPECT_EQ(checker->failed, "1.0.3");

  // the installer's note says 1.0.3 was being installed, yet 1.0.0 runs: it did not take
  writeAll(at.note, "1.0.3");
  checker = std::make_unique<Updater::Checker>(Updater::Ui{}, Updater::takeNote(at.note, at.current));
  EXPECT_EQ(checker->failed, "1.0.3");
  size_t from = testsupport::logLines().size();
  EXPECT_EQ(check(feed("1.0.3", base + "/tekrar.zip", replay), at), "");
  EXPECT_EQ(logSince(from),
            std::vector<std::string>{"Güncelleme 1.0.3 daha önce kurulamadı; daha yeni bir sürüm bekleniyor"});
  // started by hand again: no note, the version is offered
  checker = std::make_unique<Updater::Checker>(Updater::Ui{}, Updater::takeNote(at.note, at.current));
  EXPECT_EQ(checker->failed, "");
}

// A feed that trickles cannot hold the update thread: the check fails at the feed's overall limit,
// and the next check runs.
TEST_F(UpdaterCheck, aTricklingFeedIsGivenUpOn) {
  fs::remove(dir + "/istekler.log");
  makeChecker(2);
  writeAll(dir + "/www/borvek-rare/latest.json", std::string(200, ' ') + "{}");
  writeAll(dir + "/www/borvek-rare/latest.json.trickle", "0.3");
  auto t0 = std::chrono::steady_clock::now();
  std::string r = check(std::nullopt, place());
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_TRUE(r.starts_with("!") && r.find("imed out") != std::string::npos) << r;
  EXPECT_GE(took, 2);
  EXPECT_LT(took, 10);
  fs::remove(dir + "/www/borvek-rare/latest.json.trickle");
  size_t from = testsupport::logLines().size();
  EXPECT_EQ(check(std::nullopt, place()), "");
  EXPECT_EQ(logSince(from), std::vector<std::string>{noUpdate});
  EXPECT_EQ(requests().size(), 2u);
}

TEST_F(UpdaterCheck, verifiedPackageIsInstalledAndTheTillQuits) {
  for (bool hidden : {true, false}) {
    seen = Seen{};
    seen.hidden = hidden;
    auto old = oldTill("iyi.zip");
    size_t from = testsupport::logLines().size();
    EXPECT_EQ(check(feed("1.0.1", base + "/iyi.zip", old.sig, "Yeni rapor ekranı"), old.at), "");
    EXPECT_EQ(logSince(from), (std::vector<std::string>{"Güncelleme bulundu: 1.0.1 (mevcut 1.0.0)",
                                                        std::string("Güncelleme 1.0.1 doğrulandı, kuruluyor") +
                                                            (hidden ? " (kasa gizli açılacak)" : "")}));
    EXPECT_EQ(seen.dialogs.size(), hidden ? 0u : 1u);
    if (!hidden) {
      EXPECT_EQ(seen.dialogs[0].info, Updater::updateNotice("1.0.1", "Yeni rapor ekranı").info);
    }
    EXPECT_TRUE(spinUntil([&] { return seen.quits == 1; }, 5));
    EXPECT_FALSE(checker->busy);

    old.till->terminate();
    ASSERT_TRUE(spinUntil([&] { return fs::exists(old.mark) && readAll(old.mark).ends_with("\n"); }, 30));
    EXPECT_EQ(readAll(old.mark), hidden ? "1.0.1\n--arkaplan\n" : "1.0.1\n");
    EXPECT_EQ(App::versionFrom(App::readFile(old.at.app + "/Info.json")), "1.0.1");
    ASSERT_TRUE(spinUntil([&] { return fs::is_empty(old.at.tmp); }, 10));  // the update folder is gone
  }
}

TEST_F(UpdaterCheck, openSaleQuestion) {
  struct Case {
    std::vector<std::optional<bool>> answers;
    bool open;
  } cases[] = {
      {{true}, true}, {{false}, false}, {{std::nullopt}, false},  // no answer in 10 seconds: no open sale
  };
  for (const auto& c : cases) {
    seen = Seen{};
    seen.cartAnswers = c.answers;
    auto asked = std::async(std::launch::async, [&] { return checker->cartOpen(); });
    ASSERT_TRUE(spinUntil([&] { return asked.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 20));
    EXPECT_EQ(asked.get(), c.open);
  }
  // no page to ask: no open sale
  Updater::Checker blind{Updater::Ui{}};
  auto asked = std::async(std::launch::async, [&] { return blind.cartOpen(); });
  ASSERT_TRUE(spinUntil([&] { return asked.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 20));
  EXPECT_FALSE(asked.get());
}

// A sale opened after "Güncelle" was pressed, while the package was coming: the package is
// installed only once the sale is closed, and the till quits after that. A till that was hidden
// when the check began and has been shown since is in use as well: it waits until hidden again.
TEST_F(UpdaterCheck, theTillQuitsOnlyWhenNobodyIsAtIt) {
  struct Case {
    std::string what;
    bool hidden;                      // when the check began
    std::vector<bool> hiddenAnswers;  // then, one per question
    std::vector<std::optional<bool>> cart;
    std::string waitLine;  // logged once while the quit waits; "" when it never waits
  } cases[] = {
      {"no sale", false, {}, {false, false}, ""},
      {"a sale opened during the download", false, {}, {false, true, true, false}, "açık satış kapanınca"},
      {"hidden all along", true, {}, {false, false}, ""},
      {"shown during the download",
       true,
       {true, false, false, true},
       {false, false, false, false},
       "kasa penceresi yeniden gizlenince"},
      {"shown, then a sale", true, {true, false, true}, {false, false, true, false}, "açık satış kapanınca"},
  };
  for (const auto& c : cases) {
    seen = Seen{};
    seen.hidden = c.hidden;
    seen.hiddenAnswers = c.hiddenAnswers;
    seen.cartAnswers = c.cart;
    makeChecker();
    auto old = oldTill("satis.zip");
    size_t from = testsupport::logLines().size();
    EXPECT_EQ(check(feed("1.0.1", base + "/satis.zip", old.sig), old.at), "") << c.what;
    EXPECT_TRUE(spinUntil([&] { return seen.quits == 1; }, 5)) << c.what;
    // every question was asked, and the quit came after the one that found nobody at the till
    EXPECT_EQ(seen.cartQuestions, static_cast<int>(c.cart.size())) << c.what;
    ASSERT_GE(seen.events.size(), 2u) << c.what;
    EXPECT_EQ(seen.events.back(), "kapan") << c.what;
    EXPECT_EQ(seen.events[seen.events.size() - 2], "satış yok") << c.what;
    auto log = logSince(from);
    std::string verified =
        std::string("Güncelleme 1.0.1 doğrulandı, kuruluyor") + (c.hidden ? " (kasa gizli açılacak)" : "");
    std::vector<std::string> want = {"Güncelleme bulundu: 1.0.1 (mevcut 1.0.0)", verified};
    if (!c.waitLine.empty()) {
      want.push_back("Güncelleme 1.0.1 kurulmaya hazır; " + c.waitLine + " kasa kapanıp güncellenecek");
      if (c.what == "shown, then a sale")
        want.insert(want.end() - 1,
                    "Güncelleme 1.0.1 kurulmaya hazır; kasa penceresi yeniden gizlenince kasa kapanıp güncellenecek");
      want.push_back("Güncelleme 1.0.1: kasa boşta, kuruluyor");
    }
    EXPECT_EQ(log, want) << c.what;
    // a hidden till shows nothing, also when it was shown for a while
    EXPECT_EQ(seen.dialogs.size(), c.hidden ? 0u : 1u) << c.what;

    old.till->terminate();
    ASSERT_TRUE(spinUntil([&] { return fs::exists(old.mark) && readAll(old.mark).ends_with("\n"); }, 30)) << c.what;
    EXPECT_EQ(readAll(old.mark), c.hidden ? "1.0.1\n--arkaplan\n" : "1.0.1\n") << c.what;
    ASSERT_TRUE(spinUntil([&] { return fs::is_empty(old.at.tmp); }, 10)) << c.what;
  }
}

// A release whose package keeps failing (here: the server answers 404) is tried again after 30
// minutes, 1 hour, 2 hours …; every failure is logged with its reason, the cashier sees its two
// dialogs once in the run, and a good package of it that comes later is announced and installed.
TEST_F(UpdaterCheck, aFailingReleaseBacksOffAndNeverNags) {
  auto old = oldTill("gec.zip");
  fs::rename(dir + "/www/gec.zip", dir + "/gec.zip");  // not there yet: 404
  writeAll(dir + "/www/borvek-rare/latest.json", feed("1.0.1", base + "/gec.zip", old.sig, ""));
  auto packageRequests = [&] {
    auto r = requests();
    return std::count_if(r.begin(), r.end(), [](const std::string& l) { return l == "GET /gec.zip"; });
  };
  const std::string found = "Güncelleme bulundu: 1.0.1 (mevcut 1.0.0)";
  const std::string notFound = "Güncelleme hatası: sunucu beklenmeyen bir yanıt verdi (HTTP 404)";
  double waits[] = {1800, 3600, 7200, 14400, 28800};
  for (int failure = 1; failure <= 5; ++failure) {
    size_t from = testsupport::logLines().size();
    EXPECT_EQ(check(std::nullopt, old.at), "");
    EXPECT_EQ(logSince(from),
              (std::vector<std::string>{found, notFound,
                                        "Güncelleme 1.0.1 " + std::to_string(failure) + ". kez alınamadı; en erken " +
                                            Updater::waitText(waits[failure - 1]) + " sonra yeniden denenecek"}))
        << failure;
    EXPECT_EQ(packageRequests(), failure);
    // the checks before the back-off is over leave the package alone
    clock += waits[failure - 1] - 1;
    from = testsupport::logLines().size();
    EXPECT_EQ(check(std::nullopt, old.at), "");
    EXPECT_EQ(logSince(from),
              std::vector<std::string>{"Güncelleme 1.0.1 bekletiliyor: " + std::to_string(failure) + " kez alınamadı"});
    EXPECT_EQ(packageRequests(), failure);
    clock += 1;
  }
  ASSERT_EQ(seen.dialogs.size(), 2u);
  EXPECT_EQ(seen.dialogs[0].message, "Borvek Rare güncellemesi");
  EXPECT_EQ(seen.dialogs[1].info, Updater::errorNotice("sunucu beklenmeyen bir yanıt verdi (HTTP 404)").info);

  // the package is there now: fetched quietly, announced once it has verified, installed
  fs::rename(dir + "/gec.zip", dir + "/www/gec.zip");
  EXPECT_EQ(check(std::nullopt, old.at), "");
  EXPECT_TRUE(spinUntil([&] { return seen.quits == 1; }, 5));
  ASSERT_EQ(seen.dialogs.size(), 3u);
  EXPECT_EQ(seen.dialogs[2].info, Updater::updateNotice("1.0.1", "").info);
  old.till->terminate();
  ASSERT_TRUE(spinUntil([&] { return fs::exists(old.mark) && readAll(old.mark).ends_with("\n"); }, 30));
  EXPECT_EQ(readAll(old.mark), "1.0.1\n");
}

// The stop reaches the update thread wherever it waits: a long pause, and the open-sale question
// to a page that never answers. It ends it within a moment, and no thread starts after it.
TEST(UpdaterThread, stopEndsTheThreadWhereverItWaits) {
  Updater::Rhythm slow;
  slow.cartLimit = 3600;
  Updater::Ui silent;  // a page that never answers
  silent.cartOpen = [](std::function<void(std::optional<bool>)>) {};
  Updater::Checker checker{silent, "", slow};
  struct Case {
    const char* where;
    std::function<bool()> wait;  // true: it saw the stop
  } cases[] = {
      {"pause", [] { return !Updater::pause(3600); }},
      {"open-sale question", [&checker] { return checker.cartOpen(); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.where);
    Updater::resetForTest();
    std::promise<bool> saw;
    std::promise<void> waiting;
    ASSERT_TRUE(Updater::startThread([&] {
      waiting.set_value();
      saw.set_value(c.wait());
    }));
    waiting.get_future().wait();
    auto seen = saw.get_future();
    EXPECT_EQ(seen.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);  // it does wait

    const auto before = std::chrono::steady_clock::now();
    Updater::stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
    ASSERT_EQ(seen.wait_for(std::chrono::seconds(0)), std::future_status::ready);  // joined
    EXPECT_TRUE(seen.get());
    EXPECT_TRUE(testsupport::waitForLog([](const std::string& m) { return m == "güncelleme denetimi durduruldu"; }));
    EXPECT_FALSE(Updater::startThread([] {}));  // never again in this run
  }
  Updater::resetForTest();
  EXPECT_FALSE(Updater::stopping());
  std::promise<void> ran;
  ASSERT_TRUE(Updater::startThread([&] { ran.set_value(); }));
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  Updater::resetForTest();
}
