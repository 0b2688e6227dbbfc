// Installation of update packages and the installer script, run for real against temporary
// bundles whose folders carry names the shell would love to misread.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "Stack.hpp"
#include "Updater.hpp"
#include "support.hpp"

namespace fs = std::filesystem;
using testsupport::tempDir;

namespace {

const std::string unpackFailed = "Güncelleme paketi açılamadı";
// Quotes, a command substitution in both spellings, a variable, a backslash, a line feed.
const std::string hostile = "Kasa 'tek' \"çift\" $(touch SIZINTI) `touch SIZINTI2` $HOME \\ yol\nsatır";

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeAll(const std::string& path, const std::string& text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, mode);
}

bool waitFor(const std::function<bool()>& pred, double seconds = 10) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool root() {
  return ::geteuid() == 0;
}

// A bundle whose program only notes who started it, with which arguments, into `mark`.
void makeBundle(const std::string& app, const std::string& version, const std::string& mark) {
  fs::create_directories(app + "/bin");
  fs::create_directories(app + "/resources/app");
  writeAll(app + "/Info.json", R"({"id":"com.zenarteks.borvekkasa","version":")" + version + R"(","feed":"x"})");
  writeAll(app + "/bin/borvek-rare",
           "#!/bin/sh\nprintf '%s\\n' " + Updater::shellQuote(version) + " \"$0\" \"$@\" > " +
               Updater::shellQuote(mark) + "\n",
           fs::perms(0755));
  writeAll(app + "/resources/app/index.php", "<?php // " + version + "\n");
  fs::create_symlink("app/index.php", app + "/resources/giris.php");
}

// The package of a bundle folder `name` made from makeBundle.
std::string packageOf(const std::string& name, const std::string& version, const std::string& mark,
                      const std::string& extra = "") {
  std::string stage = tempDir("paket");
  makeBundle(stage + "/" + name, version, mark);
  if (!extra.empty()) makeBundle(stage + "/" + extra, version, mark);
  std::string zip = stage + ".zip";
  auto r = App::run("/usr/bin/bsdtar", {"--format", "zip", "-cf", zip, "-C", stage, "."}, "bsdtar-c");
  EXPECT_EQ(r.status, 0);
  return readAll(zip);
}

// A package written entry by entry (hostile names included).
std::string packageFrom(const nlohmann::json& entries) {
  std::string dir = tempDir("zip");
  writeAll(dir + "/girdiler.json", entries.dump());
  auto r = App::run("/usr/bin/python3",
                    {std::string(RARE_SOURCE_DIR) + "/tests/tools/make-zip.py", dir + "/p.zip", dir + "/girdiler.json"},
                    "make-zip");
  EXPECT_EQ(r.status, 0);
  return readAll(dir + "/p.zip");
}

// Lines the fake program wrote: its version, its own path, its arguments.
std::vector<std::string> markLines(const std::string& mark) {
  std::vector<std::string> out;
  std::ifstream in(mark);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// A process to wait for, standing in for the running till.
App::ProcPtr standIn() {
  return App::spawn("/bin/sleep", {"120"}, "uyku");
}

struct Scene {
  std::string base = tempDir("sahne");
  std::string apps = base + "/Uygulamalar " + hostile;
  std::string app = apps + "/BorvekRare.app";
  std::string tmp = base + "/gecici " + hostile + "/";
  std::string mark = base + "/calisti.txt";
  Scene() {
    fs::create_directories(tmp);
    makeBundle(app, "1.0.0", mark);
  }
  // Nothing the hostile names spell out may have run, in any folder the script touched.
  void nothingInjected() const {
    for (const auto& d : {base, apps, tmp, fs::current_path().string(), std::string("/tmp")}) {
      EXPECT_FALSE(fs::exists(d + "/SIZINTI")) << d;
      EXPECT_FALSE(fs::exists(d + "/SIZINTI2")) << d;
    }
  }
};

// Runs a script written by Updater::script by hand (the installation launches its own).
App::RunResult runScript(const std::string& dir, const std::string& body, const std::string& before = "") {
  writeAll(dir + "/kur.sh", body);
  return App::run("/bin/sh", {"-c", before + "exec /bin/sh \"$1\"", "sh", dir + "/kur.sh"}, "kur", {}, std::nullopt,
                  60);
}

// Pid of a process that has ended.
int endedPid() {
  auto p = App::spawn("/bin/true", {}, "bitti");
  p->wait(10);
  return p->pid();
}

}  // namespace

