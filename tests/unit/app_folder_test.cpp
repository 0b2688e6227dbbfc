// Replacing a folder in one step: at every step that fails or where the process dies the target is
// the old folder, untouched, before the exchange and the complete new one after it; the manifest
// in the mark catches a copy that lost or cut short a file.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "App.hpp"
#include "AppFolder.hpp"
#include "AppInternal.hpp"
#include "support.hpp"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

struct Killed {};

struct AppFolder : ::testing::Test {
  std::string base = tempDir("klasor");
  std::string target = base + "/Hedef";
  std::vector<std::string> locked;  // folders made read-only, opened again in TearDown
  void SetUp() override { App::resetForTest(); }
  void TearDown() override {
    App::resetForTest();
    std::error_code ec;
    for (const auto& l : locked) fs::permissions(l, fs::perms(0755), ec);
  }
  void makeOld() {
    writeFile(target + "/surum.txt", "eski");
    writeFile(target + "/yalniz-eskide.txt", "x");
  }
  // the new content: files in sub-folders, an empty file and a link
  App::FolderReplace how(bool keepOld = false) {
    return {.target = target,
            .version = "2.0.0",
            .fill = [](const std::string& to) -> App::Result<void> {
              writeFile(to + "/surum.txt", "yeni");
              writeFile(to + "/alt/klasor/veri.bin", std::string(5000, 'v'));
              writeFile(to + "/bos", "");
              fs::create_symlink("surum.txt", to + "/bag");
              return {};
            },
            .keepOld = keepOld};
  }
  std::optional<std::string> at(const std::string& rel) { return App::readFile(target + "/" + rel); }
  void lock(const std::string& folder) {
    fs::permissions(folder, fs::perms(0555));
    locked.push_back(folder);
  }
};

}  // namespace

// Steps 1-6 come before the folders trade places, 7 and 8 after; a step fails (the hook says so)
// or the process dies right before it (the hook throws and nothing after it runs).
TEST_F(AppFolder, eachStepFailedOrKilledLeavesTheOldOrTheCompleteNew) {
  for (bool keepOld : {false, true})
    for (bool killed : {false, true})
      for (int step = 1; step <= 8; ++step) {
        SCOPED_TRACE("adım " + std::to_string(step) + (killed ? " öldürüldü" : " başarısız") +
                     (keepOld ? ", eski saklanır" : ""));
        fs::remove_all(base);
        makeOld();
        App::state().replaceFault = [&](int n) {
          if (n != step) return false;
          if (killed) throw Killed{};
          return true;
        };
        std::optional<App::Result<void>> result;
        if (killed)
          EXPECT_THROW((void)App::replaceFolder(how(keepOld)), Killed);
        else
          result = App::replaceFolder(how(keepOld));
        App::state().replaceFault = nullptr;
        const bool after = step >= 7;
        if (result) {
          ASSERT_FALSE(*result);
          EXPECT_EQ(result->failure().detail, "adım " + std::to_string(step) + " yapılamadı");
          EXPECT_EQ(result->failure().kind == App::Kind::notPlaced, !after);
        }
        if (!after) {
          EXPECT_EQ(at("surum.txt"), std::optional<std::string>("eski"));
          EXPECT_TRUE(fs::exists(target + "/yalniz-eskide.txt"));
          EXPECT_FALSE(fs::exists(target + "/" + App::folderMark));
        } else {
          EXPECT_TRUE(App::folderComplete(target, "2.0.0"));
          EXPECT_EQ(at("surum.txt"), std::optional<std::string>("yeni"));
          EXPECT_FALSE(fs::exists(target + "/yalniz-eskide.txt"));
          // the old folder waits beside it, whole, for the next attempt to clear
          EXPECT_EQ(App::readFile(target + ".yeni/surum.txt"), std::optional<std::string>("eski"));
        }
        // the next attempt clears what this one left and goes through
        ASSERT_TRUE(App::replaceFolder(how(keepOld)));
        EXPECT_TRUE(App::folderComplete(target, "2.0.0"));
        EXPECT_FALSE(fs::exists(target + ".yeni"));
      }
}

