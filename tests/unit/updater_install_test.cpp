// Installation of update packages and the installer script, run for real against temporary
// bundles whose folders carry names the shell would love to misread.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "AppFolder.hpp"
#include "AppInternal.hpp"
#include "AppProc.hpp"
#include "Result.hpp"
#include "UpdaterInternal.hpp"
#include "support.hpp"

namespace fs = std::filesystem;
using testsupport::runningAsRoot;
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

// A bundle whose program only notes who started it, with which arguments, into `mark`.
void makeBundle(const std::string& app, const std::string& version, const std::string& mark) {
  fs::create_directories(app + "/bin");
  fs::create_directories(app + "/resources/app");
  writeAll(app + "/Info.json", R"({"id":"com.zenarteks.borvekkasa","version":")" + version +
                                   R"(","feed":"x","platform":")" + Updater::platform() + R"("})");
  writeAll(app + "/bin/borvek-rare",
           "#!/bin/sh\nprintf '%s\\n' " + Updater::shellQuote(version) + " \"$0\" \"$@\" > " +
               Updater::shellQuote(mark) + "\n",
           fs::perms(0755));
  writeAll(app + "/resources/app/index.php", "<?php // " + version + "\n");
  fs::create_symlink("app/index.php", app + "/resources/giris.php");
}

// The mark a placement writes: the version and the manifest of what the bundle holds.
void markComplete(const std::string& app, const std::string& version) {
  writeAll(app + "/" + App::folderMark, version + "\n" + App::manifestOf(app).value());
}

// The log written since line `from`, as one text (the scene's paths hold a line feed).
std::string logSince(size_t from) {
  auto lines = testsupport::logLines();
  std::string text;
  for (size_t k = from; k < lines.size(); ++k) text += lines[k] + "\n";
  return text;
}

// Makes a folder read-only for the life of the guard (an entry in it cannot be removed).
struct Locked {
  std::string folder;
  explicit Locked(std::string f) : folder(std::move(f)) { fs::permissions(folder, fs::perms(0555)); }
  ~Locked() {
    std::error_code ec;
    fs::permissions(folder, fs::perms(0755), ec);
  }
};

// The package of a bundle folder `name` made from makeBundle.
std::string packageOf(const std::string& name, const std::string& version, const std::string& mark,
                      const std::string& extra = "") {
  std::string stage = tempDir("paket");
  makeBundle(stage + "/" + name, version, mark);
  if (!extra.empty()) makeBundle(stage + "/" + extra, version, mark);
  std::string zip = stage + ".zip";
  auto r = App::run("/usr/bin/bsdtar", {"--format", "zip", "-cf", zip, "-C", stage, "."}, "bsdtar-c").value();
  EXPECT_EQ(r.status, 0);
  return readAll(zip);
}

// A package written entry by entry (hostile names included).
std::string packageFrom(const nlohmann::json& entries) {
  std::string dir = tempDir("zip");
  writeAll(dir + "/girdiler.json", entries.dump());
  auto r = App::run("/usr/bin/python3",
                    {std::string(RARE_SOURCE_DIR) + "/tests/tools/make-zip.py", dir + "/p.zip", dir + "/girdiler.json"},
                    "make-zip")
               .value();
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
  return App::spawn("/bin/sleep", {"120"}, "uyku").value();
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
  // The place of a till of version 1.0.0 running as pid; the script's swap is the till's own
  // (Updater::placeMain), built as a program of its own.
  Updater::Place at(int pid) const {
    return {app, tmp, "1.0.0", pid, std::string(RARE_TOOLS_DIR) + "/rare_place", base + "/not"};
  }
  // Update folders in tmp.
  std::vector<std::string> updateDirs() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp)) out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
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
App::RunResult runScript(const std::string& dir, const std::string& body, const std::string& before = "",
                         const App::Env& env = {}) {
  writeAll(dir + "/kur.sh", body);
  return App::run("/bin/sh", {"-c", before + "exec /bin/sh \"$1\"", "sh", dir + "/kur.sh"}, "kur", env, std::nullopt,
                  60)
      .value();
}

// The installation as the update check runs it, from package bytes; answers the update folder.
App::Result<std::string> installAt(const Updater::Place& at, const std::string& package, bool hidden,
                                   const std::string& version) {
  std::string dir = Updater::makeUpdateDir(at.tmp).value();
  writeAll(dir + "/paket.zip", package, fs::perms(0600));
  if (auto installed = Updater::installFrom(at, dir, hidden, version); !installed) return installed.failure();
  return dir;
}

// Pid of a process that has ended.
int endedPid() {
  auto p = App::spawn("/bin/true", {}, "bitti").value();
  p->wait(10);
  return p->pid();
}

}  // namespace

