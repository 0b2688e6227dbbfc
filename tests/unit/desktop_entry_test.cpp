// The bundle's own entry in the application list: written where the package's is missing, kept
// in step with the bundle's place, removed once the package's entry is there, and never written
// over an entry of the user's.
#include <gtest/gtest.h>

#include <filesystem>

#include "App.hpp"
#include "DesktopEntry.hpp"
#include "support.hpp"

using namespace testsupport;
using DesktopEntry::Change;
namespace fs = std::filesystem;

// The steps share one file and run in order, so each row's expected change depends on what the row
// before it left behind. Moving or removing a row alters what the later ones should report.
TEST(DesktopEntry, followsTheBundleAndGivesWayToThePackage) {
  const std::string root = tempDir("desktop-entry");
  const std::string user = root + "/user", sys = root + "/sys", file = user + "/applications/com.x.y.desktop";
  const std::string a = "/home/k/Borvek Rare.app/bin/borvek-rare", b = "/opt/b/BorvekRare.app/bin/borvek-rare";
  auto ensure = [&](const std::string& program) {
    // The first system folder does not exist and the second one may hold the package's entry, so
    // the search has to get past a missing folder to find it.
    return DesktopEntry::ensure(user, {root + "/none", sys}, "com.x.y", program, "/i/borvek-rare.png");
  };
  struct Step {
    const char* what;
    std::string program;
    bool packageInstalled;
    Change change;
    bool entryThere;
  };
  const Step steps[] = {
      {"first start of a bundle", a, false, Change::written, true},
      {"the same bundle again", a, false, Change::none, true},
      {"the bundle moved", b, false, Change::written, true},
      {"the package installed", b, true, Change::removed, false},
      {"the package's till again", b, true, Change::none, false},
      {"the package removed", a, false, Change::written, true},
  };
  for (const Step& s : steps) {
    if (s.packageInstalled)
      writeFile(sys + "/applications/com.x.y.desktop", "[Desktop Entry]\nName=Paket\n");
    else
      fs::remove_all(sys);
    auto r = ensure(s.program);
    ASSERT_TRUE(r) << s.what << ": " << r.failure().detail;
    EXPECT_EQ(r.value(), s.change) << s.what;
    EXPECT_EQ(fs::exists(file), s.entryThere) << s.what;
    if (s.entryThere) {
      EXPECT_EQ(App::readFile(file), DesktopEntry::entry(s.program, "/i/borvek-rare.png")) << s.what;
    }
  }
  // The last step wrote the entry for `a`, whose path has a space in it, so the whole Exec value
  // must stand in quotes to remain one program name.
  const std::string text = *App::readFile(file);
  EXPECT_NE(text.find("\nExec=\"/home/k/Borvek Rare.app/bin/borvek-rare\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nStartupWMClass=borvek-rare\n"), std::string::npos) << text;
}

TEST(DesktopEntry, leavesTheUsersOwnEntryAndSaysWhyItCannotWrite) {
  const std::string root = tempDir("desktop-entry-own");
  writeFile(root + "/user/applications/com.x.y.desktop", "[Desktop Entry]\nName=Benim\nExec=benim\n");
  // The second round adds the package's entry, the condition under which the first test's entry is
  // removed. Here the file was not written by the bundle, so it must survive with its exact text
  // and the change must still be none.
  for (bool package : {false, true}) {
    if (package) writeFile(root + "/sys/applications/com.x.y.desktop", "[Desktop Entry]\nName=Paket\n");
    auto r = DesktopEntry::ensure(root + "/user", {root + "/sys"}, "com.x.y", "/opt/a/bin/borvek-rare", "i");
    ASSERT_TRUE(r);
    EXPECT_EQ(r.value(), Change::none);
    EXPECT_EQ(App::readFile(root + "/user/applications/com.x.y.desktop"), "[Desktop Entry]\nName=Benim\nExec=benim\n");
  }
  // With a plain file standing where the user's folder should be, no applications folder can exist
  // below it, and the system's own reason has to reach the failure's detail.
  writeFile(root + "/dosya", "not a folder");
  auto r = DesktopEntry::ensure(root + "/dosya", {}, "com.x.y", "/opt/a/bin/borvek-rare", "i");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.failure(), App::fail("Uygulama listesi girdisi yazılamadı.", "Not a directory"));
}
