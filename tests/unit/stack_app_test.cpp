// Installing the application files into the data folder, with kept entries that must never be lost.
#include <gtest/gtest.h>

#include <filesystem>

#include "App.hpp"
#include "AppInternal.hpp"
#include "StackInternal.hpp"
#include "support.hpp"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

struct AppFiles : ::testing::Test {
  fs::path source = App::res() + "/app";
  fs::path root = Stack::root();
  void SetUp() override {
    fs::remove_all(source);
    fs::remove_all(root);
    fs::remove_all(root.string() + ".yeni");
    writeFile(source / "sys/srv.sys", "<?php // yönlendirici");
    writeFile(source / "public/pos/index.php", "<?php echo 'satış';");
    writeFile(source / "uploads/.keep", "");
    App::resetForTest();
  }
  void TearDown() override {
    App::resetForTest();
    std::error_code ec;
    for (const auto& l : locked) fs::permissions(l, fs::perms(0755), ec);
  }
  std::vector<fs::path> locked;  // folders made read-only, opened again in TearDown
  // An installed copy of an older version with a picture the shop uploaded.
  void installOld() {
    writeFile(root / ".surum", "0.9.0");
    writeFile(root / "sys/srv.sys", "eski");
    writeFile(root / "uploads/urun.webp", "RESIM");
    writeFile(root / "updates/yama.txt", "YAMA");
    writeFile(root / "elle-eklenen.txt", "x");
  }
  void expectKeptSafe() {
    bool picture = App::readFile((root / "uploads/urun.webp").string()) == std::optional<std::string>("RESIM") ||
                   App::readFile(root.string() + ".yeni/uploads/urun.webp") == std::optional<std::string>("RESIM");
    bool patch = App::readFile((root / "updates/yama.txt").string()) == std::optional<std::string>("YAMA") ||
                 App::readFile(root.string() + ".yeni/updates/yama.txt") == std::optional<std::string>("YAMA");
    EXPECT_TRUE(picture);
    EXPECT_TRUE(patch);
  }
  void expectInstalled() {
    EXPECT_EQ(App::readFile((root / ".surum").string()), std::optional<std::string>(App::version()));
    EXPECT_TRUE(App::exists((root / "sys/srv.sys").string()));
    EXPECT_FALSE(App::exists(root.string() + ".yeni"));
    EXPECT_EQ(App::readFile((root / "uploads/urun.webp").string()), std::optional<std::string>("RESIM"));
    EXPECT_EQ(App::readFile((root / "updates/yama.txt").string()), std::optional<std::string>("YAMA"));
    EXPECT_FALSE(App::exists((root / "elle-eklenen.txt").string()));
  }
};

}  // namespace

TEST_F(AppFiles, firstStartCopiesAndMarks) {
  ASSERT_TRUE(Stack::prepareApp());
  EXPECT_EQ(App::readFile((root / ".surum").string()), std::optional<std::string>(App::version()));
  EXPECT_EQ(App::readFile((root / "public/pos/index.php").string()), std::optional<std::string>("<?php echo 'satış';"));
  EXPECT_FALSE(App::exists(root.string() + ".yeni"));
  EXPECT_TRUE(waitForLog([](const std::string& m) {
    return m == "uygulama dosyaları veri klasörüne kopyalanıyor (sürüm " + App::version() + ")";
  }));
}

TEST_F(AppFiles, sameVersionCopiesNothingButMarkerWithLineFeedDoes) {
  ASSERT_TRUE(Stack::prepareApp());
  writeFile(root / "elle-eklenen.txt", "x");
  ASSERT_TRUE(Stack::prepareApp());
  EXPECT_TRUE(App::exists((root / "elle-eklenen.txt").string()));  // nothing copied

  writeFile(root / ".surum", App::version() + "\n");
  ASSERT_TRUE(Stack::prepareApp());
  EXPECT_FALSE(App::exists((root / "elle-eklenen.txt").string()));
  EXPECT_EQ(App::readFile((root / ".surum").string()), std::optional<std::string>(App::version()));

  fs::remove(root / "sys/srv.sys");  // marker matches but the copy is incomplete
  writeFile(root / "elle-eklenen.txt", "x");
  ASSERT_TRUE(Stack::prepareApp());
  EXPECT_TRUE(App::exists((root / "sys/srv.sys").string()));
  EXPECT_FALSE(App::exists((root / "elle-eklenen.txt").string()));
}

