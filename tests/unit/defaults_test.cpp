// User defaults: what is set reads back, one key's write keeps the others, and an unset key, a
// value of another kind or a file that is no key file reads as absent (off); a setting that cannot
// be saved is refused and the file keeps what it had.
#include "Defaults.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "Result.hpp"
#include "support.hpp"

namespace fs = std::filesystem;

TEST(Defaults, valuesReadBackAsTheyWereSet) {
  fs::remove(Defaults::path());
  struct Case {
    const char* key;
    std::optional<std::string> text;  // set as a string, else as a flag
    bool flag;
    std::optional<std::string> readText;
    bool readFlag;
  };
  const Case cases[] = {
      {"pencereBoyutu", "1280x800", false, "1280x800", false},  // a string is no flag
      {"gizliBasla", std::nullopt, true, "true", true},
      {"sesKapali", std::nullopt, false, "false", false},
      {"bos", "", false, "", false},
      {"yazici", "Kasa Yazıcısı ğüşiöç", false, "Kasa Yazıcısı ğüşiöç", false},
      {"satirlar", "bir\nik=i\t[üç]", false, "bir\nik=i\t[üç]", false},
      {"evet", "true", false, "true", true},  // the text of a flag reads as one
  };
  for (const auto& c : cases) {
    if (c.text)
      EXPECT_TRUE(Defaults::setString(c.key, *c.text)) << c.key;
    else
      EXPECT_TRUE(Defaults::setBool(c.key, c.flag)) << c.key;
  }
  // read after every write: each write kept the keys before it
  for (const auto& c : cases) {
    EXPECT_EQ(Defaults::getString(c.key), c.readText) << c.key;
    EXPECT_EQ(Defaults::getBool(c.key), c.readFlag) << c.key;
  }
  EXPECT_EQ(Defaults::getString("hicAyarlanmadi"), std::nullopt);
  EXPECT_FALSE(Defaults::getBool("hicAyarlanmadi"));
  // a value set again replaces the earlier one
  EXPECT_TRUE(Defaults::setString("pencereBoyutu", "800x600"));
  EXPECT_EQ(Defaults::getString("pencereBoyutu"), std::optional<std::string>("800x600"));
}

TEST(Defaults, aFileThatIsNoKeyFileReadsAsEmptyAndIsRewritten) {
  fs::create_directories(fs::path(Defaults::path()).parent_path());
  std::ofstream(Defaults::path(), std::ios::trunc) << "\x01 bu bir ayar dosyası değil [[\n";
  EXPECT_EQ(Defaults::getString("pencereBoyutu"), std::nullopt);
  EXPECT_FALSE(Defaults::getBool("gizliBasla"));
  EXPECT_TRUE(Defaults::setBool("gizliBasla", true));
  EXPECT_TRUE(Defaults::getBool("gizliBasla"));
}

// A settings file that cannot be written, or is there and cannot be read, refuses the change with
// its reason; one that could not be read is never written over (every other setting is in it).
TEST(Defaults, aSettingThatCannotBeSavedIsRefused) {
  const fs::path file = Defaults::path(), folder = file.parent_path();
  auto refused = [](const App::Result<void>& r, const std::string& why) {
    return !r && r.failure().message.empty() && r.failure().detail.find(why) != std::string::npos;
  };
  // the folder's place taken by a file
  fs::remove_all(folder);
  fs::create_directories(folder.parent_path());
  std::ofstream(folder) << "klasör değil";
  ASSERT_TRUE(fs::is_regular_file(folder));
  EXPECT_TRUE(refused(Defaults::setString("fisYazici", "termal"), "ayarlar okunamadı"));
  EXPECT_TRUE(refused(Defaults::setStrings({{"fisYazici", "termal"}, {"fisKagitMm", "58"}}), "ayarlar okunamadı"));
  EXPECT_TRUE(refused(Defaults::setBool("girisOgesiSoruldu", true), "ayarlar okunamadı"));
  fs::remove(folder);
  // the file's place taken by a folder (read as no key file, so the write is what fails)
  fs::create_directories(file);
  EXPECT_TRUE(refused(Defaults::setString("fisYazici", "termal"), "ayarlar kaydedilemedi"));
  fs::remove_all(folder);
  // a file that cannot be read (its mode; root reads it all the same)
  ASSERT_TRUE(Defaults::setStrings({{"pencereBoyutu", "1280x800"}, {"fisYazici", "eski"}}));
  if (!testsupport::runningAsRoot()) {
    fs::permissions(file, fs::perms::none);
    EXPECT_TRUE(refused(Defaults::setString("fisYazici", "yeni"), "ayarlar okunamadı"));
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(Defaults::getString("pencereBoyutu"), "1280x800");
    EXPECT_EQ(Defaults::getString("fisYazici"), "eski");
    // a folder that cannot be written: the file is replaced through a new file beside it
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_TRUE(refused(Defaults::setString("fisYazici", "yeni"), "ayarlar kaydedilemedi"));
    fs::permissions(folder, fs::perms::owner_all);
    EXPECT_EQ(Defaults::getString("fisYazici"), "eski");
  }
  // several settings go in together
  ASSERT_TRUE(Defaults::setStrings({{"fisYazici", "yeni"}, {"fisKagitMm", "58"}}));
  EXPECT_EQ(Defaults::getString("fisYazici"), "yeni");
  EXPECT_EQ(Defaults::getString("fisKagitMm"), "58");
  EXPECT_EQ(Defaults::getString("pencereBoyutu"), "1280x800");
}