TEST(UpdaterScript, quotingSurvivesTheShell) {
  for (std::string t : {std::string("a b"), std::string("'"), std::string("''\\'"),
                        std::string("$(id) `id` ${HOME} $1 \\n"), std::string("satır\nsatır"), std::string("\"\\\""),
                        std::string("-n"), std::string(""), hostile, std::string("ğüşiöç ✓")}) {
    auto r = App::run("/bin/sh", {"-c", "printf '%s' " + Updater::shellQuote(t) + "; printf '|'"}, "tirnak");
    EXPECT_EQ(r.output, t + "|") << t;
  }
  EXPECT_EQ(Updater::shellQuote("it's"), "'it'\\''s'");
}

TEST(UpdaterScript, textOrderAndFlag) {
  std::string s = Updater::script(4242, "/Uyg/B.app", "/tmp/BorvekRare-guncelleme-7", "Yeni.app", false);
  EXPECT_EQ(
      s,
      "#!/bin/sh\n"
      "while kill -0 4242 2>/dev/null; do sleep 0.5; done\n"
      "rm -rf -- '/Uyg/B.app.eski'\n"
      "if mv -T -- '/Uyg/B.app' '/Uyg/B.app.eski'; then "
      "if cp -a -T -- '/tmp/BorvekRare-guncelleme-7/acik/Yeni.app' '/Uyg/B.app'; then rm -rf -- '/Uyg/B.app.eski'; "
      "else rm -rf -- '/Uyg/B.app'; mv -T -- '/Uyg/B.app.eski' '/Uyg/B.app'; fi; "
      "elif [ ! -e '/Uyg/B.app' ] && [ -e '/Uyg/B.app.eski' ]; then mv -T -- '/Uyg/B.app.eski' '/Uyg/B.app'; fi\n"
      "setsid -f -- '/Uyg/B.app/bin/borvek-rare'\n"
      "rm -rf -- '/tmp/BorvekRare-guncelleme-7'");
  std::string h = Updater::script(1, "/A.app", "/d", "N.app", true);
  EXPECT_TRUE(h.find("\nsetsid -f -- '/A.app/bin/borvek-rare' --arkaplan\n") != std::string::npos) << h;
  EXPECT_NE(h.back(), '\n');
}

