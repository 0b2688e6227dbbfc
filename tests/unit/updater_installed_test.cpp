// A till of the package manager: which installed version it restarts on, the wait for an open sale,
// the notice, the real restart script, and the web process extension it keeps for itself.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "AppProc.hpp"
#include "UpdaterInternal.hpp"
#include "support.hpp"

namespace fs = std::filesystem;
using testsupport::spinUntil;
using testsupport::tempDir;
using testsupport::writeFile;

namespace {

// A version comes back only when the note and the information file name the same one and it is
// newer than the running "1.0.0". Agreement matters because the two are separate files: a note of
// 1.0.1 beside a bundle saying 1.0.2 means the files on disk are between two states, and the
// answer is none.
TEST(UpdaterInstalled, versionToRestartOn) {
  const auto info = [](const std::string& v) { return std::optional<std::string>(R"({"version":")" + v + R"("})"); };
  const std::optional<std::string> none;
  // An empty optional as input stands for a file that could not be read; as the wanted result it
  // means no restart.
  struct Case {
    const char* what;
    std::optional<std::string> note, infoJson;
    std::optional<std::string> want;
  } cases[] = {
      {"installed and configured", "1.0.1\n", info("1.0.1"), "1.0.1"},
      {"numeric, not textual", "1.10", info("1.10"), "1.10"},
      {"no note: never configured", none, info("1.0.1"), none},
      {"no information file", "1.0.1", none, none},
      {"note of an earlier installation, next one being unpacked", "1.0.1", info("1.0.2"), none},
      {"note written, bundle on disk older", "1.0.1", info("1.0.0"), none},
      {"the running version", "1.0.0", info("1.0.0"), none},
      {"an older version installed", "0.9.9", info("0.9.9"), none},
      {"empty note", "\n", info("0.0.0"), none},
      {"not a version", "1.1-beta", info("1.1-beta"), none},
  };
  for (const auto& c : cases) EXPECT_EQ(Updater::installedNewer(c.note, c.infoJson, "1.0.0"), c.want) << c.what;
}

TEST(UpdaterInstalled, noticeAndScript) {
  auto n = Updater::installedNotice("1.0.1");
  EXPECT_EQ(n.message, "Borvek Rare güncellendi");
  EXPECT_EQ(n.info,
            "Yeni sürüm 1.0.1 kuruldu.\n\nKasa şimdi kapanıp yeni sürümle kendiliğinden yeniden açılacak. Verileriniz "
            "ve ayarlarınız korunur.");
  EXPECT_EQ(n.button, "Yeniden başlat");
  // kill -0 sends no signal and only asks whether the process exists, so the loop ends once the
  // old till is gone. exec then turns the shell itself into the new program. The path holds a
  // space and would split into two words without its quotes.
  EXPECT_EQ(Updater::restartScript(42, "/opt/B R.app/bin/borvek-rare", true),
            "while kill -0 42 2>/dev/null; do sleep 0.5; done\nexec '/opt/B R.app/bin/borvek-rare' --arkaplan");
  // Nothing can be escaped inside single quotes, so the quote in "it's" closes the string, adds an
  // escaped quote and opens the string again. With false the hidden-start argument is left out.
  EXPECT_EQ(Updater::restartScript(7, "/x/it's/borvek-rare", false),
            "while kill -0 7 2>/dev/null; do sleep 0.5; done\nexec '/x/it'\\''s/borvek-rare'");
}

// A bundle "on disk" whose program notes how it was started, a running process the restart waits
// for, and the window system's part recorded.
class UpdaterRestart : public ::testing::Test {
 protected:
  std::string root = tempDir("kurulu");
  std::string app = root + "/BorvekRare.app", mark = root + "/basladi";
  App::ProcPtr old;  // stands for the running till: the restart waits until it has ended
  Updater::Watch at;
  bool hiddenTill = false;
  std::vector<bool> cartAnswers;  // one per question, then closed
  size_t questions = 0;
  std::vector<Updater::Notice> shown;
  // The value of questions when the latest notice came up; a later notice overwrites it.
  size_t cartAtNotice = 0;
  int quits = 0;
  // Declared last, so it is destroyed first: its callbacks hold this and write to the members
  // above.
  std::unique_ptr<Updater::Checker> checker;

