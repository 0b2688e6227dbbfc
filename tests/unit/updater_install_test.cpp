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
#include "updater_support.hpp"

using namespace updatertest;

// Each text goes through a real /bin/sh and must come back byte for byte, so an expansion, a lost
// backslash or an ended quote shows up as a difference.
TEST(UpdaterScript, quotingSurvivesTheShell) {
  for (std::string t : {std::string("a b"), std::string("'"), std::string("''\\'"),
                        std::string("$(id) `id` ${HOME} $1 \\n"), std::string("satır\nsatır"), std::string("\"\\\""),
                        std::string("-n"), std::string(""), hostile, std::string("ğüşiöç ✓")}) {
    // The format '%s' keeps printf from reading backslashes or a leading -n in the text as its own
    // syntax. The closing bar marks where the text ends: the empty text must give exactly "|",
    // which also shows that it reached printf as an argument.
    auto r = App::run("/bin/sh", {"-c", "printf '%s' " + Updater::shellQuote(t) + "; printf '|'"}, "tirnak").value();
    EXPECT_EQ(r.output, t + "|") << t;
  }
  // A single quote cannot be escaped inside single quotes, so the quoted part is closed after it,
  // an escaped quote follows, and a new quoted part opens for s.
  EXPECT_EQ(Updater::shellQuote("it's"), "'it'\\''s'");
}

TEST(UpdaterScript, textOrderAndFlag) {
  Updater::Place at{"/Uyg/B.app", "/tmp/", "1.0.0", 4242, "/Uyg/B.app/bin/borvek-rare", "/v/not"};
  // Of the place, the script uses the bundle, the process id and the program. The temporary
  // folder, the running version and the note's path do not appear in the text expected below.
  std::string s = Updater::script(at, "/tmp/BorvekRare-guncelleme-7", "Yeni.app", "1.0.1", false);
  // The order matters. kill -0 only asks whether process 4242 still exists, so nothing is placed
  // before it has ended. The trial needs both a successful placement and a runnable program in the
  // kept bundle; otherwise the program at the usual path is started. The update folder goes last,
  // since the new bundle is copied out of it.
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
  // The last argument adds --arkaplan to both ways out, the trial and the plain restart, so a till
  // that ran hidden comes back hidden whichever way the placement ends.
  std::string h = Updater::script(at, "/d", "N.app", "2", true);
  EXPECT_TRUE(h.find(" --guncelleme-dene '/Uyg/B.app' '2' --arkaplan\n") != std::string::npos) << h;
  EXPECT_TRUE(h.find("\n  setsid -f -- '/Uyg/B.app/bin/borvek-rare' --arkaplan\n") != std::string::npos) << h;
  EXPECT_NE(h.back(), '\n');
}

