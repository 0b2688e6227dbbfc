// The package key: migration from key.bin through rekey.sys into the Secret Service, and reading it
// back. Runs against the session's real Secret Service (gnome-keyring in the test session).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>

#include "App.hpp"
#include "AppProc.hpp"
#include "StackInternal.hpp"
#include "support.hpp"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

// rekey.sys stand-in: records the old key it was given and answers what the test asks for.
const char* rekeyFixture = R"(<?php
file_put_contents(__DIR__ . '/gelen-eski.txt', getenv('BORVEK_BPK_OLD'));
file_put_contents(__DIR__ . '/calisti.txt', '1');
$out = file_get_contents(__DIR__ . '/cevap.txt');
fwrite(STDOUT, $out);
exit((int)trim(file_get_contents(__DIR__ . '/kod.txt')));
)";

struct Key : ::testing::Test {
  fs::path sys = Stack::root() + "/sys";
  void SetUp() override {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      GTEST_SKIP() << "Secret Service yok (scripts/test.sh oturumu gerekir)";
    fs::create_directories(App::res() + "/php");
    std::error_code ec;
    fs::create_symlink("/usr/bin/php8.2", App::res() + "/php/php", ec);
    fs::remove_all(Stack::root());
    writeFile(sys / "rekey.sys", rekeyFixture);
    writeFile(Stack::root() + "/.surum", App::version());
    answer("", 0);
    clearKeyring();
  }
  void answer(const std::string& out, int code) {
    writeFile(sys / "cevap.txt", out);
    writeFile(sys / "kod.txt", std::to_string(code));
  }
  static void clearKeyring() {
    App::run("/usr/bin/secret-tool", {"clear", "service", Stack::kcService, "account", Stack::kcAccount}, "secret-tool")
        .value();
  }
  std::string keyBin(size_t n) {
    std::string k;
    for (size_t i = 0; i < n; ++i) k += static_cast<char>(i * 7 % 256);
    writeFile(sys / "key.bin", k);
    return k;
  }
  bool markerGone() { return !App::exists(Stack::root() + "/.surum"); }
  std::string error() {
    auto key = Stack::bpkKey();
    return key ? "(hata yok)" : key.failure().logged();
  }
};

// 64 hexadecimal digits in mixed case, so a change of case on the way to the keyring would show.
const std::string newKey = "0123456789abcdefABCDEF0123456789abcdef0123456789abcdef0123456789";

}  // namespace

TEST_F(Key, migrationStoresTheNewKeyAndDeletesKeyBin) {
  keyBin(32);
  // The line feed must be dropped: the key returned and stored is compared without it.
  answer(newKey + "\n", 0);
  EXPECT_EQ(Stack::bpkKey().value(), newKey);
  EXPECT_FALSE(App::exists((sys / "key.bin").string()));
  // the old key text: every byte as two lower-case digits, a leading zero below sixteen
  std::string expectOld;
  for (size_t i = 0; i < 32; ++i) {
    char b[3];
    // Byte 1 is 7 and gives "07", byte 31 is 217 and gives "d9"; 32 bytes make 64 digits.
    std::snprintf(b, sizeof b, "%02x", static_cast<unsigned>(i * 7 % 256));
    expectOld += b;
  }
  EXPECT_EQ(App::readFile((sys / "gelen-eski.txt").string()), std::optional<std::string>(expectOld));
  EXPECT_EQ(Stack::keychainRead(), std::optional<std::string>(newKey));
  EXPECT_TRUE(waitForLog(
      [](const std::string& m) { return m == "İlk açılış: data.bpk cihaz anahtarıyla yeniden şifreleniyor"; }));
  EXPECT_TRUE(waitForLog(
      [](const std::string& m) { return m == "Cihaz anahtarı üretildi (sistem anahtarlığı), key.bin silindi"; }));

  // the item carries the label
  auto found = App::run("/usr/bin/secret-tool",
                        {"search", "--all", "service", Stack::kcService, "account", Stack::kcAccount}, "secret-tool")
                   .value();
  EXPECT_NE(found.output.find("label = " + Stack::kcLabel), std::string::npos) << found.output;

  // the next start reads it back
  EXPECT_EQ(Stack::bpkKey().value(), newKey);
  EXPECT_TRUE(waitForLog([](const std::string& m) { return m == "BPack anahtarı sistem anahtarlığından okundu"; }));
  // neither key ever reaches the log
  for (const auto& l : logLines()) {
    // Checked after both the migration and the read from the keyring, so the lines of both paths
    // are covered.
    EXPECT_EQ(l.find(newKey), std::string::npos);
    EXPECT_EQ(l.find(expectOld), std::string::npos);
  }
}

TEST_F(Key, badKeyFileRunsNoScript) {
  // One byte too few, one too many, and a file that exists but is empty.
  for (size_t n : {31u, 33u, 0u}) {
    SetUp();
    keyBin(n);
    EXPECT_EQ(error(), "key.bin bozuk (32 bayt değil)") << n;
    EXPECT_TRUE(markerGone());
    // The script writes calisti.txt whenever it runs, so its absence shows that the length was
    // checked first.
    EXPECT_FALSE(App::exists((sys / "calisti.txt").string()));
  }
}