  void SetUp() override {
    // its arguments, each followed by "|", noted in one step
    writeFile(app + "/bin/borvek-rare", "#!/bin/sh\nprintf '%s|' \"$@\" > " + Updater::shellQuote(mark + ".yeni") +
                                            " && mv " + Updater::shellQuote(mark + ".yeni") + " " +
                                            Updater::shellQuote(mark) + "\n");
    // The restart script hands this path to exec, which needs the execute bit.
    fs::permissions(app + "/bin/borvek-rare", fs::perms(0755));
    install("1.0.1", "1.0.1");
    old = App::spawn("/bin/sleep", {"60"}, "eski-kasa").value();
    // The old process must be spawned before this line, since its pid is what the restart script
    // waits on.
    at = {root + "/kurulan-surum", app, "1.0.0", old->pid(), 0.05, "", ""};
    checker = std::make_unique<Updater::Checker>(Updater::Ui{
        .isHidden = [this] { return hiddenTill; },
        .show =
            [this](const Updater::Notice& n) {
              shown.push_back(n);
              cartAtNotice = questions;
            },
        .cartOpen =
            [this](std::function<void(std::optional<bool>)> done) {
              size_t i = questions++;
              // The bounds test comes first, so a question past the end of the list is answered
              // "closed" without reading outside it.
              done(i < cartAnswers.size() && cartAnswers[i]);
            },
        .quitNow = [this] { ++quits; },
    });
  }
  void TearDown() override {
    if (old) old->terminate();
  }

  // Takes the two versions apart so that a test can make them disagree, as they do while a package
  // is being unpacked.
  void install(const std::string& noted, const std::string& onDisk) {
    writeFile(app + "/Info.json", R"({"version":")" + onDisk + R"("})");
    writeFile(root + "/kurulan-surum", noted + "\n");
  }

  // One look, on a worker, with the main context turning.
  bool look() {
    // The async policy forces a real thread. A deferred task would never report ready to the
    // zero-second wait below, and the spin would run out.
    auto done = std::async(std::launch::async, [&] { return checker->restartIfInstalled(at); });
    EXPECT_TRUE(spinUntil([&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 30));
    spinUntil([] { return false; }, 0.2);  // the posted quit runs now
    return done.get();
  }

  // Take from as the line count before the action, so that lines logged earlier stay out of the
  // comparison.
  std::vector<std::string> logSince(size_t from) {
    auto lines = testsupport::logLines();
    std::vector<std::string> out;
    for (size_t i = from; i < lines.size(); ++i) out.push_back(testsupport::message(lines[i]));
    return out;
  }

  // The new program starts only once the old process has ended; answers its arguments.
  std::string startedAfterOldEnds() {
    // The script polls every 0.5 s, so 1.2 s covers at least two polls; a script that did not wait
    // would have left its mark by now.
    spinUntil([] { return false; }, 1.2);
    EXPECT_FALSE(fs::exists(mark)) << "yeni sürüm eski kasa bitmeden başladı";
    old->terminate();
    // An ended child that has not been reaped still answers kill -0, so the wait also lets the
    // script's loop finish.
    EXPECT_TRUE(old->wait(10).has_value());
    EXPECT_TRUE(spinUntil([&] { return fs::exists(mark); }, 10)) << "yeni sürüm başlamadı";
    // The mark arrives by a rename, so once it exists it holds the full argument list.
    return App::readFile(mark).value_or("?");
  }
};

TEST_F(UpdaterRestart, visibleTillWaitsForTheSaleThenTellsAndRestartsShown) {
  size_t from = testsupport::logLines().size();
  cartAnswers = {true, true, true, false};
  ASSERT_TRUE(look());
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].message, "Borvek Rare güncellendi");
  // Three questions find the sale open and the fourth finds it closed, so the notice must not come
  // before four have been asked.
  EXPECT_EQ(cartAtNotice, 4u) << "bildirim satış kapanmadan gösterildi";
  EXPECT_EQ(quits, 1);
  // The whole list is compared: the open sale is logged once, although three questions in a row
  // met it.
  EXPECT_EQ(logSince(from), (std::vector<std::string>{
                                "Paket yöneticisi 1.0.1 sürümünü kurdu (çalışan 1.0.0); kasa yeni sürümle yeniden "
                                "başlatılacak",
                                "Açık satış var: kasa satış kapanınca yeniden başlatılacak",
                                "Kasa yeni sürüm 1.0.1 ile yeniden başlatılıyor",
                            }));
  // Without arguments printf still runs its format once, with an empty string, so a lone "|" means
  // the program started with none.
  EXPECT_EQ(startedAfterOldEnds(), "|") << "görünür kasa arka planda başlatıldı";
}