TEST(UpdaterScript, quotingSurvivesTheShell) {
  for (std::string t : {std::string("a b"), std::string("'"), std::string("''\\'"),
                        std::string("$(id) `id` ${HOME} $1 \\n"), std::string("satır\nsatır"), std::string("\"\\\""),
                        std::string("-n"), std::string(""), hostile, std::string("ğüşiöç ✓")}) {
    auto r = App::run("/bin/sh", {"-c", "printf '%s' " + Updater::shellQuote(t) + "; printf '|'"}, "tirnak").value();
    EXPECT_EQ(r.output, t + "|") << t;
  }
  EXPECT_EQ(Updater::shellQuote("it's"), "'it'\\''s'");
}

TEST(UpdaterScript, textOrderAndFlag) {
  Updater::Place at{"/Uyg/B.app", "/tmp/", "1.0.0", 4242, "/Uyg/B.app/bin/borvek-rare", "/v/not"};
  std::string s = Updater::script(at, "/tmp/BorvekRare-guncelleme-7", "Yeni.app", "1.0.1", false);
  EXPECT_EQ(s,
            "#!/bin/sh\n"
            "while kill -0 4242 2>/dev/null; do sleep 0.5; done\n"
            "if '/Uyg/B.app/bin/borvek-rare' --guncelleme-yerlestir '/Uyg/B.app' "
            "'/tmp/BorvekRare-guncelleme-7/acik/Yeni.app' '1.0.1' && [ -x '/Uyg/B.app.onceki/bin/borvek-rare' ]; then\n"
            "  '/Uyg/B.app.onceki/bin/borvek-rare' --guncelleme-dene '/Uyg/B.app' '1.0.1'\n"
            "else\n"
            "  setsid -f -- '/Uyg/B.app/bin/borvek-rare'\n"
            "fi\n"
            "rm -rf -- '/tmp/BorvekRare-guncelleme-7'");
  std::string h = Updater::script(at, "/d", "N.app", "2", true);
  EXPECT_TRUE(h.find(" --guncelleme-dene '/Uyg/B.app' '2' --arkaplan\n") != std::string::npos) << h;
  EXPECT_TRUE(h.find("\n  setsid -f -- '/Uyg/B.app/bin/borvek-rare' --arkaplan\n") != std::string::npos) << h;
  EXPECT_NE(h.back(), '\n');
}