TEST_F(Key, rekeyOutputsThatAreRefused) {
  struct Case {
    std::string out;
    int code;
  } cases[] = {
      {newKey.substr(0, 63), 0},
      {newKey.substr(0, 63) + "g", 0},
      {newKey + "0", 0},
      {newKey, 2},
      {"Warning: something\n" + newKey, 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    SetUp();
    keyBin(32);
    answer(c.out, c.code);
    EXPECT_EQ(error(), "Paket yeniden şifrelenemedi (rekey). Tanı günlüğüne bakın.") << c.out;
    EXPECT_TRUE(markerGone());
    EXPECT_TRUE(App::exists((sys / "key.bin").string()));
    EXPECT_EQ(Stack::keychainRead(), std::optional<std::string>());
  }
}

TEST_F(Key, noKeyFileAndNoItem) {
  EXPECT_EQ(error(),
            "Paket anahtarı okunamadı.\n\nKasayı kapatıp yeniden açın; düzelmezse Borvek Rare'yı yeniden kurun.");
  EXPECT_TRUE(markerGone());
}

TEST_F(Key, anyStoredTextIsReturnedUnchanged) {
  // Neither 64 characters long nor hexadecimal: the form is checked on rekey's output, not on what
  // the keyring holds.
  ASSERT_TRUE(Stack::keychainWrite("kısa ve garip"));
  EXPECT_EQ(Stack::bpkKey().value(), "kısa ve garip");
  ASSERT_TRUE(Stack::keychainWrite(newKey));  // replaces, never duplicates
  EXPECT_EQ(Stack::keychainRead(), std::optional<std::string>(newKey));
}

// The database password lives in its own item beside the package key: made once, kept for the run.
TEST_F(Key, databasePasswordIsMadeOnceAndStoredBesideTheKey) {
  // SetUp leaves this item alone; one left by an earlier run would be returned, and the making of
  // a password would go untested.
  App::run("/usr/bin/secret-tool", {"clear", "service", Stack::kcService, "account", Stack::dbAccount}, "secret-tool")
      .value();
  ASSERT_TRUE(Stack::keychainWrite(newKey));
  std::string made = Stack::dbPassword().value();
  EXPECT_TRUE(std::regex_match(made, std::regex("[0-9a-f]{64}"))) << made;
  EXPECT_EQ(Stack::secretRead(Stack::dbAccount), std::optional<std::string>(made));
  EXPECT_EQ(Stack::keychainRead(), std::optional<std::string>(newKey));  // the key item is untouched
  auto search =
      App::run("/usr/bin/secret-tool", {"search", "--all", "service", Stack::kcService, "account", Stack::dbAccount},
               "secret-tool", {}, std::nullopt, 20, true)
          .value();
  EXPECT_NE(search.output.find("label = " + Stack::dbLabel), std::string::npos) << search.output;
  // A new password on each call would no longer match the one the database was given.
  EXPECT_EQ(Stack::dbPassword().value(), made);
}

// A Secret Service that cannot be asked is no missing item: the boot's reads of the password and
// the key fail with the text that says so, no password is made in place of the stored one and the
// application files stay as they are. (Run in a process of its own, since libsecret keeps the
// service it found once; that process's session bus is one that does not exist.)
TEST_F(Key, aSecretServiceThatCannotBeAskedLeavesThePasswordAlone) {
  const std::string kept = "kayitli-parola-0123456789abcdef";
  App::run("/bin/sh",
           {"-c", "printf %s \"$1\" | secret-tool store --label=\"$2\" service \"$3\" account \"$4\"", "sh", kept,
            Stack::dbLabel, Stack::kcService, Stack::dbAccount},
           "secret-tool")
      .value();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/rare-bus", 1);
        auto read = Stack::secretRead(Stack::dbAccount);
        auto password = Stack::dbPassword();
        auto key = Stack::bpkKey();
        bool made = false;
        for (const auto& l : logLines()) made = made || message(l) == "veritabanı parolası üretildi (anahtar deposu)";
        const bool ok = !read && !read.failure().detail.empty() && !password &&
                        password.failure().message == Stack::secretUnreachable && !key &&
                        key.failure().message == Stack::secretUnreachable && !made && !markerGone();
        if (!ok)
          fprintf(stderr, "read: %s\npassword: %s\nkey: %s\nmade: %d\n",
                  read ? "(okundu)" : read.failure().logged().c_str(),
                  password ? "(okundu)" : password.failure().logged().c_str(),
                  key ? "(okundu)" : key.failure().logged().c_str(), made);
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(Stack::secretRead(Stack::dbAccount), std::optional<std::string>(kept));
  App::run("/usr/bin/secret-tool", {"clear", "service", Stack::kcService, "account", Stack::dbAccount}, "secret-tool")
      .value();
}
