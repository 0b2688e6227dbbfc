// The database cluster's TLS: its own authority, the server key it vouches for, and the check of
// a running server's options.
#include <gtest/gtest.h>

#include <filesystem>

#include "AppProc.hpp"
#include "StackInternal.hpp"

// The cluster's own authority vouches for its server key (checked by the openssl tool, not by the
// code that made them); the keys are private; a second start keeps them.
TEST(StackTls, authorityVouchesForTheServerOnLoopbackOnly) {
  namespace fs = std::filesystem;
  fs::create_directories(Stack::pgData());
  ASSERT_TRUE(Stack::clusterTls());
  const std::string dir = Stack::pgData() + "/";
  for (const char* name : {"borvek-ca.key", "borvek-sunucu.key", "borvek-sunucu.crt", "borvek-ca.crt"}) {
    auto perms = fs::status(dir + name).permissions();
    EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none) << name;
  }
  auto verify = [&](const std::string& ip) {
    return App::run("/usr/bin/openssl",
                    {"verify", "-CAfile", Stack::pgCaFile(), "-purpose", "sslserver", "-verify_ip", ip,
                     dir + "borvek-sunucu.crt"},
                    "openssl")
        .value()
        .status;
  };
  EXPECT_EQ(verify("127.0.0.1"), 0);
  EXPECT_NE(verify("192.168.1.10"), 0);
  // the server certificate is not itself an authority
  EXPECT_NE(
      App::run("/usr/bin/openssl",
               {"verify", "-CAfile", dir + "borvek-sunucu.crt", "-purpose", "sslserver", Stack::pgCaFile()}, "openssl")
          .value()
          .status,
      0);
  auto before = App::readFile(Stack::pgCaFile());
  ASSERT_TRUE(Stack::clusterTls());
  EXPECT_EQ(App::readFile(Stack::pgCaFile()), before);

  auto env = Stack::pgClientEnv();
  EXPECT_EQ(env["PGSSLMODE"], "verify-full");
  EXPECT_EQ(env["PGCHANNELBINDING"], "require");
  EXPECT_EQ(env["PGSSLROOTCERT"], Stack::pgCaFile());
}

TEST(StackTls, runningServerWithOrWithoutTls) {
  const std::string bin = "/b/BorvekRare.app/resources/pgsql/bin/postgres";
  EXPECT_TRUE(Stack::serverHasTls(bin + " \"-D\" \"/d/pgdata\" \"-p\" \"5437\" \"-c\" \"ssl=on\"\n"));
  EXPECT_FALSE(Stack::serverHasTls(bin + " \"-D\" \"/d/pgdata\" \"-p\" \"5437\" \"-c\" \"jit=off\"\n"));
  EXPECT_FALSE(Stack::serverHasTls(bin + " \"-c\" \"ssl=off\"\n"));
  EXPECT_FALSE(Stack::serverHasTls(""));
}