TEST(UpdaterScript, waitsThenSwapsRestartsAndCleansUp) {
  for (bool hidden : {false, true}) {
    Scene s;
    std::string dir = Updater::updateDir(s.tmp, 1700000000 + hidden);
    makeBundle(dir + "/acik/Yeni Sürüm.app", "2.0.0", s.mark);
    fs::create_directories(s.app + ".eski/kalinti");  // left by an earlier update
    fs::create_directories(s.app + ".yeni/yarim");
    auto till = standIn();
    writeAll(dir + "/kur.sh", Updater::script(s.at(till->pid()), dir, "Yeni Sürüm.app", "2.0.0", hidden));
    auto sh = App::spawn("/bin/sh", {dir + "/kur.sh"}, "kur").value();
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
    // the replaced bundle's program watches the new version's first run (the trial's own tests
    // show what it does)
    std::vector<std::string> expected = {"1.0.0", s.app + ".onceki/bin/borvek-rare", "--guncelleme-dene", s.app,
                                         "2.0.0"};
    if (hidden) expected.push_back("--arkaplan");
    // the hostile name holds a line feed, so the program's path spans two lines of the mark
    std::string joined;
    for (const auto& l : lines) joined += l + "\n";
    std::string want;
    for (const auto& l : expected) want += l + "\n";
    EXPECT_EQ(joined, want) << (hidden ? "hidden" : "visible");

    EXPECT_EQ(App::versionFrom(App::readFile(s.app + "/Info.json")), "2.0.0");
    EXPECT_TRUE(Updater::complete(s.app, true));
    EXPECT_TRUE(App::folderComplete(s.app, "2.0.0"));
    EXPECT_TRUE(fs::is_symlink(s.app + "/resources/giris.php"));
    EXPECT_EQ(App::versionFrom(App::readFile(s.app + ".onceki/Info.json")), "1.0.0");  // kept for a way back
    EXPECT_EQ(fs::status(s.app + "/bin/borvek-rare").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    EXPECT_FALSE(fs::exists(s.app + ".eski"));
    EXPECT_FALSE(fs::exists(s.app + ".yeni"));
    EXPECT_TRUE(Updater::complete(s.app + ".onceki", false));  // kept until the new version proves itself
    EXPECT_FALSE(fs::exists(s.app + "/Yeni Sürüm.app"));
    EXPECT_FALSE(fs::exists(dir));
    s.nothingInjected();
  }
}

// The new bundle cannot be copied (a disk that fills up, a missing bundle, an application folder
// that refuses new entries): the old bundle stays as it was and starts again; nothing is left.
TEST(UpdaterScript, failedCopyKeepsTheOldBundle) {
  struct Case {
    std::string what;
    std::string name;    // the new bundle's folder in acik
    std::string before;  // shell commands before the script
    bool lockApps;       // the application folder refuses new entries
  } cases[] = {
      {"disk full", "BorvekRare.app", "ulimit -f 512 && ", false},
      {"new bundle missing", "Yok.app", "", false},
      {"application folder read-only", "BorvekRare.app", "", true},
  };
  for (const auto& c : cases) {
    if (c.lockApps && runningAsRoot()) continue;  // root may write anywhere
    Scene s;
    std::string dir = Updater::updateDir(s.tmp, 1700000100);
    makeBundle(dir + "/acik/BorvekRare.app", "2.0.0", s.mark);
    writeAll(dir + "/acik/BorvekRare.app/resources/buyuk.bin", std::string(1 << 20, 'b'));
    if (c.lockApps) fs::permissions(s.apps, fs::perms(0555));
    auto r = runScript(dir, Updater::script(s.at(endedPid()), dir, c.name, "2.0.0", true), c.before);
    if (c.lockApps) fs::permissions(s.apps, fs::perms(0755));
    EXPECT_EQ(r.status, 0) << c.what;
    ASSERT_TRUE(waitFor([&] { return markLines(s.mark).size() >= 3; })) << c.what;
    EXPECT_EQ(markLines(s.mark)[0], "1.0.0") << c.what;
    EXPECT_EQ(markLines(s.mark).back(), "--arkaplan") << c.what;
    EXPECT_EQ(App::versionFrom(App::readFile(s.app + "/Info.json")), "1.0.0") << c.what;
    EXPECT_FALSE(fs::exists(s.app + "/resources/buyuk.bin")) << c.what;
    EXPECT_FALSE(fs::exists(s.app + ".yeni")) << c.what;
    EXPECT_FALSE(fs::exists(s.app + ".eski")) << c.what;
    EXPECT_TRUE(fs::is_symlink(s.app + "/resources/giris.php")) << c.what;
    EXPECT_FALSE(fs::exists(dir)) << c.what;
    s.nothingInjected();
  }
}

// The bundle replaced is kept beside the new one (with an entry the till's user cannot remove in
// it); the next placement must clear it first and refuses, with the reason, while it cannot,
// before anything is copied.
TEST(UpdaterScript, keptOldBundleThatCannotGoStopsTheNextPlacement) {
  if (runningAsRoot()) GTEST_SKIP() << "root may remove anything";
  Scene s;
  fs::create_directories(s.app + "/kilitli");
  writeAll(s.app + "/kilitli/dosya", "x");
  fs::permissions(s.app + "/kilitli", fs::perms(0555));
  std::string dir = Updater::updateDir(s.tmp, 1700000300);
  makeBundle(dir + "/acik/BorvekRare.app", "2.0.0", s.mark);
  runScript(dir, Updater::script(s.at(endedPid()), dir, "BorvekRare.app", "2.0.0", false));
  ASSERT_TRUE(waitFor([&] { return markLines(s.mark).size() >= 2; }));
  EXPECT_EQ(markLines(s.mark)[0], "1.0.0");  // the kept bundle's program watches the new version
  EXPECT_EQ(App::versionFrom(App::readFile(s.app + "/Info.json")), "2.0.0");
  EXPECT_FALSE(fs::exists(s.app + "/BorvekRare.app"));
  EXPECT_FALSE(fs::exists(s.app + ".yeni"));
  EXPECT_TRUE(fs::exists(s.app + ".onceki/kilitli/dosya"));
  Updater::settle(s.app, s.tmp);  // the next start leaves it alone
  EXPECT_TRUE(fs::exists(s.app + ".onceki/kilitli/dosya"));

  std::string source = s.base + "/ucuncu/BorvekRare.app";
  makeBundle(source, "3.0.0", s.mark);
  auto placed = Updater::placeBundle(s.app, source, "3.0.0");
  fs::permissions(s.app + ".onceki/kilitli", fs::perms(0755));
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.failure().logged(),
            s.app + ".onceki silinemedi: " + s.app + ".onceki/kilitli/dosya: Permission denied");
  EXPECT_EQ(App::versionFrom(App::readFile(s.app + "/Info.json")), "2.0.0");
  EXPECT_FALSE(fs::exists(s.app + ".yeni"));
  ASSERT_TRUE(Updater::placeBundle(s.app, source, "3.0.0"));
  EXPECT_EQ(App::versionFrom(App::readFile(s.app + "/Info.json")), "3.0.0");
  EXPECT_EQ(App::versionFrom(App::readFile(s.app + ".onceki/Info.json")), "2.0.0");
}