TEST_F(AppFiles, versionChangeCarriesKeptEntries) {
  installOld();
  ASSERT_TRUE(Stack::prepareApp());
  expectInstalled();
}

// The steps of App::replaceFolder, and 11/12 before the move of each kept entry: up to the
// exchange (6) a failure is the boot's, with its reason; after it the new files are in place.
TEST_F(AppFiles, aFailureAtAnyStepLosesNothingAndTheNextStartRecovers) {
  for (int step : {1, 2, 11, 12, 3, 4, 5, 6, 7, 8}) {
    SCOPED_TRACE("adım " + std::to_string(step));
    SetUp();
    installOld();
    App::state().replaceFault = [&](int s) { return s == step; };
    size_t from = logLines().size();
    auto prepared = Stack::prepareApp();
    App::state().replaceFault = nullptr;
    if (step == 7 || step == 8) {
      ASSERT_TRUE(prepared);
      auto lines = logLines();
      ASSERT_GT(lines.size(), from);
      EXPECT_EQ(message(lines.back()), "uygulama dosyaları yerinde, ama: adım " + std::to_string(step) + " yapılamadı");
    } else {
      ASSERT_FALSE(prepared);
      EXPECT_EQ(prepared.failure(),
                App::fail("Uygulama dosyaları hazırlanamadı.", "adım " + std::to_string(step) + " yapılamadı"));
    }
    expectKeptSafe();
    ASSERT_TRUE(Stack::prepareApp());
    expectInstalled();
  }
}

// A kept entry that cannot be moved (a folder the till's user may not rename): the one moved
// before it comes back, nothing is lost.
TEST_F(AppFiles, aKeptEntryThatCannotMoveComesToNoHarm) {
  if (runningAsRoot()) GTEST_SKIP() << "root may move anything";
  installOld();
  fs::permissions(root / "uploads", fs::perms(0555));
  locked.push_back(root / "uploads");
  auto prepared = Stack::prepareApp();
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.failure(), App::fail("Uygulama dosyaları hazırlanamadı.", "Permission denied"));
  EXPECT_EQ(App::readFile((root / "updates/yama.txt").string()), std::optional<std::string>("YAMA"));
  EXPECT_EQ(App::readFile((root / "uploads/urun.webp").string()), std::optional<std::string>("RESIM"));
  EXPECT_EQ(App::readFile((root / ".surum").string()), std::optional<std::string>("0.9.0"));
  fs::permissions(root / "uploads", fs::perms(0755));
  ASSERT_TRUE(Stack::prepareApp());
  expectInstalled();
}

TEST_F(AppFiles, aProcessKilledAtAnyStepLosesNothing) {
  struct Killed {};
  for (int step : {1, 2, 11, 12, 3, 4, 5, 6, 7, 8}) {
    SCOPED_TRACE("adım " + std::to_string(step));
    SetUp();
    installOld();
    // the process dies right before this step: nothing after it runs, not even the failure path
    App::state().replaceFault = [&](int s) {
      if (s == step) throw Killed{};
      return false;
    };
    EXPECT_THROW((void)Stack::prepareApp(), Killed);
    App::state().replaceFault = nullptr;
    expectKeptSafe();
    ASSERT_TRUE(Stack::prepareApp());
    expectInstalled();
  }
}

TEST_F(AppFiles, missingSourceFails) {
  fs::remove_all(source);
  auto prepared = Stack::prepareApp();
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.failure(), App::fail("Uygulama dosyaları hazırlanamadı.", "No such file or directory"));
}
