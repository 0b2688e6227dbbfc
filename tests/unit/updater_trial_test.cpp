// A new version on trial: what a start makes of the trial files, the rollback, and the watcher
// that starts the new version and puts the previous one back when it does not prove itself.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "UpdaterInternal.hpp"
#include "support.hpp"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

void writeText(const std::string& path, const std::string& text, fs::perms perms = fs::perms(0644)) {
  writeFile(path, text);
  fs::permissions(path, perms);
}

std::string lastLines(size_t from) {
  auto lines = logLines();
  std::string out;
  for (size_t i = from; i < lines.size(); ++i) out += message(lines[i]) + "\n";
  return out;
}

// An application folder with the previous version beside the one on trial. Each bundle's program
// notes its version and arguments into `mark`, then does what `behaviour` says.
struct OnTrial : ::testing::Test {
  std::string base = tempDir("deneme");
  std::string app = base + "/Uygulamalar/BorvekRare.app";
  std::string mark = base + "/basladi";
  Updater::Trial t;

  void SetUp() override {
    t = Updater::trialHere();
    t.app = app;
    std::error_code ec;
    for (const auto& f : {t.file, t.note, t.failed, t.asked}) fs::remove(f, ec);
  }
  void TearDown() override {
    std::error_code ec;
    for (const auto& f : {t.file, t.note, t.failed, t.asked}) fs::remove(f, ec);
    unsetenv("RARE_UPDATE_PROOF");
  }
  void bundle(const std::string& where, const std::string& version, const std::string& behaviour) {
    fs::create_directories(where + "/bin");
    writeText(where + "/Info.json", R"({"version":")" + version + R"("})");
    writeText(where + "/bin/borvek-rare",
              "#!/bin/sh\necho " + version + " \"$@\" >> '" + mark + "'\n" + behaviour + "\n", fs::perms(0755));
  }
  std::string marks() {
    std::ifstream in(mark);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string version(const std::string& where) {
    auto v = App::versionFrom(App::readFile(where + "/Info.json"));
    return v ? v.value() : "(sürüm yok)";
  }
  int watch(bool hidden) {
    std::string flag = Updater::trialFlag, a = app, v = "1.0.1", bg = "--arkaplan";
    char self[] = "borvek-rare";
    char* argv[] = {self, flag.data(), a.data(), v.data(), hidden ? bg.data() : nullptr, nullptr};
    return Updater::trialMain(hidden ? 5 : 4, argv);
  }
};

}  // namespace

TEST(TrialRules, whatAStartFinds) {
  using Updater::AtStart;
  struct Case {
    std::optional<std::string> trial;
    bool previous, watched;
    AtStart want;
  } cases[] = {
      {std::nullopt, false, false, AtStart::nothing},
      {std::nullopt, true, false, AtStart::leftover},  // proved or put back, the old bundle not yet gone
      {"1.0.1", true, false, AtStart::stale},          // 1.0.0 runs: the swap never came, or it is back
      {"1.0.2", false, true, AtStart::stale},
      {"1.0.0", true, true, AtStart::watched},       // its watcher started it
      {"1.0.0", true, false, AtStart::interrupted},  // a power cut ended the trial
  };
  for (const auto& c : cases)
    EXPECT_EQ(Updater::atStart(c.trial, "1.0.0", c.previous, c.watched), c.want)
        << c.trial.value_or("-") << c.previous << c.watched;
}

TEST(TrialRules, proofTime) {
  EXPECT_EQ(Updater::proofSeconds(nullptr), 180);
  EXPECT_EQ(Updater::proofSeconds("30"), 30);
  for (const char* bad : {"", "2", "abc", "30s", "1e9", "-40"}) EXPECT_EQ(Updater::proofSeconds(bad), 180) << bad;
}

TEST_F(OnTrial, rollBackPutsThePreviousBundleBackAndNotesTheFailure) {
  bundle(app, "1.0.1", "exit 3");
  bundle(app + ".onceki", "1.0.0", "exit 0");
  ASSERT_TRUE(Updater::beginTrial(t, "1.0.1"));
  size_t from = logLines().size();
  ASSERT_TRUE(Updater::rollBack(t, "1.0.1", "program çıkış kodu 3 ile bitti", Updater::Verdict::failed));
  EXPECT_EQ(version(app), "1.0.0");
  EXPECT_FALSE(fs::exists(app + ".onceki"));
  EXPECT_FALSE(Updater::onTrial(t));
  EXPECT_EQ(App::readFile(t.note), std::optional<std::string>("1.0.1"));  // not offered again
  EXPECT_EQ(Updater::takeNote(t.note, "1.0.0"), "1.0.1");
  EXPECT_EQ(App::readFile(t.failed), std::optional<std::string>("1.0.1"));  // nor in later runs
  EXPECT_EQ(lastLines(from),
            "Güncelleme 1.0.1 kendini kanıtlayamadı: program çıkış kodu 3 ile bitti\n"
            "Güncelleme 1.0.1 geri alındı; kasa 1.0.0 sürümüyle açılıyor\n");
}

