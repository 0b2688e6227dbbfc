// One update check against a real HTTPS server on 127.0.0.1 (certificate of a throw-away CA,
// trusted through SSL_CERT_FILE), with the window system's part recorded by a stand-in.
#include <gtest/gtest.h>
#include <sys/resource.h>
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
  bool hidden = false;
  std::vector<std::optional<bool>> cartAnswers;  // one per question; none: never answers
  std::vector<Updater::Notice> dialogs;
  int cartQuestions = 0;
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

  void SetUp() override {
    ::setenv("SSL_CERT_FILE", (dir + "/ca/ca.pem").c_str(), 1);
    fs::create_directories(App::res());
    fs::copy_file(dir + "/imza.pub", App::res() + "/update.pub", fs::copy_options::overwrite_existing);
    fs::remove(dir + "/istekler.log");
    makeChecker();
  }

  // A checker of a till just started, whose window system's part is recorded in `seen`.
  void makeChecker() {
    checker = std::make_unique<Updater::Checker>(Updater::Ui{
        .isHidden = [this] { return seen.hidden; },
        .show = [this](const Updater::Notice& d) { seen.dialogs.push_back(d); },
        .evaluate =
            [this](const std::string& js, std::function<void(std::optional<bool>)> done) {
              EXPECT_EQ(js, "(typeof posHasOpenCart==='function'&&posHasOpenCart())===true");
              size_t i = static_cast<size_t>(seen.cartQuestions++);
              if (i < seen.cartAnswers.size()) {
                if (seen.cartAnswers[i].has_value()) done(seen.cartAnswers[i]);
              } else {
                done(false);
              }
            },
        .quitNow = [this] { ++seen.quits; },
    });
  }

  // Serves `feed` and runs one check against it on a worker, the main context turning meanwhile.
  // (none: leaves the server's files as they are)
  std::string check(const std::optional<std::string>& feed, const Updater::Place& at) {
    if (feed) writeAll(dir + "/www/borvek-rare/latest.json", *feed);
    auto done = std::async(std::launch::async, [&] { return checker->checkAt(feedUrl, at); });
    EXPECT_TRUE(spinUntil([&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 60));
    spinUntil([] { return false; }, 0.2);  // what the check posted last (the quit) runs now
    auto checked = done.get();
    return checked ? "" : "!" + checked.failure().message;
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
    // a replay passes the signature check and is refused once unpacked
    bool signedWell = c.error == "Güncelleme paketi açılamadı";
    ASSERT_EQ(log.size(), signedWell ? 3u : 2u) << c.what;
    EXPECT_EQ(log[0], "Güncelleme bulundu: " + c.version + " (mevcut 1.0.0)") << c.what;
    if (signedWell) {
      EXPECT_EQ(log[1], "Güncelleme " + c.version + " doğrulandı, kuruluyor");
      log.erase(log.begin() + 1);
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
                                                      "Güncelleme hatası: " + refused}));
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

