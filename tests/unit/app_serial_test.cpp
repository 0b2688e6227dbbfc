// The device serial: from the machine identifier, or from a fallback file made once.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "App.hpp"
#include "AppInternal.hpp"
#include "support.hpp"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {
void write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}
// Used with regex_match, which must cover the whole string, so lower-case digits or a trailing
// line feed fail.
const std::regex serialShape("BV-[0-9A-F]{16}");
}  // namespace

TEST(AppSerial, machineIdGivesAStableSerialWithoutFallbackFile) {
  std::string dir = tempDir("mid");
  write(dir + "/machine-id", "0123456789abcdef0123456789abcdef\n");
  // The first path does not exist, so the serial has to come from the second.
  App::useMachineIdFiles({dir + "/missing", dir + "/machine-id"});
  std::string a = App::makeSerial(), b = App::makeSerial();
  EXPECT_EQ(a, b);
  EXPECT_TRUE(std::regex_match(a, serialShape)) << a;
  // The file's text ends in a line feed and this argument does not, so equality shows the line
  // feed plays no part in the serial.
  EXPECT_EQ(a, App::serialFrom("0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(App::exists(App::support() + "/cihaz-seri.txt"));
}

TEST(AppSerial, fallbackFileIsCreatedOnceAndTrimmed) {
  std::string dir = tempDir("nomid");
  // One path is missing and the other holds only white space: neither gives an identifier, which
  // forces the fallback.
  App::useMachineIdFiles({dir + "/missing", dir + "/empty"});
  write(dir + "/empty", "  \n");
  const std::string fallback = App::support() + "/cihaz-seri.txt";
  // A file left from an earlier run would be reused, and its creation would go untested.
  fs::remove(fallback);

  std::string first = App::makeSerial();
  auto stored = App::readFile(fallback);
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(std::regex_match(*stored, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")))
      << *stored;
  EXPECT_EQ(App::makeSerial(), first);

  write(fallback, *stored + "\n");
  EXPECT_EQ(App::makeSerial(), first);

  // A blank file counts as holding no value, so a new one is made.
  write(fallback, " \t\n");
  std::string fresh = App::makeSerial();
  EXPECT_NE(fresh, first);
  EXPECT_TRUE(std::regex_match(fresh, serialShape));
  // 32 digits and 4 hyphens make 36; had the new value been appended to the 3 blank characters,
  // the size would be 39.
  EXPECT_EQ(App::readFile(fallback)->size(), 36u);
}

// A fallback file that is there but cannot be read still holds the device's serial: it is never
// written over, and this start makes a serial of its own.
TEST(AppSerial, anUnreadableFallbackFileIsNeverWrittenOver) {
  if (runningAsRoot()) GTEST_SKIP() << "root reads every file";
  std::string dir = tempDir("nomid2");
  App::useMachineIdFiles({dir + "/missing"});
  const std::string fallback = App::support() + "/cihaz-seri.txt";
  write(fallback, "0F0F0F0F-AAAA-BBBB-CCCC-123456789ABC");
  fs::permissions(fallback, fs::perms::none);
  std::string serial = App::makeSerial();
  // Access must come back before the checks below can read the file.
  fs::permissions(fallback, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(std::regex_match(serial, serialShape)) << serial;
  EXPECT_NE(serial, App::serialFrom("0F0F0F0F-AAAA-BBBB-CCCC-123456789ABC"));
  EXPECT_EQ(App::readFile(fallback), "0F0F0F0F-AAAA-BBBB-CCCC-123456789ABC");
  EXPECT_EQ(App::makeSerial(), App::serialFrom("0F0F0F0F-AAAA-BBBB-CCCC-123456789ABC"));  // readable again
  fs::remove(fallback);
}