TEST_F(AppFolder, replacedFolderRemovedOrKeptBeside) {
  for (bool keepOld : {false, true}) {
    SCOPED_TRACE(keepOld ? "saklanır" : "silinir");
    fs::remove_all(base);
    makeOld();
    writeFile(target + ".onceki/daha-eski.txt", "x");  // from the placement before
    ASSERT_TRUE(App::replaceFolder(how(keepOld)));
    EXPECT_TRUE(App::folderComplete(target, "2.0.0"));
    EXPECT_TRUE(fs::is_symlink(target + "/bag"));
    EXPECT_FALSE(fs::exists(target + ".yeni"));
    if (keepOld) {
      EXPECT_EQ(App::readFile(target + ".onceki/surum.txt"), std::optional<std::string>("eski"));
      EXPECT_FALSE(fs::exists(target + ".onceki/daha-eski.txt"));
    } else {
      EXPECT_TRUE(fs::exists(target + ".onceki/daha-eski.txt"));  // not this call's to touch
    }
  }
}

TEST_F(AppFolder, noTargetYetIsARename) {
  ASSERT_TRUE(App::replaceFolder(how(true)));
  EXPECT_TRUE(App::folderComplete(target, "2.0.0"));
  EXPECT_FALSE(fs::exists(target + ".yeni"));
  EXPECT_FALSE(fs::exists(target + ".onceki"));
}

TEST_F(AppFolder, aFillThatFailsLeavesTheTargetWithItsReason) {
  makeOld();
  auto h = how();
  h.fill = [](const std::string& to) -> App::Result<void> {
    writeFile(to + "/yarim", "x");
    return App::fail("disk dolu");
  };
  auto r = App::replaceFolder(h);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.failure().message, "disk dolu");
  EXPECT_EQ(r.failure().kind, App::Kind::notPlaced);
  EXPECT_EQ(at("surum.txt"), std::optional<std::string>("eski"));
}

// The manifest against copies that lost something after it was written.
TEST_F(AppFolder, manifestCatchesWhatIsMissing) {
  struct Case {
    std::string what;
    std::function<void(const std::string&)> change;
    bool complete;
  } cases[] = {
      {"as written", [](const std::string&) {}, true},
      {"a file more", [](const std::string& f) { writeFile(f + "/sonradan", "x"); }, true},
      {"a file missing", [](const std::string& f) { fs::remove(f + "/alt/klasor/veri.bin"); }, false},
      {"a file cut short", [](const std::string& f) { fs::resize_file(f + "/alt/klasor/veri.bin", 4096); }, false},
      {"an empty file gone", [](const std::string& f) { fs::remove(f + "/bos"); }, false},
      {"a link made a file",
       [](const std::string& f) {
         fs::remove(f + "/bag");
         writeFile(f + "/bag", "yeni");
       },
       false},
      {"a sub-folder gone", [](const std::string& f) { fs::remove_all(f + "/alt"); }, false},
      {"the mark cut short",
       [](const std::string& f) {
         auto text = App::readFile(f + "/" + App::folderMark).value();
         writeFile(f + "/" + App::folderMark, text.substr(0, text.size() - 3));
       },
       false},
      {"the mark holds the version alone", [](const std::string& f) { writeFile(f + "/" + App::folderMark, "2.0.0"); },
       false},
  };
  for (const auto& c : cases) {
    fs::remove_all(base);
    ASSERT_TRUE(App::replaceFolder(how())) << c.what;
    c.change(target);
    EXPECT_EQ(App::folderComplete(target, "2.0.0"), c.complete) << c.what;
    EXPECT_FALSE(App::folderComplete(target, "2.0.1")) << c.what;
  }
  EXPECT_FALSE(App::folderComplete(base + "/yok", "2.0.0"));
}