TEST_F(OnTrial, noCompletePreviousBundleLeavesTheNewOneInPlace) {
  bundle(app, "1.0.1", "exit 0");
  fs::create_directories(app + ".onceki/bin");  // half removed: no program, no information file
  ASSERT_TRUE(Updater::beginTrial(t, "1.0.1"));
  auto back = Updater::rollBack(t, "1.0.1", "deneme", Updater::Verdict::failed);
  ASSERT_FALSE(back);
  EXPECT_NE(back.failure().logged().find("eksik"), std::string::npos) << back.failure().logged();
  EXPECT_EQ(version(app), "1.0.1");
  EXPECT_TRUE(fs::exists(app + ".onceki/bin"));
}

// The new version ends at once, or never shows its sales page: the watcher puts 1.0.0 back and
// starts it, the way the new one was started.
TEST_F(OnTrial, watcherPutsThePreviousVersionBack) {
  struct Case {
    const char* what;
    const char* behaviour;
    const char* why;
    bool hidden;
  } cases[] = {
      {"ends at once", "exit 3", "program çıkış kodu 3 ile bitti", true},
      {"killed", "kill -9 $$", "program 9 sinyaliyle bitti", false},
      {"never proves itself", "exec sleep 60", "satış ekranı ve veritabanı 5 sn içinde hazır olmadı", false},
  };
  setenv("RARE_UPDATE_PROOF", "5", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(base + "/Uygulamalar");
    fs::remove(mark);
    bundle(app, "1.0.1", c.behaviour);
    bundle(app + ".onceki", "1.0.0", "exit 0");
    size_t from = logLines().size();
    EXPECT_EQ(watch(c.hidden), 0);
    EXPECT_EQ(version(app), "1.0.0");
    EXPECT_FALSE(fs::exists(app + ".onceki"));
    EXPECT_FALSE(Updater::onTrial(t));
    EXPECT_EQ(Updater::takeNote(t.note, "1.0.0"), "1.0.1");
    std::string log = lastLines(from);
    EXPECT_NE(log.find("Güncelleme 1.0.1 kendini kanıtlayamadı: " + std::string(c.why) + "\n"), std::string::npos)
        << log;
    std::string flag = c.hidden ? " --arkaplan" : "";
    ASSERT_TRUE(spinUntil([&] { return marks().find("1.0.0") != std::string::npos; }, 10)) << marks();
    EXPECT_EQ(marks(), "1.0.1" + flag + "\n1.0.0" + flag + "\n");
  }
}

// The watcher puts the new version on trial; it removes the note once its sales page has loaded,
// and the watcher leaves.
TEST_F(OnTrial, aVersionThatProvesItselfStays) {
  bundle(app, "1.0.1", "test -f '" + t.file + "' && rm -f '" + t.file + "'\nexec sleep 3");
  bundle(app + ".onceki", "1.0.0", "exit 0");
  setenv("RARE_UPDATE_PROOF", "30", 1);
  EXPECT_EQ(watch(false), 0);
  EXPECT_EQ(version(app), "1.0.1");
  EXPECT_EQ(marks(), "1.0.1\n");
  EXPECT_FALSE(App::readFile(t.note));
}

