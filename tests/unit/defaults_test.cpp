// User defaults: what is set reads back, one key's write keeps the others, and an unset key, a
// value of another kind or a file that is no key file reads as absent (off).
#include "Defaults.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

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
      Defaults::setString(c.key, *c.text);
    else
      Defaults::setBool(c.key, c.flag);
  }
  // read after every write: each write kept the keys before it
  for (const auto& c : cases) {
    EXPECT_EQ(Defaults::getString(c.key), c.readText) << c.key;
    EXPECT_EQ(Defaults::getBool(c.key), c.readFlag) << c.key;
  }
  EXPECT_EQ(Defaults::getString("hicAyarlanmadi"), std::nullopt);
  EXPECT_FALSE(Defaults::getBool("hicAyarlanmadi"));
  // a value set again replaces the earlier one
  Defaults::setString("pencereBoyutu", "800x600");
  EXPECT_EQ(Defaults::getString("pencereBoyutu"), std::optional<std::string>("800x600"));
}

TEST(Defaults, aFileThatIsNoKeyFileReadsAsEmptyAndIsRewritten) {
  fs::create_directories(fs::path(Defaults::path()).parent_path());
  std::ofstream(Defaults::path(), std::ios::trunc) << "\x01 bu bir ayar dosyası değil [[\n";
  EXPECT_EQ(Defaults::getString("pencereBoyutu"), std::nullopt);
  EXPECT_FALSE(Defaults::getBool("gizliBasla"));
  Defaults::setBool("gizliBasla", true);
  EXPECT_TRUE(Defaults::getBool("gizliBasla"));
}