// The package goes straight to the update folder, hashed on the way, never whole in memory.
TEST_F(UpdaterCheck, streamedDownload) {
  std::string body;
  for (int i = 0; body.size() < (5 << 20); ++i) body += "parça " + std::to_string(i) + "\n";
  writeAll(dir + "/www/buyuk.bin", body);
  writeAll(dir + "/www/parcali.bin", body);
  writeAll(dir + "/www/parcali.bin.chunked", "");  // no length announced
  std::string want = sh("openssl dgst -sha256 -r " + Updater::shellQuote(dir + "/www/buyuk.bin")).substr(0, 64);
  auto hex = [](const std::string& d) {
    std::string out;
    char b[3];
    for (unsigned char c : d) {
      std::snprintf(b, sizeof b, "%02x", c);
      out += b;
    }
    return out;
  };
  for (std::string name : {"buyuk.bin", "parcali.bin"}) {
    std::string folder = tempDir("indir");
    auto got = Updater::download(base + "/" + name, folder + "/paket.zip", body.size()).value();
    EXPECT_EQ(got.size, body.size()) << name;
    EXPECT_EQ(readAll(folder + "/paket.zip"), body) << name;
    EXPECT_EQ(hex(got.digest), want) << name;
    EXPECT_EQ(fs::status(folder + "/paket.zip").permissions(), fs::perms(0600)) << name;
    // one byte over the limit: refused, announced or not
    std::string over = tempDir("indir") + "/paket.zip";
    auto refused = Updater::download(base + "/" + name, over, body.size() - 1);
    ASSERT_FALSE(refused) << name << ": no limit";
    EXPECT_EQ(refused.failure().message, "yanıt çok büyük (" + std::to_string(body.size() - 1) + " bayttan fazla)")
        << name;
    EXPECT_LT(fs::file_size(over), body.size()) << name;
  }
  // an answer other than 200, a file that is already there
  std::string folder = tempDir("indir");
  EXPECT_FALSE(Updater::download(base + "/yok.bin", folder + "/a", 1 << 20).ok());
  writeAll(folder + "/var", "x");
  EXPECT_FALSE(Updater::download(base + "/buyuk.bin", folder + "/var", 1 << 30).ok());
  EXPECT_EQ(readAll(folder + "/var"), "x");
  // the disk's free room caps the limit
  EXPECT_LE(Updater::roomFor(folder).value(), Updater::packageLimit);
  EXPECT_GT(Updater::roomFor(folder).value(), 0u);
  EXPECT_FALSE(Updater::roomFor(folder + "/yok").ok());
}

// A write that fails half-way (the file grows past the process's size limit) is reported as
// the error it is, after the transfer has been stopped; nothing escapes through the HTTP client.
TEST_F(UpdaterCheck, aFailingWriteStopsTheDownload) {
  writeAll(dir + "/www/cok.bin", std::string(12 << 20, 'x'));
  struct rlimit old {};
  ::getrlimit(RLIMIT_FSIZE, &old);
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 8 << 20;
  ::setrlimit(RLIMIT_FSIZE, &small);
  std::string path = tempDir("indir") + "/paket.zip";
  auto got = Updater::download(base + "/cok.bin", path, Updater::packageLimit);
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.failure().message, path + " yazılamadı: " + std::strerror(EFBIG));
}

TEST_F(UpdaterCheck, verifiedPackageIsInstalledAndTheTillQuits) {
  for (bool hidden : {true, false}) {
    seen = Seen{};
    seen.hidden = hidden;
    std::string mark = tempDir("iz") + "/calisti";
    std::string sig = publish(package("BorvekRare.app", "1.0.1", mark), "iyi.zip");
    auto till = App::spawn("/bin/sleep", {"120"}, "uyku").value();
    auto at = place(till->pid());
    fs::create_directories(at.app + "/bin");
    writeAll(at.app + "/Info.json", R"({"version":"1.0.0"})");
    size_t from = testsupport::logLines().size();
    EXPECT_EQ(check(feed("1.0.1", base + "/iyi.zip", sig, "Yeni rapor ekranı"), at), "");
    EXPECT_EQ(logSince(from), (std::vector<std::string>{"Güncelleme bulundu: 1.0.1 (mevcut 1.0.0)",
                                                        std::string("Güncelleme 1.0.1 doğrulandı, kuruluyor") +
                                                            (hidden ? " (kasa gizli açılacak)" : "")}));
    EXPECT_EQ(seen.dialogs.size(), hidden ? 0u : 1u);
    if (!hidden) {
      EXPECT_EQ(seen.dialogs[0].info, Updater::updateNotice("1.0.1", "Yeni rapor ekranı").info);
    }
    EXPECT_TRUE(spinUntil([&] { return seen.quits == 1; }, 5));
    EXPECT_FALSE(checker->busy);

    till->terminate();
    ASSERT_TRUE(spinUntil([&] { return fs::exists(mark) && readAll(mark).ends_with("\n"); }, 30));
    EXPECT_EQ(readAll(mark), hidden ? "1.0.1\n--arkaplan\n" : "1.0.1\n");
    EXPECT_EQ(App::versionFrom(App::readFile(at.app + "/Info.json")), "1.0.1");
    ASSERT_TRUE(spinUntil([&] { return fs::is_empty(at.tmp); }, 10));  // the update folder is gone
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
