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

// /proc/net lines as the kernel writes them: 5437 listened on by uid 1001, 8090 by 1000, a
// connection to 8095 of 1001 (not a listener), 8096 bound on UDP by 1001.
TEST(StackPorts, anotherAccountsSocketOnAStackPortIsFound) {
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:153D 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1001        0 1 1 0 100 0\n"
      "   1: 0100007F:1F9A 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 2 1 0 100 0\n"
      "   2: 0100007F:9C40 0100007F:1F9F 01 00000000:00000000 00:00000000 00000000  1001        0 3 1 0 20 4\n";
  const std::string tcp6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000000000000:21B7 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000  1001        0 4 1 0 100 0 0 10 0\n";
  const std::string udp =
      "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer "
      "drops\n"
      "  7: 00000000:2000 00000000:0000 07 00000000:00000000 00:00000000 00000000  1001        0 5 2 0 0\n";
  auto t = Stack::parseProcNet(tcp, false), t6 = Stack::parseProcNet(tcp6, false);
  auto u = Stack::parseProcNet(udp, true);
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].port, 5437);
  EXPECT_TRUE(t[0].listening);
  EXPECT_EQ(t[0].uid, 1001u);
  EXPECT_FALSE(t[2].listening);
  ASSERT_EQ(t6.size(), 1u);
  EXPECT_EQ(t6[0].port, 8631);
  ASSERT_EQ(u.size(), 1u);
  EXPECT_EQ(u[0].port, 8192);

  struct Case {
    const char* what;
    std::vector<Stack::Socket> tcp, udp;
    unsigned self;
    std::optional<int> held;
  };
  const Case cases[] = {
      {"database port of another account", t, {}, 1000, 5437},
      {"only our own sockets", {t[1]}, {}, 1000, std::nullopt},
      {"a connection is not a holder", {t[2]}, {}, 1000, std::nullopt},
      {"agent port on IPv6", t6, {}, 1000, 8631},
      {"discovery on UDP", {}, {{8096, true, 1001}}, 1000, 8096},
      {"discovery's number on TCP is no stack port", {{8096, true, 1001}}, {}, 1000, std::nullopt},
      {"the sales server's port", {{8090, true, 0}}, {}, 1000, 8090},
      {"the shop network's port", {{8095, true, 0}}, {}, 1000, 8095},
  };
  for (const auto& c : cases) EXPECT_EQ(Stack::foreignHolder(c.tcp, c.udp, c.self), c.held) << c.what;
}