// Power is cut right before each step of the swap (the swap and the script that started it die,
// nothing after them runs), or the swap alone is killed: the next start finds a complete bundle in
// place, old before the folders traded places and new after, and nothing else beside it.
TEST(UpdaterPlace, aKillAtAnyStepLeavesABundleThatRuns) {
  constexpr int swapStep = 7;  // steps from here on run after the folders traded places
  for (int step = 1; step <= 8; ++step) {
    for (bool all : {true, false}) {
      SCOPED_TRACE("adım " + std::to_string(step) + (all ? ", betikle birlikte" : ""));
      Scene s;
      std::string dir = Updater::updateDir(s.tmp, 1700000500);
      makeBundle(dir + "/acik/BorvekRare.app", "2.0.0", s.mark);
      App::Env env{{"RARE_KILL_AT", std::to_string(step)}};
      if (all) env["RARE_KILL_ALL"] = "1";
      runScript(dir, Updater::script(s.at(endedPid()), dir, "BorvekRare.app", "2.0.0", false), "", env);
      if (!all) {
        ASSERT_TRUE(waitFor([&] { return !fs::exists(dir); }));  // the script went on
      }
      EXPECT_TRUE(Updater::complete(s.app, false));

      Updater::settle(s.app, s.tmp);  // the next start
      std::string want = step >= swapStep ? "2.0.0" : "1.0.0";
      EXPECT_EQ(App::versionFrom(App::readFile(s.app + "/Info.json")), want);
      EXPECT_TRUE(Updater::complete(s.app, step >= swapStep));
      EXPECT_FALSE(fs::exists(s.app + ".yeni"));
      EXPECT_FALSE(fs::exists(s.app + ".eski"));
      EXPECT_TRUE(s.updateDirs().empty());
      fs::remove(s.mark);
      auto r = App::run(s.app + "/bin/borvek-rare", {}, "kasa").value();
      EXPECT_EQ(r.status, 0);
      ASSERT_FALSE(markLines(s.mark).empty());
      EXPECT_EQ(markLines(s.mark)[0], want);
    }
  }
}

// A step of the swap that fails: before the folders traded places the old bundle stays and the
// copy goes and the failure carries its reason; after it the new one stays and the failure is logged.
TEST(UpdaterPlace, aFailedStepKeepsACompleteBundle) {
  constexpr int swapStep = 7;
  for (int step = 1; step <= 8; ++step) {
    SCOPED_TRACE("adım " + std::to_string(step));
    Scene s;
    std::string source = s.base + "/yeni/BorvekRare.app";
    makeBundle(source, "2.0.0", s.mark);
    App::replaceFault = [step](int n) { return n == step; };
    size_t from = testsupport::logLines().size();
    auto placed = Updater::placeBundle(s.app, source, "2.0.0");
    App::replaceFault = nullptr;
    const std::string reason = "adım " + std::to_string(step) + " yapılamadı";
    EXPECT_EQ(placed.ok(), step >= swapStep);
    EXPECT_EQ(App::versionFrom(App::readFile(s.app + "/Info.json")), step >= swapStep ? "2.0.0" : "1.0.0");
    EXPECT_TRUE(Updater::complete(s.app, step >= swapStep));
    EXPECT_EQ(App::folderComplete(s.app, "2.0.0"), step >= swapStep);
    // before the swap the copy went; after it the old bundle waits for settle (not yet kept)
    EXPECT_EQ(fs::exists(s.app + ".yeni"), step >= swapStep);
    EXPECT_FALSE(fs::exists(s.app + ".onceki"));
    auto lines = testsupport::logLines();
    if (step < swapStep) {
      // the reason goes to the caller (the program's entry logs it), not to the log here
      EXPECT_EQ(placed.failure().logged(), reason);
      EXPECT_EQ(lines.size(), from);
    } else {
      // the new bundle is in place: the step that did not take is logged here
      ASSERT_GT(lines.size(), from);
      EXPECT_EQ(testsupport::message(lines.back()), "Güncelleme yerine konamadı: " + reason);
    }
  }
}

// The power goes while the new bundle is being copied: the half-made copy goes at the next start.
TEST(UpdaterPlace, aKillDuringTheCopyLeavesTheOldBundle) {
  Scene s;
  std::string dir = Updater::updateDir(s.tmp, 1700000600);
  makeBundle(dir + "/acik/BorvekRare.app", "2.0.0", s.mark);
  for (int i = 0; i < 3000; ++i) writeAll(dir + "/acik/BorvekRare.app/resources/d" + std::to_string(i), "veri");
  writeAll(dir + "/kur.sh", Updater::script(s.at(endedPid()), dir, "BorvekRare.app", "2.0.0", false));
  // a session of its own, so that the script, the swap and the copy all go at once
  // (the till's children lead process groups of their own, so setsid forks: --wait keeps its pid ours)
  auto sh = App::spawn("/usr/bin/setsid", {"--wait", "/bin/sh", dir + "/kur.sh"}, "kur").value();
  ASSERT_TRUE(sh);
  ASSERT_TRUE(waitFor([&] { return fs::exists(s.app + ".yeni/resources"); }));
  // as at a power cut, the whole session goes: the script, the swap and its copy (in groups of their own)
  std::string session;
  if (FILE* p = ::popen(("pgrep -P " + std::to_string(sh->pid())).c_str(), "r")) {
    char line[32] = {};
    if (std::fgets(line, sizeof line, p)) session = App::trim(line);
    ::pclose(p);
  }
  ASSERT_FALSE(session.empty());
  int killed = std::system(("pkill -KILL -s " + session).c_str());
  (void)killed;
  sh->wait(10);
  ASSERT_TRUE(waitFor([&] { return std::system(("pgrep -s " + session + " >/dev/null").c_str()) != 0; }));
  EXPECT_TRUE(fs::exists(s.app + ".yeni"));
  EXPECT_FALSE(Updater::complete(s.app + ".yeni", true));

  Updater::settle(s.app, s.tmp);
  EXPECT_EQ(App::versionFrom(App::readFile(s.app + "/Info.json")), "1.0.0");
  EXPECT_FALSE(fs::exists(s.app + ".yeni"));
  EXPECT_TRUE(s.updateDirs().empty()) << ::testing::PrintToString(s.updateDirs());
}