TEST(UpdaterScript, waitsThenSwapsRestartsAndCleansUp) {
  for (bool hidden : {false, true}) {
    Scene s;
    std::string dir = Updater::updateDir(s.tmp, 1700000000 + hidden);
    makeBundle(dir + "/acik/Yeni Sürüm.app", "2.0.0", s.mark);
    fs::create_directories(s.app + ".eski/kalinti");  // left by an earlier update
    auto till = standIn();
    writeAll(dir + "/kur.sh", Updater::script(till->pid(), s.app, dir, "Yeni Sürüm.app", hidden));
    auto sh = App::spawn("/bin/sh", {dir + "/kur.sh"}, "kur");
    ASSERT_TRUE(sh);

    // while the till runs nothing moves
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_TRUE(sh->running());
    EXPECT_EQ(App::versionFrom(App::readFile(s.app + "/Info.json")), "1.0.0");
    EXPECT_TRUE(fs::exists(dir));

    till->terminate();
    ASSERT_TRUE(sh->wait(30).has_value());
    ASSERT_TRUE(waitFor([&] { return markLines(s.mark).size() >= 2; }));
    auto lines = markLines(s.mark);
    std::vector<std::string> expected = {"2.0.0", s.app + "/bin/borvek-rare"};
    if (hidden) expected.push_back("--arkaplan");
    // the hostile name holds a line feed, so the program's path spans two lines of the mark
    std::string joined;
    for (const auto& l : lines) joined += l + "\n";
    std::string want;
    for (const auto& l : expected) want += l + "\n";
    EXPECT_EQ(joined, want) << (hidden ? "hidden" : "visible");

    EXPECT_EQ(App::versionFrom(App::readFile(s.app + "/Info.json")), "2.0.0");
    EXPECT_TRUE(fs::is_symlink(s.app + "/resources/giris.php"));
    EXPECT_EQ(fs::status(s.app + "/bin/borvek-rare").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    EXPECT_FALSE(fs::exists(s.app + ".eski"));
    EXPECT_FALSE(fs::exists(s.app + "/Yeni Sürüm.app"));
    EXPECT_FALSE(fs::exists(dir));
    s.nothingInjected();
  }
}

// A disk that fills up during the copy: the half-made bundle goes, the old one comes back and runs.
TEST(UpdaterScript, failedCopyRestoresTheOldBundle) {
  Scene s;
  std::string dir = Updater::updateDir(s.tmp, 1700000100);
  makeBundle(dir + "/acik/BorvekRare.app", "2.0.0", s.mark);
  writeAll(dir + "/acik/BorvekRare.app/resources/buyuk.bin", std::string(1 << 20, 'b'));
  // at most 256 KiB per file for the script and what it runs
  auto r = runScript(dir, Updater::script(endedPid(), s.app, dir, "BorvekRare.app", true), "ulimit -f 512 && ");
  EXPECT_EQ(r.status, 0);
  ASSERT_TRUE(waitFor([&] { return markLines(s.mark).size() >= 3; }));
  EXPECT_EQ(markLines(s.mark)[0], "1.0.0");
  EXPECT_EQ(markLines(s.mark).back(), "--arkaplan");
  EXPECT_EQ(App::versionFrom(App::readFile(s.app + "/Info.json")), "1.0.0");
  EXPECT_FALSE(fs::exists(s.app + "/resources/buyuk.bin"));
  EXPECT_FALSE(fs::exists(s.app + "/BorvekRare.app.eski"));  // the backup never lands inside the app
  EXPECT_FALSE(fs::exists(s.app + "/BorvekRare.app"));
  EXPECT_FALSE(fs::exists(s.app + ".eski"));
  EXPECT_TRUE(fs::is_symlink(s.app + "/resources/giris.php"));
  EXPECT_FALSE(fs::exists(dir));
  s.nothingInjected();
}

// A missing new bundle: the copy fails at once and the old bundle is back in place.
TEST(UpdaterScript, missingNewBundleRestores) {
  Scene s;
  std::string dir = Updater::updateDir(s.tmp, 1700000200);
  fs::create_directories(dir + "/acik");
  auto r = runScript(dir, Updater::script(endedPid(), s.app, dir, "Yok.app", false));
  EXPECT_EQ(r.status, 0);
  ASSERT_TRUE(waitFor([&] { return markLines(s.mark).size() >= 2; }));
  EXPECT_EQ(markLines(s.mark)[0], "1.0.0");
  EXPECT_EQ(App::versionFrom(App::readFile(s.app + "/Info.json")), "1.0.0");
  EXPECT_FALSE(fs::exists(s.app + ".eski"));
  EXPECT_FALSE(fs::exists(dir));
}

// The old bundle cannot be removed after a good copy: the new one stays, nothing is moved into it.
TEST(UpdaterScript, stuckBackupAfterGoodCopyKeepsTheNewBundle) {
  if (root()) GTEST_SKIP() << "root may remove anything";
  Scene s;
  fs::create_directories(s.app + "/kilitli");
  writeAll(s.app + "/kilitli/dosya", "x");
  fs::permissions(s.app + "/kilitli", fs::perms(0555));
  std::string dir = Updater::updateDir(s.tmp, 1700000300);
  makeBundle(dir + "/acik/BorvekRare.app", "2.0.0", s.mark);
  runScript(dir, Updater::script(endedPid(), s.app, dir, "BorvekRare.app", false));
  ASSERT_TRUE(waitFor([&] { return markLines(s.mark).size() >= 2; }));
  EXPECT_EQ(markLines(s.mark)[0], "2.0.0");
  EXPECT_EQ(App::versionFrom(App::readFile(s.app + "/Info.json")), "2.0.0");
  EXPECT_FALSE(fs::exists(s.app + "/BorvekRare.app.eski"));
  EXPECT_TRUE(fs::exists(s.app + ".eski/kilitli/dosya"));
  fs::permissions(s.app + ".eski/kilitli", fs::perms(0755));
}

// The application folder does not let the move happen: everything stays and the old one restarts.
TEST(UpdaterScript, failedMoveLeavesTheBundle) {
  if (root()) GTEST_SKIP() << "root may write anywhere";
  Scene s;
  std::string dir = Updater::updateDir(s.tmp, 1700000400);
  makeBundle(dir + "/acik/BorvekRare.app", "2.0.0", s.mark);
  fs::permissions(s.apps, fs::perms(0555));
  runScript(dir, Updater::script(endedPid(), s.app, dir, "BorvekRare.app", false));
  fs::permissions(s.apps, fs::perms(0755));
  ASSERT_TRUE(waitFor([&] { return markLines(s.mark).size() >= 2; }));
  EXPECT_EQ(markLines(s.mark)[0], "1.0.0");
  EXPECT_FALSE(fs::exists(s.app + ".eski"));
  EXPECT_FALSE(fs::exists(dir));
}

TEST(UpdaterInstall, firstAppAndEntryNames) {
  EXPECT_EQ(Updater::firstApp({"b.app", "a.app", "c.txt"}), "a.app");
  EXPECT_EQ(Updater::firstApp({"README", "x.APP", "app"}), std::nullopt);
  EXPECT_EQ(Updater::firstApp({}), std::nullopt);
  struct Case {
    const char* name;
    bool safe;
  } cases[] = {
      {"BorvekRare.app/", true}, {"BorvekRare.app/bin/borvek-rare", true},
      {"a..b/c", true},          {"..a/b", true},
      {"../evil", false},        {"BorvekRare.app/../../evil", false},
      {"a/..", false},           {"..", false},
      {"/etc/evil", false},      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Updater::safeEntry(c.name), c.safe) << c.name;
}

TEST(UpdaterInstall, unpacksWritesTheScriptAndSwapsOnceTheTillHasEnded) {
  Scene s;
  std::string pkg = packageOf("BorvekRare.app", "1.0.1", s.mark);
  auto till = standIn();
  Updater::Place at{s.app, s.tmp, "1.0.0", till->pid()};
  std::string dir = Updater::installAt(at, pkg, true, "1.0.1");
  EXPECT_EQ(dir.rfind(s.tmp + "BorvekRare-guncelleme-", 0), 0u) << dir;
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms(0077), fs::perms::none);
  EXPECT_EQ(readAll(dir + "/paket.zip"), pkg);
  EXPECT_EQ(readAll(dir + "/kur.sh"), Updater::script(till->pid(), s.app, dir, "BorvekRare.app", true));
  EXPECT_TRUE(fs::is_symlink(dir + "/acik/BorvekRare.app/resources/giris.php"));
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_EQ(App::versionFrom(App::readFile(s.app + "/Info.json")), "1.0.0");  // not while the till runs

  till->terminate();
  ASSERT_TRUE(waitFor([&] { return !fs::exists(dir); }, 30));
  ASSERT_TRUE(waitFor([&] { return markLines(s.mark).size() >= 3; }));
  EXPECT_EQ(markLines(s.mark).front(), "1.0.1");
  EXPECT_EQ(markLines(s.mark).back(), "--arkaplan");
  EXPECT_EQ(App::versionFrom(App::readFile(s.app + "/Info.json")), "1.0.1");
  EXPECT_TRUE(fs::is_symlink(s.app + "/resources/giris.php"));
  EXPECT_FALSE(fs::exists(s.app + ".eski"));
  s.nothingInjected();
}