// The proof comes while the watcher stops the new version at its time limit (the new version removes
// the note and the previous bundle as it proves itself): the new version stays and starts again,
// the till is not left down.
TEST_F(OnTrial, aProofDuringTheStopAtTheLimitStartsTheNewVersionAgain) {
  bundle(app, "1.0.1",
         "[ \"$(wc -l < '" + mark + "')\" -gt 1 ] && exit 0\nsleep 60 & p=$!\ntrap \"rm -f '" + t.file + "'; rm -rf '" +
             app + ".onceki'; kill \\$p; exit 0\" TERM\nwait");
  bundle(app + ".onceki", "1.0.0", "exit 0");
  setenv("RARE_UPDATE_PROOF", "5", 1);
  size_t from = logLines().size();
  EXPECT_EQ(watch(true), 0);
  EXPECT_EQ(version(app), "1.0.1");
  EXPECT_FALSE(Updater::onTrial(t));
  ASSERT_TRUE(spinUntil([&] { return marks() == "1.0.1 --arkaplan\n1.0.1 --arkaplan\n"; }, 10)) << marks();
  std::string log = lastLines(from);
  EXPECT_NE(log.find("Güncelleme 1.0.1 süre dolarken kendini kanıtladı; yeniden başlatılıyor\n"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("geri alındı"), std::string::npos) << log;
}

// Nothing to watch: the swap did not happen, or there is no previous bundle to go back to. The
// watcher starts what is in place and puts nothing on trial.
TEST_F(OnTrial, nothingToWatchStartsTheBundleInPlace) {
  struct Case {
    const char* what;
    const char* inPlace;
    bool previous;
  } cases[] = {{"not swapped", "1.0.0", true}, {"no previous bundle", "1.0.1", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(base + "/Uygulamalar");
    fs::remove(mark);
    bundle(app, c.inPlace, "exit 0");
    if (c.previous) bundle(app + ".onceki", "0.9.0", "exit 0");
    EXPECT_EQ(watch(true), 0);
    ASSERT_TRUE(spinUntil([&] { return !marks().empty(); }, 10));
    EXPECT_EQ(marks(), std::string(c.inPlace) + " --arkaplan\n");
    EXPECT_EQ(version(app), c.inPlace);
    EXPECT_FALSE(Updater::onTrial(t));
  }
}

// A trial a power cut ended goes back for the next run only: the version is offered again later.
TEST_F(OnTrial, aCutTrialIsNotAFailureForGood) {
  bundle(app, "1.0.1", "exit 0");
  bundle(app + ".onceki", "1.0.0", "exit 0");
  ASSERT_TRUE(Updater::beginTrial(t, "1.0.1"));
  ASSERT_TRUE(Updater::rollBack(t, "1.0.1", "deneme yarıda kaldı", Updater::Verdict::skipNext));
  EXPECT_EQ(version(app), "1.0.0");
  EXPECT_EQ(App::readFile(t.note), std::optional<std::string>("1.0.1"));
  EXPECT_FALSE(App::readFile(t.failed));
}

// The new version ends before its proof. Asked to (its own note: the cashier, a log-out, a
// power-off), it goes back without counting as failed and nothing is started; its note of another
// version, or its answer to the watcher's own stop at the time limit, is no such quit.
TEST_F(OnTrial, aQuitBeforeTheProofIsNoFailure) {
  struct Case {
    const char* what;
    std::string behaviour;
    bool asked;
    const char* why;
  } cases[] = {
      {"asked to end", "printf 1.0.1 > '" + t.asked + "'\nexit 0", true, "program çıkış kodu 0 ile bitti"},
      {"a log-out before it listens for one", "kill -TERM $$", true, "program 15 sinyaliyle bitti"},
      {"a note of another version", "printf 1.0.0 > '" + t.asked + "'\nexit 0", false,
       "program çıkış kodu 0 ile bitti"},
      {"the watcher's own stop",
       "sleep 60 & p=$!\ntrap \"printf 1.0.1 > '" + t.asked + "'; kill \\$p; exit 0\" TERM\nwait", false,
       "satış ekranı ve veritabanı 5 sn içinde hazır olmadı"},
  };
  setenv("RARE_UPDATE_PROOF", "5", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(base + "/Uygulamalar");
    fs::remove(mark);
    bundle(app, "1.0.1", c.behaviour);
    bundle(app + ".onceki", "1.0.0", "exit 0");
    writeText(t.note, "1.0.1");  // the installation's note, which the new version had no time to use up
    size_t from = logLines().size();
    EXPECT_EQ(watch(true), 0);
    EXPECT_EQ(version(app), "1.0.0");
    EXPECT_FALSE(fs::exists(app + ".onceki"));
    EXPECT_FALSE(Updater::onTrial(t));
    EXPECT_FALSE(fs::exists(t.asked));
    std::string log = lastLines(from);
    if (c.asked) {
      EXPECT_FALSE(App::readFile(t.note));  // offered again at the next start
      EXPECT_FALSE(App::readFile(t.failed));
      EXPECT_NE(log.find("Güncelleme 1.0.1 kanıtlanmadan kapatıldı: " + std::string(c.why) + "\n"), std::string::npos)
          << log;
      EXPECT_NE(log.find("Güncelleme 1.0.1 geri alındı; önceki sürüm 1.0.0 yerinde, güncelleme sonraki açılışta "
                         "yeniden denenecek\n"),
                std::string::npos)
          << log;
      EXPECT_EQ(marks(), "1.0.1 --arkaplan\n");  // the till stays ended
    } else {
      EXPECT_EQ(Updater::takeNote(t.note, "1.0.0"), "1.0.1");
      EXPECT_EQ(App::readFile(t.failed), std::optional<std::string>("1.0.1"));
      EXPECT_NE(log.find("Güncelleme 1.0.1 kendini kanıtlayamadı: " + std::string(c.why) + "\n"), std::string::npos)
          << log;
      ASSERT_TRUE(spinUntil([&] { return marks().find("1.0.0") != std::string::npos; }, 10)) << marks();
      EXPECT_EQ(marks(), "1.0.1 --arkaplan\n1.0.0 --arkaplan\n");
    }
  }
}

// Only the version on trial leaves the note for its watcher.
TEST_F(OnTrial, onlyTheVersionOnTrialNotesItWasAskedToEnd) {
  EXPECT_FALSE(Updater::askedToEnd(t, "1.0.1"));  // nothing on trial
  ASSERT_TRUE(Updater::beginTrial(t, "1.0.1"));
  EXPECT_FALSE(Updater::askedToEnd(t, "1.0.0"));  // the previous version, started by hand
  EXPECT_FALSE(fs::exists(t.asked));
  EXPECT_TRUE(Updater::askedToEnd(t, "1.0.1"));
  EXPECT_EQ(App::readFile(t.asked), std::optional<std::string>("1.0.1"));
}

// A loaded sales page is not enough: the version proves itself only once its database answers,
// asked again while the trial lasts; put back or asked to end meanwhile, it proves nothing.
TEST_F(OnTrial, theProofWaitsForTheDatabase) {
  struct Case {
    const char* what;
    int refusals;      // the database refuses this many times, then answers
    int putBackAfter;  // the watcher puts the previous version back after this many refusals (-1: never)
    bool askedBefore;  // the till was asked to end before the proof began
    bool proved;
    int asked;  // how often the database was asked
  } cases[] = {
      {"answers at once", 0, -1, false, true, 1},
      {"answers on the third try", 2, -1, false, true, 3},
      {"never answers: the watcher puts it back", 100, 4, false, false, 4},
      {"asked to end first", 0, -1, true, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(base + "/Uygulamalar");
    std::error_code ec;
    fs::remove(t.asked, ec);
    bundle(app, "1.0.1", "exit 0");
    bundle(app + ".onceki", "1.0.0", "exit 0");
    ASSERT_TRUE(Updater::beginTrial(t, "1.0.1"));
    if (c.askedBefore) {
      ASSERT_TRUE(Updater::askedToEnd(t, "1.0.1"));
    }
    int calls = 0;
    auto ready = [&]() -> App::Result<void> {
      ++calls;
      if (calls == c.putBackAfter) fs::remove(t.file);
      if (calls <= c.refusals) return App::fail("", "veritabanına bağlanılamadı: bağlantı reddedildi");
      return {};
    };
    size_t from = logLines().size();
    EXPECT_EQ(Updater::prove(t, "1.0.1", ready, 0.01), c.proved);
    EXPECT_EQ(calls, c.asked);
    EXPECT_EQ(fs::exists(app + ".onceki"), !c.proved);
    if (c.proved) {
      EXPECT_FALSE(Updater::onTrial(t));
    }
    std::string log = lastLines(from);
    const std::string waiting =
        "Güncelleme 1.0.1 henüz kanıtlanmadı: satış ekranı açıldı, satış uygulaması veritabanıyla çalışmıyor "
        "(veritabanına bağlanılamadı: bağlantı reddedildi); yeniden denenecek\n";
    const size_t at = log.find(waiting);
    EXPECT_EQ(at != std::string::npos, c.refusals > 0 && !c.askedBefore) << log;
    if (at != std::string::npos) {
      EXPECT_EQ(log.find(waiting, at + 1), std::string::npos) << "logged once: " << log;
    }
    EXPECT_EQ(log.find("Güncelleme 1.0.1 kendini kanıtladı (satış ekranı açıldı, satış uygulaması veritabanıyla "
                       "çalışıyor); önceki sürüm siliniyor\n") != std::string::npos,
              c.proved)
        << log;
    fs::remove(t.file, ec);
  }
}