TEST(UpdaterPlace, completeBundles) {
  struct Case {
    std::string what;
    std::function<void(const std::string&)> change;
    bool complete, marked;  // complete without a mark required, and with
  } cases[] = {
      {"as built", [](const std::string&) {}, true, false},
      {"marked with its version", [](const std::string& b) { writeAll(b + "/.tamam", "1.0.0"); }, true, true},
      {"marked with another version", [](const std::string& b) { writeAll(b + "/.tamam", "1.0.1"); }, false, false},
      {"no program", [](const std::string& b) { fs::remove(b + "/bin/borvek-rare"); }, false, false},
      {"program not executable", [](const std::string& b) { fs::permissions(b + "/bin/borvek-rare", fs::perms(0644)); },
       false, false},
      {"program is a folder",
       [](const std::string& b) {
         fs::remove(b + "/bin/borvek-rare");
         fs::create_directories(b + "/bin/borvek-rare");
       },
       false, false},
      {"no information file", [](const std::string& b) { fs::remove(b + "/Info.json"); }, false, false},
      {"information file without a version", [](const std::string& b) { writeAll(b + "/Info.json", "{}"); }, false,
       false},
      {"information file cut short", [](const std::string& b) { writeAll(b + "/Info.json", "{\"vers"); }, false, false},
      {"marked with its manifest", [](const std::string& b) { markComplete(b, "1.0.0"); }, true, true},
      {"manifest, a file gone (half removed)",
       [](const std::string& b) {
         markComplete(b, "1.0.0");
         fs::remove(b + "/resources/app/index.php");
       },
       false, false},
      {"manifest, a file cut short",
       [](const std::string& b) {
         markComplete(b, "1.0.0");
         fs::resize_file(b + "/resources/app/index.php", 3);
       },
       false, false},
      {"manifest of another version", [](const std::string& b) { markComplete(b, "1.0.1"); }, false, false},
  };
  for (const auto& c : cases) {
    std::string b = tempDir("tam") + "/B.app";
    makeBundle(b, "1.0.0", b + ".iz");
    c.change(b);
    EXPECT_EQ(Updater::complete(b, false), c.complete) << c.what;
    EXPECT_EQ(Updater::complete(b, true), c.marked) << c.what;
  }
  EXPECT_FALSE(Updater::complete(tempDir("tam") + "/Yok.app", false));
}

TEST(UpdaterPlace, whichBundleStays) {
  using K = Updater::Keep;
  struct Case {
    bool app, fresh, old;
    K keep;
  } cases[] = {
      {true, true, true, K::app},     {true, false, false, K::app}, {false, true, true, K::fresh},
      {false, true, false, K::fresh}, {false, false, true, K::old}, {false, false, false, K::none},
  };
  for (const auto& c : cases) EXPECT_EQ(Updater::choose(c.app, c.fresh, c.old), c.keep) << c.app << c.fresh << c.old;
}