TEST(UpdaterInstall, twoBundlesInstallTheFirstByName) {
  Scene s;
  std::string pkg = packageOf("Zeta.app", "1.0.1", s.mark, "Alfa.app");
  auto till = standIn();
  std::string dir = Updater::installAt({s.app, s.tmp, "1.0.0", till->pid()}, pkg, false, "1.0.1");
  EXPECT_NE(readAll(dir + "/kur.sh").find("/acik/Alfa.app' "), std::string::npos);
  till->terminate();
  ASSERT_TRUE(waitFor([&] { return !fs::exists(dir); }, 30));
}

TEST(UpdaterInstall, refusedPackagesInstallNothing) {
  using nlohmann::json;
  auto bundle = [](const std::string& name, const std::string& version) {
    return json::array(
        {{{"name", name + "/"}, {"dir", true}},
         {{"name", name + "/Info.json"}, {"data", R"({"version":")" + version + R"("})"}},
         {{"name", name + "/bin/borvek-rare"}, {"data", "#!/bin/sh\ntouch ÇALIŞTI\n"}, {"mode", "755"}}});
  };
  auto plus = [](json a, const json& b) {
    for (const auto& e : b) a.push_back(e);
    return a;
  };
  struct Case {
    std::string what;
    json entries;  // null: not a zip at all
    std::string offered = "1.0.1";
  } cases[] = {
      {"no .app",
       json::array({{{"name", "BorvekRare/Info.json"}, {"data", "{}"}}, {{"name", "oku.txt"}, {"data", "x"}}})},
      {"only a file named .app", json::array({{{"name", "BorvekRare.app"}, {"data", "x"}}})},
      {"not a zip", nullptr},
      {"../ at the top", plus(bundle("BorvekRare.app", "1.0.1"), json::array({{{"name", "../KACAK"}, {"data", "x"}}}))},
      {"../ deep inside",
       plus(bundle("BorvekRare.app", "1.0.1"), json::array({{{"name", "BorvekRare.app/../../KACAK"}, {"data", "x"}}}))},
      {"absolute path",
       plus(bundle("BorvekRare.app", "1.0.1"), json::array({{{"name", "/tmp/KACAK"}, {"data", "x"}}}))},
      {"through a link",
       plus(bundle("BorvekRare.app", "1.0.1"), json::array({{{"name", "BorvekRare.app/yol"}, {"link", "../.."}},
                                                            {{"name", "BorvekRare.app/yol/KACAK"}, {"data", "x"}}}))},
      {"replay: the running version offered as newer", bundle("BorvekRare.app", "1.0.0"), "1.0.2"},
      {"older bundle", bundle("BorvekRare.app", "0.9.9"), "0.9.9"},
      {"bundle differs from the feed", bundle("BorvekRare.app", "1.0.3"), "1.0.2"},
      {"bundle without an information file",
       json::array({{{"name", "BorvekRare.app/bin/borvek-rare"}, {"data", "#!/bin/sh\n"}}})},
  };
  for (const auto& c : cases) {
    Scene s;
    std::string pkg = c.entries.is_null() ? std::string("bu bir zip değil") : packageFrom(c.entries);
    std::string msg;
    try {
      Updater::installAt({s.app, s.tmp, "1.0.0", endedPid()}, pkg, false, c.offered);
    } catch (const Stack::RareError& e) {
      msg = e.description;
    }
    EXPECT_EQ(msg, unpackFailed) << c.what;
    std::string dir;
    for (const auto& e : fs::directory_iterator(s.tmp)) dir = e.path().string();
    ASSERT_FALSE(dir.empty()) << c.what;
    EXPECT_EQ(readAll(dir + "/paket.zip"), pkg) << c.what;  // left in place, as it came
    EXPECT_FALSE(fs::exists(dir + "/kur.sh")) << c.what;
    for (const auto& d : {dir, s.tmp, s.base, s.apps, std::string("/tmp")})
      EXPECT_FALSE(fs::exists(d + "/KACAK")) << c.what << " " << d;
    EXPECT_EQ(App::versionFrom(App::readFile(s.app + "/Info.json")), "1.0.0") << c.what;
    EXPECT_FALSE(fs::exists(s.app + ".eski")) << c.what;
    EXPECT_FALSE(fs::exists(s.mark)) << c.what;
  }
}