TEST_F(UpdaterRestart, hiddenTillRestartsQuietlyInTheBackground) {
  size_t from = testsupport::logLines().size();
  hiddenTill = true;
  ASSERT_TRUE(look());
  EXPECT_TRUE(shown.empty());
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(logSince(from).back(), "Kasa yeni sürüm 1.0.1 ile yeniden başlatılıyor (gizli)");
  EXPECT_EQ(startedAfterOldEnds(), "--arkaplan|");
}

TEST_F(UpdaterRestart, saleOpenedWhileTheNoticeWasUpHoldsTheRestart) {
  // closed, notice, then open once more (a hidden till shown meanwhile), then closed
  cartAnswers = {false, true, true, false};
  ASSERT_TRUE(look());
  // The first "closed" brings up a notice, the two "open" answers after it hold the quit, and the
  // next "closed" has the cashier told again before the till goes.
  EXPECT_EQ(shown.size(), 2u);
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(startedAfterOldEnds(), "|");
}

TEST_F(UpdaterRestart, nothingToRestartOnLeavesTheTillAlone) {
  struct Case {
    const char* what;
    std::string noted, onDisk;
  } cases[] = {
      {"being unpacked", "1.0.0", "1.0.1"},
      {"same version", "1.0.0", "1.0.0"},
  };
  for (const auto& c : cases) {
    // Overwrites the 1.0.1 pair from SetUp. In the first case note and bundle disagree; in the
    // second they agree, but on the version already running.
    install(c.noted, c.onDisk);
    EXPECT_FALSE(look()) << c.what;
  }
  fs::remove(root + "/kurulan-surum");
  EXPECT_FALSE(look()) << "not yok";
  // The version is settled before the sale is asked about, so a till with nothing to restart on
  // never puts the question.
  EXPECT_EQ(questions, 0u);
  EXPECT_TRUE(shown.empty());
  EXPECT_EQ(quits, 0);
  EXPECT_FALSE(spinUntil([&] { return fs::exists(mark); }, 1));
}

TEST(UpdaterInstalled, extensionCopyOutlivesThePackage) {
  std::string root = tempDir("eklenti");
  std::string bundled = root + "/paket/lib/webext", folder = root + "/veri/eklenti";
  writeFile(bundled + "/librare-webext.so", "eski kitaplik");
  writeFile(folder + "/0.9.0/librare-webext.so", "daha eski");
  // The copy goes into a subfolder named after the version, and copies of other versions beside it
  // are removed in the same call.
  auto kept = Updater::keepExtensions(bundled, folder, "1.0.0");
  ASSERT_TRUE(kept) << kept.failure().logged();
  EXPECT_EQ(kept.value(), folder + "/1.0.0");
  EXPECT_FALSE(fs::exists(folder + "/0.9.0")) << "eski sürümün kopyası kaldı";
  // the package manager replaces the bundle's library: the running program's copy is its own
  writeFile(bundled + "/librare-webext.so", "yeni kitaplik");
  // A symbolic link to the bundle would read the new text here; only a separate copy still holds
  // the old one.
  EXPECT_EQ(App::readFile(kept.value() + "/librare-webext.so"), "eski kitaplik");
  // the next version's start makes its own copy and drops this one
  auto next = Updater::keepExtensions(bundled, folder, "1.0.1");
  ASSERT_TRUE(next);
  EXPECT_EQ(App::readFile(next.value() + "/librare-webext.so"), "yeni kitaplik");
  EXPECT_FALSE(fs::exists(folder + "/1.0.0"));

  // A missing source folder is reported as a failure and not passed off as an empty copy.
  EXPECT_FALSE(Updater::keepExtensions(root + "/yok", folder, "1.0.2")) << "paketin eklenti klasörü yokken";
}

}  // namespace