TEST(UpdaterScript, waitsThenSwapsRestartsAndCleansUp) {
  for (bool hidden : {false, true}) {
    Scene s;
    // The bool counts as 0 or 1, so the two rounds use the times 1700000000 and 1700000001.
    std::string dir = Updater::updateDir(s.tmp, 1700000000 + hidden);
    makeBundle(dir + "/acik/Yeni Sürüm.app", "2.0.0", s.mark);
    fs::create_directories(s.app + ".eski/kalinti");  // left by an earlier update
    fs::create_directories(s.app + ".yeni/yarim");
    // A separate process plays the running till; its id is the one the script waits for, so the
    // test decides when the swap may begin.
    auto till = standIn();
    writeAll(dir + "/kur.sh", Updater::script(s.at(till->pid()), dir, "Yeni Sürüm.app", "2.0.0", hidden));
    auto sh = App::spawn("/bin/sh", {dir + "/kur.sh"}, "kur").value();
    ASSERT_TRUE(sh);

    // while the till runs nothing moves
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // The pause covers about three of the script's half-second polls, so a script that ignored the
    // process id would have moved something by now.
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
    // The flag is the last argument of the trial command, so it is also the last line of the mark.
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
    // The copy must keep the link a link; following it would leave a plain file here.
    EXPECT_TRUE(fs::is_symlink(s.app + "/resources/giris.php"));
    EXPECT_EQ(App::versionFrom(App::readFile(s.app + ".onceki/Info.json")), "1.0.0");  // kept for a way back
    // Without the execute bit the new version could not be started, so the copy has to carry the
    // permissions along with the contents.
    EXPECT_EQ(fs::status(s.app + "/bin/borvek-rare").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    EXPECT_FALSE(fs::exists(s.app + ".eski"));
    EXPECT_FALSE(fs::exists(s.app + ".yeni"));
    EXPECT_TRUE(Updater::complete(s.app + ".onceki", false));  // kept until the new version proves itself
    // Moving a folder onto an existing one can put it inside instead of replacing it; this catches
    // that outcome.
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
    // At 1 MiB this file is over the 512 blocks that ulimit -f allows, whether the shell counts
    // blocks of 512 bytes (256 KiB) or of 1024 (512 KiB). In the disk full case the copy therefore
    // breaks off in the middle of the bundle.
    writeAll(dir + "/acik/BorvekRare.app/resources/buyuk.bin", std::string(1 << 20, 'b'));
    if (c.lockApps) fs::permissions(s.apps, fs::perms(0555));
    // The process id belongs to a process that has already ended, so the script's waiting loop
    // finishes at once.
    auto r = runScript(dir, Updater::script(s.at(endedPid()), dir, c.name, "2.0.0", true), c.before);
    // The permissions come back before the first assertion, because a failing ASSERT leaves the
    // test at once and would leave the folder locked.
    if (c.lockApps) fs::permissions(s.apps, fs::perms(0755));
    // The script's status is that of its last command, the rm, so it is 0 even though the
    // placement failed.
    EXPECT_EQ(r.status, 0) << c.what;
    // setsid -f does not wait for the program it starts, so the mark may be written after the
    // script has ended and has to be polled for.
    ASSERT_TRUE(waitFor([&] { return markLines(s.mark).size() >= 3; })) << c.what;
    // This line alone does not tell a restart from a trial, as the 1.0.0 program runs in both. The
    // version read from the bundle below shows that nothing was swapped.
    EXPECT_EQ(markLines(s.mark)[0], "1.0.0") << c.what;
    EXPECT_EQ(markLines(s.mark).back(), "--arkaplan") << c.what;
    EXPECT_EQ(App::versionFrom(App::readFile(s.app + "/Info.json")), "1.0.0") << c.what;
    // Only the new bundle has this file, so finding it here would mean that a partial copy got
    // into the old bundle.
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
  // Removing a file needs write permission on its folder, not on the file. With kilitli at 0555
  // its dosya cannot be deleted, while the bundle around it can still be renamed.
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
  // Called directly rather than through the script, so that the reason for the refusal can be
  // read.
  auto placed = Updater::placeBundle(s.app, source, "3.0.0");
  // Unlocked before the assertions, so that a failing one does not leave a folder that cannot be
  // removed; the second placement below needs it too.
  fs::permissions(s.app + ".onceki/kilitli", fs::perms(0755));
  ASSERT_FALSE(placed);
  // The message names the bundle that had to go, then the very entry that stopped the removal and
  // the system's reason.
  EXPECT_EQ(placed.failure().logged(),
            s.app + ".onceki silinemedi: " + s.app + ".onceki/kilitli/dosya: Permission denied");
  EXPECT_EQ(App::versionFrom(App::readFile(s.app + "/Info.json")), "2.0.0");
  EXPECT_FALSE(fs::exists(s.app + ".yeni"));
  // The same call succeeds once the entry can be removed. The versions move up by one: 3.0.0 is in
  // place, 2.0.0 is kept, and 1.0.0 has made room for it.
  ASSERT_TRUE(Updater::placeBundle(s.app, source, "3.0.0"));
  EXPECT_EQ(App::versionFrom(App::readFile(s.app + "/Info.json")), "3.0.0");
  EXPECT_EQ(App::versionFrom(App::readFile(s.app + ".onceki/Info.json")), "2.0.0");
}

TEST(UpdaterInstall, firstAppAndEntryNames) {
  // The smallest name wins, not the first in the list: a.app comes second here and is still
  // chosen.
  EXPECT_EQ(Updater::firstApp({"b.app", "a.app", "c.txt"}), "a.app");
  // The ending is compared with its case and its dot, so neither x.APP nor a bare app counts.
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
  // Two dots are refused only as a whole part of the path: "..a/b" and "a..b/c" are ordinary
  // names, while "a/.." is not. A leading slash and an empty name are refused as well.
  for (const auto& c : cases) EXPECT_EQ(Updater::safeEntry(c.name), c.safe) << c.name;
}

TEST(UpdaterInstall, platformOfTheInformationFile) {
  EXPECT_EQ(Updater::platformFrom(R"({"platform":"linux-x86_64"})"), "linux-x86_64");
  // A platform that is not a string counts as missing, and so do a broken document and no text at
  // all. The caller gets an empty string rather than an error.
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
  // The call returns while the till is still running: it unpacks, writes the script and the note,
  // and leaves the swap to the script.
  std::string dir = installAt(at, pkg, true, "1.0.1").value();
  EXPECT_EQ(dir.rfind(s.tmp + "BorvekRare-guncelleme-", 0), 0u) << dir;
  // Group and others get no access, because the folder holds the script and the bundle that are
  // about to be run.
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms(0077), fs::perms::none);
  EXPECT_EQ(readAll(dir + "/kur.sh"), Updater::script(at, dir, "BorvekRare.app", "1.0.1", true));
  EXPECT_TRUE(fs::is_symlink(dir + "/acik/BorvekRare.app/resources/giris.php"));
  // The note is written before the swap, since it has to tell the next start what was attempted
  // even if the placement fails.
  EXPECT_EQ(readAll(at.note), "1.0.1");
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_EQ(App::versionFrom(App::readFile(s.app + "/Info.json")), "1.0.0");  // not while the till runs

  till->terminate();
  // Removing the folder is the script's last step, so its disappearance means that the placement
  // and the start are behind it.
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
  // The closing quote and the space after it pin the end of the path, so Alfa.app itself is the
  // bundle handed to the placement.
  EXPECT_NE(readAll(dir + "/kur.sh").find("/acik/Alfa.app' "), std::string::npos);
  // The script must be let go and run to its end here, or it would still be waiting when the
  // scene's folders are gone.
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
    // Only a note that differs from the running version reports a failure: 1.0.1 noted with 1.0.0
    // running returns 1.0.1. The file is removed in each case, including when the installation
    // took.
    EXPECT_EQ(Updater::takeNote(note, c.running), c.failed) << c.running;
    EXPECT_FALSE(fs::exists(note));
    EXPECT_EQ(Updater::takeNote(note, c.running), "");  // used up: a start by hand offers it again
  }
}