// What a start finds beside the bundle, and what it leaves: the last complete bundle is never removed.
TEST(UpdaterPlace, leftoversAtStart) {
  struct Case {
    std::string what;
    std::function<void(const std::string& app)> make;
    std::string version;        // of the bundle in place afterwards; "": none
    bool leftovers;             // .yeni / .eski still there
    std::string logged;         // a line the start logs ("" none asked for); APP stands for the bundle's path
    bool unprivileged = false;  // needs a user that chmod binds
  } cases[] = {
      {"half-made copy and set-aside bundle beside a complete one",
       [](const std::string& a) {
         fs::create_directories(a + ".yeni/bin");
         makeBundle(a + ".eski", "0.9.0", a + ".iz");
       },
       "1.0.0", false, "yarım kalan güncellemeden kalan APP.yeni silindi"},
      {"complete bundle with its manifest and leftovers",
       [](const std::string& a) {
         markComplete(a, "1.0.0");
         makeBundle(a + ".yeni", "0.9.0", a + ".iz");
         makeBundle(a + ".eski", "0.8.0", a + ".iz");
       },
       "1.0.0", false, "yarım kalan güncellemeden kalan APP.eski silindi"},
      {"no bundle in place: the marked copy wins",
       [](const std::string& a) {
         makeBundle(a + ".yeni", "2.0.0", a + ".iz");
         markComplete(a + ".yeni", "2.0.0");
         fs::rename(a, a + ".eski");
       },
       "2.0.0", false, "yarım kalan güncellemeden kalan APP.yeni yerine kondu"},
      {"no bundle in place, copy marked by an older release (the version alone)",
       [](const std::string& a) {
         makeBundle(a + ".yeni", "2.0.0", a + ".iz");
         writeAll(a + ".yeni/.tamam", "2.0.0");
         fs::rename(a, a + ".eski");
       },
       "2.0.0", false, ""},
      {"no bundle in place, unmarked copy: the set-aside one wins",
       [](const std::string& a) {
         makeBundle(a + ".yeni", "2.0.0", a + ".iz");
         fs::rename(a, a + ".eski");
       },
       "1.0.0", false, ""},
      {"half-removed bundle in place (its manifest says so), complete marked copy beside",
       [](const std::string& a) {
         markComplete(a, "1.0.0");
         fs::remove(a + "/resources/app/index.php");
         makeBundle(a + ".yeni", "2.0.0", a + ".iz");
         markComplete(a + ".yeni", "2.0.0");
       },
       "2.0.0", false, "yarım kalan güncellemeden kalan APP.yeni yerine kondu"},
      {"copy whose manifest does not match beside a broken bundle: nothing touched",
       [](const std::string& a) {
         fs::remove(a + "/Info.json");
         makeBundle(a + ".yeni", "2.0.0", a + ".iz");
         markComplete(a + ".yeni", "2.0.0");
         fs::remove(a + ".yeni/resources/giris.php");
       },
       "", true, ""},
      {"broken bundle in place",
       [](const std::string& a) {
         makeBundle(a + ".eski", "0.9.0", a + ".iz");
         fs::remove(a + "/Info.json");
       },
       "0.9.0", false, ""},
      {"bundle installed by the package manager (no mark)", [](const std::string&) {}, "1.0.0", false, ""},
      {"bundle marked by an older release (the version alone), leftover copy",
       [](const std::string& a) {
         writeAll(a + "/.tamam", "1.0.0");
         fs::create_directories(a + ".yeni/resources");
       },
       "1.0.0", false, ""},
      {"nothing complete: nothing touched",
       [](const std::string& a) {
         fs::remove(a + "/bin/borvek-rare");
         fs::create_directories(a + ".yeni");
       },
       "1.0.0", true, ""},
  };
  for (const auto& c : cases) {
    Scene s;
    c.make(s.app);
    std::string stale = Updater::updateDir(s.tmp, 1600000000);
    writeAll(stale + "/paket.zip", "eski");
    fs::create_directories(s.base + "/baskasi");
    fs::create_directory_symlink(s.base + "/baskasi", Updater::updateDir(s.tmp, 1600000001));
    writeAll(s.app + ".onceki/Info.json", "{}");  // the lead's way back: never the start's to touch
    size_t from = testsupport::logLines().size();
    Updater::settle(s.app, s.tmp);
    auto left = App::versionFrom(App::readFile(s.app + "/Info.json"));
    EXPECT_EQ(left ? left.value() : "", c.version) << c.what;
    EXPECT_EQ(fs::exists(s.app + ".yeni") || fs::exists(s.app + ".eski"), c.leftovers) << c.what;
    EXPECT_EQ(App::readFile(s.app + ".onceki/Info.json"), std::optional<std::string>("{}")) << c.what;
    EXPECT_FALSE(fs::exists(stale)) << c.what;
    // a link of that name is not one of our folders: neither it nor what it points to is touched
    EXPECT_TRUE(fs::is_symlink(Updater::updateDir(s.tmp, 1600000001))) << c.what;
    EXPECT_TRUE(fs::exists(s.base + "/baskasi")) << c.what;
    if (!c.logged.empty()) {
      std::string want = c.logged;
      want.replace(want.find("APP"), 3, s.app);
      EXPECT_NE(logSince(from).find("] " + want + "\n"), std::string::npos) << c.what << ": " << want;
    }
  }
}

// An incomplete bundle with an entry the till's user cannot remove, a complete marked copy beside
// it: the copy trades places with it, and what stays of the incomplete one is logged, never
// followed by the removal of the complete one; the start after that tries again.
TEST(UpdaterPlace, anUndeletableEntryCannotKeepTheCompleteCopyOut) {
  if (runningAsRoot()) GTEST_SKIP() << "root may remove anything";
  Scene s;
  markComplete(s.app, "1.0.0");
  fs::remove(s.app + "/bin/borvek-rare");  // half removed
  writeAll(s.app + "/kilitli/dosya", "x");
  makeBundle(s.app + ".yeni", "2.0.0", s.mark);
  markComplete(s.app + ".yeni", "2.0.0");
  Locked locked(s.app + "/kilitli");
  size_t from = testsupport::logLines().size();
  Updater::settle(s.app, s.tmp);
  EXPECT_EQ(App::versionFrom(App::readFile(s.app + "/Info.json")), "2.0.0");
  EXPECT_TRUE(Updater::complete(s.app, true));
  EXPECT_TRUE(fs::exists(s.app + ".yeni/kilitli/dosya"));
  std::string said = logSince(from);
  size_t in = said.find("] yarım kalan güncellemeden kalan " + s.app + ".yeni yerine kondu\n");
  size_t stuck = said.find("] yarım kalan güncellemeden kalan " + s.app + ".yeni silinemedi: " + s.app +
                           ".yeni/kilitli/dosya: Permission denied\n");
  ASSERT_NE(in, std::string::npos) << said;
  ASSERT_NE(stuck, std::string::npos) << said;
  EXPECT_LT(in, stuck);
  EXPECT_EQ(said.find(" silindi"), std::string::npos) << said;

  Updater::settle(s.app, s.tmp);  // the next start: the same, the complete bundle stays
  EXPECT_TRUE(Updater::complete(s.app, true));
  fs::permissions(s.app + ".yeni/kilitli", fs::perms(0755));
  Updater::settle(s.app, s.tmp);
  EXPECT_FALSE(fs::exists(s.app + ".yeni"));
  EXPECT_TRUE(Updater::complete(s.app, true));
}

