// The database cluster's TLS: its own authority, the server key it vouches for, certificates that
// do not depend on the clock, and the check of a running server's options.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>

#include "AppProc.hpp"
#include "StackInternal.hpp"
#include "support.hpp"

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

// The certificates hold whatever the clock says: valid from 1950 to the end of 9999. A set an
// earlier version made (valid from a day before it was made) is signed again with the same keys, so
// a clock three days behind no longer refuses the server.
TEST(StackTls, certificatesDoNotDependOnTheClock) {
  namespace fs = std::filesystem;
  fs::create_directories(Stack::pgData());
  ASSERT_TRUE(Stack::clusterTls());
  const std::string dir = Stack::pgData() + "/", ca = Stack::pgCaFile(), server = dir + "borvek-sunucu.crt";
  auto openssl = [](std::vector<std::string> args) {
    auto r = App::run("/usr/bin/openssl", std::move(args), "openssl", {}, std::nullopt, 30, true);
    return r ? r.value() : App::RunResult{-1, ""};
  };
  auto dates = [&](const std::string& cert) {
    return openssl({"x509", "-noout", "-startdate", "-enddate", "-in", cert}).output;
  };
  // valid at the moment `at` (Unix seconds)
  auto validAt = [&](long long at) {
    return openssl({"verify", "-CAfile", ca, "-purpose", "sslserver", "-verify_ip", "127.0.0.1", "-attime",
                    std::to_string(at), server})
               .status == 0;
  };
  const std::string timeless = "notBefore=Jan  1 00:00:00 1950 GMT\nnotAfter=Dec 31 23:59:59 9999 GMT";
  const long long now = std::time(nullptr), day = 24 * 3600;
  for (const auto& cert : {ca, server}) EXPECT_EQ(dates(cert), timeless) << cert;
  for (long long at : {now - 3 * day, now, 0LL, 4102444800LL /* 2100 */}) EXPECT_TRUE(validAt(at)) << at;

  // an earlier version's set: from a day back (faketime moves the clock of the tool that makes it)
  const auto keys =
      App::readFile(dir + "borvek-ca.key").value_or("") + App::readFile(dir + "borvek-sunucu.key").value_or("");
  const std::string tmp = testsupport::tempDir("eski-tls") + "/";
  auto old = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"-f", "-1d", "/usr/bin/openssl"});
    auto r = App::run("/usr/bin/faketime", std::move(args), "faketime", {}, std::nullopt, 30, true);
    return r && r.value().status == 0;
  };
  testsupport::writeFile(tmp + "ext", "basicConstraints=critical,CA:FALSE\nsubjectAltName=IP:127.0.0.1\n");
  ASSERT_TRUE(old({"req", "-x509", "-new", "-key", dir + "borvek-ca.key", "-days", "3650", "-subj",
                   "/O=Borvek Rare/CN=Borvek Rare veritabani yetkilisi", "-out", tmp + "ca.crt"}));
  ASSERT_TRUE(old({"req", "-new", "-key", dir + "borvek-sunucu.key", "-subj", "/CN=127.0.0.1", "-out", tmp + "csr"}));
  ASSERT_TRUE(old({"x509", "-req", "-in", tmp + "csr", "-CA", tmp + "ca.crt", "-CAkey", dir + "borvek-ca.key",
                   "-CAcreateserial", "-days", "3650", "-extfile", tmp + "ext", "-out", tmp + "server.crt"}));
  fs::copy_file(tmp + "ca.crt", ca, fs::copy_options::overwrite_existing);
  fs::copy_file(tmp + "server.crt", server, fs::copy_options::overwrite_existing);
  ASSERT_TRUE(validAt(now));
  ASSERT_FALSE(validAt(now - 3 * day));  // the fault: a clock three days behind refuses the server

  ASSERT_TRUE(Stack::clusterTls());
  for (const auto& cert : {ca, server}) EXPECT_EQ(dates(cert), timeless) << cert;
  EXPECT_TRUE(validAt(now - 3 * day));
  EXPECT_EQ(App::readFile(dir + "borvek-ca.key").value_or("") + App::readFile(dir + "borvek-sunucu.key").value_or(""),
            keys);
  for (const char* name : {"borvek-sunucu.crt", "borvek-ca.crt"}) {
    auto perms = fs::status(dir + name).permissions();
    EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none) << name;
  }
}

TEST(StackTls, runningServerWithOrWithoutTls) {
  const std::string bin = "/b/BorvekRare.app/resources/pgsql/bin/postgres";
  EXPECT_TRUE(Stack::serverHasTls(bin + " \"-D\" \"/d/pgdata\" \"-p\" \"5437\" \"-c\" \"ssl=on\"\n"));
  EXPECT_FALSE(Stack::serverHasTls(bin + " \"-D\" \"/d/pgdata\" \"-p\" \"5437\" \"-c\" \"jit=off\"\n"));
  EXPECT_FALSE(Stack::serverHasTls(bin + " \"-c\" \"ssl=off\"\n"));
  EXPECT_FALSE(Stack::serverHasTls(""));
}