TEST(UpdaterInstall, refusedPackagesInstallNothingAndLeaveNothing) {
  using nlohmann::json;
  // Builds the entries of a well-formed bundle, so that a case differs from an installable package
  // in one respect. An empty made leaves the platform key out instead of writing an empty value.
  auto bundle = [](const std::string& name, const std::string& version,
                   const std::optional<std::string>& made = Updater::platform()) {
    json info = {{"version", version}};
    if (made) info["platform"] = *made;
    return json::array(
        {{{"name", name + "/"}, {"dir", true}},
         {{"name", name + "/Info.json"}, {"data", info.dump()}},
         {{"name", name + "/bin/borvek-rare"}, {"data", "#!/bin/sh\ntouch ÇALIŞTI\n"}, {"mode", "755"}}});
  };
  // The first list is taken by value, so the entries are added to a copy. The valid bundle in
  // front ensures that the extra entry is the reason for the refusal.
  auto plus = [](json a, const json& b) {
    for (const auto& e : b) a.push_back(e);
    return a;
  };
  // The bundle's own version has to agree with the offered one and also be newer than the running
  // 1.0.0. 1.0.3 offered as 1.0.2 fails the first rule; 0.9.9 offered as 0.9.9 passes it and fails
  // the second.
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
    // Success is turned into an empty text, because failure() may be asked only of a result that
    // failed.
    EXPECT_EQ(installed ? "" : installed.failure().message, c.error) << c.what;
    EXPECT_TRUE(s.updateDirs().empty()) << c.what;  // the update folder went with the failure
    // Only the note's path is wanted here; the process id 0 never gets into a script.
    EXPECT_FALSE(fs::exists(s.at(0).note)) << c.what;
    for (const auto& d : {s.tmp, s.base, s.apps, std::string("/tmp")})
      EXPECT_FALSE(fs::exists(d + "/KACAK")) << c.what << " " << d;
    EXPECT_EQ(App::versionFrom(App::readFile(s.app + "/Info.json")), "1.0.0") << c.what;
    EXPECT_FALSE(fs::exists(s.app + ".eski")) << c.what;
    EXPECT_FALSE(fs::exists(s.app + ".yeni")) << c.what;
    // The installed program writes the mark when it starts, so a missing mark shows that no script
    // got as far as a restart.
    EXPECT_FALSE(fs::exists(s.mark)) << c.what;
  }
}