// A placement that goes through keeps the bundle it replaced at app + ".onceki" (one from an
// earlier placement goes first) and leaves nothing at app + ".yeni".
TEST(UpdaterPlace, theReplacedBundleIsKept) {
  Scene s;
  makeBundle(s.app + ".onceki", "0.9.0", s.mark);
  writeAll(s.app + ".eski/kalinti", "x");  // an older release's set-aside bundle
  std::string source = s.base + "/yeni/BorvekRare.app";
  makeBundle(source, "2.0.0", s.mark);
  ASSERT_TRUE(Updater::placeBundle(s.app, source, "2.0.0"));
  EXPECT_TRUE(Updater::complete(s.app, true));
  EXPECT_TRUE(App::folderComplete(s.app, "2.0.0"));
  EXPECT_EQ(App::versionFrom(App::readFile(s.app + ".onceki/Info.json")), "1.0.0");
  EXPECT_TRUE(Updater::complete(s.app + ".onceki", false));
  EXPECT_FALSE(fs::exists(s.app + ".yeni"));
  EXPECT_FALSE(fs::exists(s.app + ".eski"));
  auto wrong = Updater::placeBundle(s.app, source, "2.0.1");  // not the version it carries
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.failure().logged(), "kopyalanan paket eksik");
  EXPECT_FALSE(fs::exists(s.app + ".onceki"));  // cleared before the placement started, as promised
  EXPECT_FALSE(fs::exists(s.app + ".yeni"));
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

TEST(UpdaterInstall, platformOfTheInformationFile) {
  EXPECT_EQ(Updater::platformFrom(R"({"platform":"linux-x86_64"})"), "linux-x86_64");
  EXPECT_EQ(Updater::platformFrom(R"({"platform":7})"), "");
  EXPECT_EQ(Updater::platformFrom(R"({"version":"1"})"), "");
  EXPECT_EQ(Updater::platformFrom("[]"), "");
  EXPECT_EQ(Updater::platformFrom("{"), "");
  EXPECT_EQ(Updater::platformFrom(std::nullopt), "");
}

TEST(UpdaterInstall, unpacksWritesTheScriptAndSwapsOnceTheTillHasEnded) {
  Scene s;
  std::string pkg = packageOf("BorvekRare.app", "1.0.1", s.mark);
  auto till = standIn();
  auto at = s.at(till->pid());
  std::string dir = installAt(at, pkg, true, "1.0.1").value();
  EXPECT_EQ(dir.rfind(s.tmp + "BorvekRare-guncelleme-", 0), 0u) << dir;
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms(0077), fs::perms::none);
  EXPECT_EQ(readAll(dir + "/kur.sh"), Updater::script(at, dir, "BorvekRare.app", "1.0.1", true));
  EXPECT_TRUE(fs::is_symlink(dir + "/acik/BorvekRare.app/resources/giris.php"));
  EXPECT_EQ(readAll(at.note), "1.0.1");
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_EQ(App::versionFrom(App::readFile(s.app + "/Info.json")), "1.0.0");  // not while the till runs

  till->terminate();
  ASSERT_TRUE(waitFor([&] { return !fs::exists(dir); }, 30));
  ASSERT_TRUE(waitFor([&] { return markLines(s.mark).size() >= 3; }));
  EXPECT_EQ(markLines(s.mark).front(), "1.0.0");  // the watcher, from the replaced bundle
  EXPECT_EQ(markLines(s.mark).back(), "--arkaplan");
  EXPECT_EQ(App::versionFrom(App::readFile(s.app + "/Info.json")), "1.0.1");
  EXPECT_EQ(App::versionFrom(App::readFile(s.app + ".onceki/Info.json")), "1.0.0");
  EXPECT_TRUE(fs::is_symlink(s.app + "/resources/giris.php"));
  EXPECT_FALSE(fs::exists(s.app + ".eski"));
  EXPECT_FALSE(fs::exists(s.app + ".yeni"));
  s.nothingInjected();
}

TEST(UpdaterInstall, twoBundlesInstallTheFirstByName) {
  Scene s;
  std::string pkg = packageOf("Zeta.app", "1.0.1", s.mark, "Alfa.app");
  auto till = standIn();
  std::string dir = installAt(s.at(till->pid()), pkg, false, "1.0.1").value();
  EXPECT_NE(readAll(dir + "/kur.sh").find("/acik/Alfa.app' "), std::string::npos);
  till->terminate();
  ASSERT_TRUE(waitFor([&] { return !fs::exists(dir); }, 30));
}

