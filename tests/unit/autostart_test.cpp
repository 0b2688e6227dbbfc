// The login item: written and removed, and a failure that tells the log why.
#include "Autostart.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "App.hpp"
#include "support.hpp"

using namespace testsupport;
namespace fs = std::filesystem;

TEST(Autostart, setWritesAndRemovesTheEntry) {
  const std::string file = tempDir("autostart") + "/autostart/rare.desktop";
  ASSERT_TRUE(Autostart::set(file, "/opt/Borvek Rare.app/bin/borvek-rare", true));
  EXPECT_TRUE(Autostart::enabled(file));
  EXPECT_EQ(App::readFile(file), Autostart::entry("/opt/Borvek Rare.app/bin/borvek-rare"));
  ASSERT_TRUE(Autostart::set(file, "/opt/x/bin/borvek-rare", false));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(Autostart::set(file, "/opt/x/bin/borvek-rare", false));  // nothing left to remove
}

TEST(Autostart, setFailsWithTheReason) {
  const std::string dir = tempDir("autostart-bad");
  writeFile(dir + "/dosya", "not a folder");
  struct Case {
    std::string file, program;
    bool on;
    std::string detail;
  };
  const Case cases[] = {
      {dir + "/autostart/rare.desktop", "", true, "paket klasörü bulunamadı"},
      {dir + "/autostart/rare.desktop", "", false, "paket klasörü bulunamadı"},
      {dir + "/dosya/autostart/rare.desktop", "/opt/x/bin/borvek-rare", true, "Not a directory"},
  };
  for (const auto& c : cases) {
    auto r = Autostart::set(c.file, c.program, c.on);
    ASSERT_FALSE(r) << c.file;
    EXPECT_EQ(r.failure(), App::fail("Oturum açılış öğesi değiştirilemedi.", c.detail)) << c.file;
  }
  // a folder in the entry's place cannot be removed as a file
  fs::create_directories(dir + "/klasor.desktop/icinde");
  auto r = Autostart::set(dir + "/klasor.desktop", "/opt/x/bin/borvek-rare", false);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.failure().detail.empty());
}