TEST(UpdaterInstall, applicationFolderNotWritable) {
  if (root()) GTEST_SKIP() << "root may write anywhere";
  Scene s;
  std::string pkg = packageOf("BorvekRare.app", "1.0.1", s.mark);
  fs::permissions(s.apps, fs::perms(0555));
  std::string msg;
  try {
    Updater::installAt({s.app, s.tmp, "1.0.0", endedPid()}, pkg, false, "1.0.1");
  } catch (const Stack::RareError& e) {
    msg = e.description;
  }
  fs::permissions(s.apps, fs::perms(0755));
  EXPECT_EQ(msg, "Uygulama klasörüne yazma izni yok (" + s.app + "); yönetici hesabıyla güncelleyin.");
}

TEST(UpdaterInstall, updateFolderMustBeOurOwn) {
  Scene s;
  std::string pkg = packageOf("BorvekRare.app", "1.0.1", s.mark);
  // a folder of that name that others may write to is not used
  for (long long t = std::time(nullptr) - 1; t <= std::time(nullptr) + 5; ++t) {
    fs::create_directories(Updater::updateDir(s.tmp, t));
    fs::permissions(Updater::updateDir(s.tmp, t), fs::perms(0777));
  }
  EXPECT_ANY_THROW(Updater::installAt({s.app, s.tmp, "1.0.0", endedPid()}, pkg, false, "1.0.1"));
  for (const auto& e : fs::directory_iterator(s.tmp)) {
    EXPECT_FALSE(fs::exists(e.path() / "paket.zip"));
    fs::permissions(e.path(), fs::perms(0700));  // now private: accepted as ours
  }
  std::string dir = Updater::installAt({s.app, s.tmp, "1.0.0", endedPid()}, pkg, false, "1.0.1");
  ASSERT_TRUE(waitFor([&] { return !fs::exists(dir); }, 30));
  EXPECT_EQ(App::versionFrom(App::readFile(s.app + "/Info.json")), "1.0.1");
}
