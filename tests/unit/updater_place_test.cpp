// The bundle's placement: the copy beside the old bundle, the one-step swap, the kept bundle, and
// what a start settles after an interrupted swap.
#include <gtest/gtest.h>

#include "updater_support.hpp"

using namespace updatertest;
namespace fs = std::filesystem;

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
    App::state().replaceFault = [step](int n) { return n == step; };
    size_t from = testsupport::logLines().size();
    auto placed = Updater::placeBundle(s.app, source, "2.0.0");
    App::state().replaceFault = nullptr;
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