TEST(UpdaterInstall, applicationFolderNotWritable) {
  if (runningAsRoot()) GTEST_SKIP() << "root may write anywhere";
  Scene s;
  std::string pkg = packageOf("BorvekRare.app", "1.0.1", s.mark);
  // The bundle itself stays writable; it is the folder around it that refuses the new entries a
  // placement has to create beside the bundle.
  fs::permissions(s.apps, fs::perms(0555));
  auto installed = installAt(s.at(endedPid()), pkg, false, "1.0.1");
  fs::permissions(s.apps, fs::perms(0755));
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.failure().message,
            "Uygulama klasörüne yazma izni yok (" + s.app + "); yönetici hesabıyla güncelleyin.");
  EXPECT_TRUE(s.updateDirs().empty());
}

TEST(UpdaterInstall, oneUpdateFolderOfOurOwn) {
  Scene s;
  // what earlier runs left goes; a name taken by something that is not our folder is not used
  for (long long t : {1500000000LL, 1500000001LL}) writeAll(Updater::updateDir(s.tmp, t) + "/paket.zip", "eski");
  fs::create_directories(s.base + "/baskasi");
  std::vector<std::string> links;
  // The folder's name comes from the time in seconds, so the names from one second ago to five
  // seconds ahead are taken. Starting at second 100, that is 99 to 105, which leaves room for the
  // call below to happen a little later.
  for (long long t = std::time(nullptr) - 1; t <= std::time(nullptr) + 5; ++t) {
    links.push_back(Updater::updateDir(s.tmp, t));
    fs::create_directory_symlink(s.base + "/baskasi", links.back());
  }
  auto refused = Updater::makeUpdateDir(s.tmp);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.failure().message.starts_with("güncelleme klasörü başkasının erişimine açık: "))
      << refused.failure().message;
  // Nothing may be written through the link into the folder it points to.
  EXPECT_TRUE(fs::is_empty(s.base + "/baskasi"));
  // What remains is exactly the links: the two old folders were cleared although the call failed,
  // and the links were left as they were.
  EXPECT_EQ(s.updateDirs(), links);
  // remove deletes the link itself and not the folder behind it, which frees the names for the
  // next call.
  for (const auto& l : links) fs::remove(l);

  std::string dir = Updater::makeUpdateDir(s.tmp).value();
  EXPECT_EQ(s.updateDirs(), std::vector<std::string>{dir});
  // The second call clears the folder made by the first, so a single one is left whatever name it
  // gets.
  std::string again = Updater::makeUpdateDir(s.tmp).value();
  EXPECT_EQ(s.updateDirs(), std::vector<std::string>{again});
}