// The note left for the next start tells whether the installation took.
TEST(UpdaterInstall, noteOfTheVersionBeingInstalled) {
  struct Case {
    std::optional<std::string> note;
    std::string running, failed;
  } cases[] = {
      {std::nullopt, "1.0.0", ""},
      {"1.0.1", "1.0.1", ""},       // the new version runs: it took
      {"1.0.1", "1.0.0", "1.0.1"},  // the old one runs again: it did not
  };
  for (const auto& c : cases) {
    std::string note = tempDir("not") + "/not";
    if (c.note) writeAll(note, *c.note);
    EXPECT_EQ(Updater::takeNote(note, c.running), c.failed) << c.running;
    EXPECT_FALSE(fs::exists(note));
    EXPECT_EQ(Updater::takeNote(note, c.running), "");  // used up: a start by hand offers it again
  }
}

TEST(UpdaterInstall, refusedPackagesInstallNothingAndLeaveNothing) {
  using nlohmann::json;
  auto bundle = [](const std::string& name, const std::string& version,
                   const std::optional<std::string>& made = Updater::platform()) {
    json info = {{"version", version}};
    if (made) info["platform"] = *made;
    return json::array(
        {{{"name", name + "/"}, {"dir", true}},
         {{"name", name + "/Info.json"}, {"data", info.dump()}},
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
    std::string error = unpackFailed;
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
      {"bundle of another machine", bundle("BorvekRare.app", "1.0.1", "darwin-universal"), "1.0.1",
       "Güncelleme paketi bu bilgisayar için değil (darwin-universal)"},
      {"bundle that names no platform", bundle("BorvekRare.app", "1.0.1", std::nullopt), "1.0.1",
       "Güncelleme paketi bu bilgisayar için değil (platformu yazılı değil)"},
  };
  for (const auto& c : cases) {
    Scene s;
    std::string pkg = c.entries.is_null() ? std::string("bu bir zip değil") : packageFrom(c.entries);
    auto installed = installAt(s.at(endedPid()), pkg, false, c.offered);
    EXPECT_EQ(installed ? "" : installed.failure().logged(), c.error) << c.what;
    EXPECT_TRUE(s.updateDirs().empty()) << c.what;  // the update folder went with the failure
    EXPECT_FALSE(fs::exists(s.at(0).note)) << c.what;
    for (const auto& d : {s.tmp, s.base, s.apps, std::string("/tmp")})
      EXPECT_FALSE(fs::exists(d + "/KACAK")) << c.what << " " << d;
    EXPECT_EQ(App::versionFrom(App::readFile(s.app + "/Info.json")), "1.0.0") << c.what;
    EXPECT_FALSE(fs::exists(s.app + ".eski")) << c.what;
    EXPECT_FALSE(fs::exists(s.app + ".yeni")) << c.what;
    EXPECT_FALSE(fs::exists(s.mark)) << c.what;
  }
}

TEST(UpdaterInstall, applicationFolderNotWritable) {
  if (runningAsRoot()) GTEST_SKIP() << "root may write anywhere";
  Scene s;
  std::string pkg = packageOf("BorvekRare.app", "1.0.1", s.mark);
  fs::permissions(s.apps, fs::perms(0555));
  auto installed = installAt(s.at(endedPid()), pkg, false, "1.0.1");
  fs::permissions(s.apps, fs::perms(0755));
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.failure().logged(),
            "Uygulama klasörüne yazma izni yok (" + s.app + "); yönetici hesabıyla güncelleyin.");
  EXPECT_TRUE(s.updateDirs().empty());
}

TEST(UpdaterInstall, oneUpdateFolderOfOurOwn) {
  Scene s;
  // what earlier runs left goes; a name taken by something that is not our folder is not used
  for (long long t : {1500000000LL, 1500000001LL}) writeAll(Updater::updateDir(s.tmp, t) + "/paket.zip", "eski");
  fs::create_directories(s.base + "/baskasi");
  std::vector<std::string> links;
  for (long long t = std::time(nullptr) - 1; t <= std::time(nullptr) + 5; ++t) {
    links.push_back(Updater::updateDir(s.tmp, t));
    fs::create_directory_symlink(s.base + "/baskasi", links.back());
  }
  auto refused = Updater::makeUpdateDir(s.tmp);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.failure().message.starts_with("güncelleme klasörü başkasının erişimine açık: "))
      << refused.failure().message;
  EXPECT_TRUE(fs::is_empty(s.base + "/baskasi"));
  EXPECT_EQ(s.updateDirs(), links);
  for (const auto& l : links) fs::remove(l);

  std::string dir = Updater::makeUpdateDir(s.tmp).value();
  EXPECT_EQ(s.updateDirs(), std::vector<std::string>{dir});
  std::string again = Updater::makeUpdateDir(s.tmp).value();
  EXPECT_EQ(s.updateDirs(), std::vector<std::string>{again});
}
