// Installing the application files into the data folder, with kept entries that must never be lost.
#include <gtest/gtest.h>

#include <filesystem>

#include "App.hpp"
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
    Stack::state().prepareFault = nullptr;
  }
  void TearDown() override { Stack::state().prepareFault = nullptr; }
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

TEST_F(AppFiles, aFailureAtAnyStepLosesNothingAndTheNextStartRecovers) {
  // step, and on which call of the hook it fails (step 6 runs once per kept entry)
  struct Case {
    int step, nth;
    std::string why;
  } cases[] = {{5, 1, "deneme hatası (kopya)"},  {6, 1, "deneme hatası (taşıma)"},
               {6, 2, "deneme hatası (taşıma)"}, {7, 1, "sürüm dosyası yazılamadı"},
               {8, 1, "deneme hatası (silme)"},  {9, 1, "deneme hatası (yer değiştirme)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE("adım " + std::to_string(c.step) + "/" + std::to_string(c.nth));
    SetUp();
    installOld();
    int calls = 0;
    Stack::state().prepareFault = [&](int step) { return step == c.step && ++calls == c.nth; };
    auto prepared = Stack::prepareApp();
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.failure(), App::fail("Uygulama dosyaları hazırlanamadı: " + c.why));
    expectKeptSafe();
    Stack::state().prepareFault = nullptr;
    ASSERT_TRUE(Stack::prepareApp());
    expectInstalled();
  }
}

TEST_F(AppFiles, aProcessKilledAtAnyStepLosesNothing) {
  struct Killed {};
  for (int step : {5, 6, 7, 8, 9}) {
    for (int nth : {1, 2}) {
      if (nth == 2 && step != 6) continue;
      SCOPED_TRACE("adım " + std::to_string(step) + "/" + std::to_string(nth));
      SetUp();
      installOld();
      int calls = 0;
      // the process dies right before this step: nothing after it runs, not even the failure path
      Stack::state().prepareFault = [&](int s) {
        if (s == step && ++calls == nth) throw Killed{};
        return false;
      };
      EXPECT_THROW((void)Stack::prepareApp(), Killed);
      expectKeptSafe();
      Stack::state().prepareFault = nullptr;
      ASSERT_TRUE(Stack::prepareApp());
      expectInstalled();
    }
  }
}

TEST_F(AppFiles, missingSourceFails) {
  fs::remove_all(source);
  auto prepared = Stack::prepareApp();
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.failure().message, "Uygulama dosyaları hazırlanamadı: No such file or directory");
}