TEST_F(AppFolder, namesWithLineFeedsAndBackslashes) {
  auto h = how();
  h.fill = [](const std::string& to) -> App::Result<void> {
    writeFile(to + "/satır\nsatır\\n", "a");
    writeFile(to + "/satır", "bb");
    return {};
  };
  ASSERT_TRUE(App::replaceFolder(h));
  EXPECT_TRUE(App::folderComplete(target, "2.0.0"));
  fs::remove(target + "/satır\nsatır\\n");
  EXPECT_FALSE(App::folderComplete(target, "2.0.0"));
}

TEST_F(AppFolder, markVersionAndManifest) {
  writeFile(target + "/" + App::folderMark, "1.0.0");
  auto legacy = App::readFolderMark(target);
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->version, "1.0.0");
  EXPECT_FALSE(legacy->manifest);
  ASSERT_TRUE(App::replaceFolder(how()));
  auto mark = App::readFolderMark(target);
  ASSERT_TRUE(mark);
  EXPECT_EQ(mark->version, "2.0.0");
  EXPECT_TRUE(mark->manifest);
  EXPECT_EQ(App::readFile(target + "/" + App::folderMark),
            std::optional<std::string>("2.0.0\nf 0 bos\nf 4 surum.txt\nf 5000 alt/klasor/veri.bin\nl bag\n"));
  EXPECT_FALSE(App::readFolderMark(base + "/yok"));
}

TEST_F(AppFolder, exchangeTradesTwoFoldersAndSaysWhyNot) {
  writeFile(base + "/a/dosya", "A");
  writeFile(base + "/b/dosya", "B");
  ASSERT_TRUE(App::exchangeFolders(base + "/a", base + "/b"));
  EXPECT_EQ(App::readFile(base + "/a/dosya"), std::optional<std::string>("B"));
  EXPECT_EQ(App::readFile(base + "/b/dosya"), std::optional<std::string>("A"));
  auto missing = App::exchangeFolders(base + "/a", base + "/yok");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.failure().detail, base + "/a ile " + base + "/yok yer değiştiremedi: No such file or directory");
  EXPECT_TRUE(App::flushFolder(base + "/a"));
  EXPECT_FALSE(App::flushFolder(base + "/yok"));
}

// What cannot be removed is named; the rest goes.
TEST_F(AppFolder, removalNamesWhatStays) {
  EXPECT_TRUE(App::removeFolder(base + "/yok"));
  writeFile(base + "/sil/a/b/dosya", "x");
  writeFile(base + "/sil/kilitli/dosya", "x");
  writeFile(base + "/sil/z", "x");
  if (!runningAsRoot()) {
    lock(base + "/sil/kilitli");
    auto r = App::removeFolder(base + "/sil");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.failure().detail, base + "/sil/kilitli/dosya: Permission denied");
    EXPECT_TRUE(fs::exists(base + "/sil/kilitli/dosya"));
    EXPECT_FALSE(fs::exists(base + "/sil/a"));
    EXPECT_FALSE(fs::exists(base + "/sil/z"));
    fs::permissions(base + "/sil/kilitli", fs::perms(0755));
  }
  EXPECT_TRUE(App::removeFolder(base + "/sil"));
  EXPECT_FALSE(fs::exists(base + "/sil"));
}

// A leftover copy that cannot be removed stops the replacement before anything else is touched.
TEST_F(AppFolder, leftoverThatCannotGoStopsBeforeTheCopy) {
  if (runningAsRoot()) GTEST_SKIP() << "root may remove anything";
  makeOld();
  writeFile(target + ".onceki/kilitli/dosya", "x");
  lock(target + ".onceki/kilitli");
  bool filled = false;
  auto h = how(true);
  auto fill = h.fill;
  h.fill = [&](const std::string& to) {
    filled = true;
    return fill(to);
  };
  auto r = App::replaceFolder(h);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.failure().kind, App::Kind::notPlaced);
  EXPECT_EQ(r.failure().detail, target + ".onceki silinemedi: " + target + ".onceki/kilitli/dosya: Permission denied");
  EXPECT_FALSE(filled);
  EXPECT_EQ(at("surum.txt"), std::optional<std::string>("eski"));
}
