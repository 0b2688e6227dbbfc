// The verifier the till sets as the database superuser's password: the server's SCRAM-SHA-256
// form, checked against values computed independently (Python's hashlib and hmac).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "StackInternal.hpp"

namespace {

struct Case {
  std::string password, salt;
  int iterations;
  std::string verifier;
};

}  // namespace

TEST(StackDb, scramVerifierMatchesAnIndependentComputation) {
  const Case cases[] = {
      {"pencil", std::string("\x5b\x6d\x99\x68\x9d\x12\x35\x8e\xec\xa0\x4b\x14\x12\x36\xfa\x81", 16), 4096,
       "SCRAM-SHA-256$4096:W22ZaJ0SNY7soEsUEjb6gQ==$WG5d8oPm3OtcPnkdi4Uo7BkeZkBFzpcXkuLmtbsT4qY=:"
       "wfPLwcE6nTWhTAmQ7tl2KeoiWGPlZqQxSrmfPwDl2dU="},
      {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
       std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16), 4096,
       "SCRAM-SHA-256$4096:AAECAwQFBgcICQoLDA0ODw==$TX7+UsrUBzwTduL9bIMwpuJPwYfRDYpqrxHg2uTRAgE=:"
       "aYgdktib+LCYPSZ1/ognnmdY1b6RltHVRA6R52w9gcg="},
      {"x", std::string(16, '\xff'), 1,
       "SCRAM-SHA-256$1://///////////////////w==$pBCfaLPMFMj4w4eRTn729+i/4D2XauGYufVA2/Wibs0=:"
       "j7O+Jv5fRNKFWwRcnX/pbNhqyC4WFIusrSxoA5udEHg="},
  };
  for (const auto& c : cases) EXPECT_EQ(Stack::scramVerifier(c.password, c.salt, c.iterations), c.verifier);
}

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

// Who holds a web server's port once it answers: the table's socket numbers (column 10) tell the
// server's own listening socket from one another account bound before the server and listens on now.
TEST(StackPorts, theListenerOfAnOpenPortIsTold) {
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F9A 00000000:0000 0A 00000000:00000000 00:00000000 00000000 65534        0 4711 1 0 100 0\n"
      "   1: 00000000:1F9F 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 815 1 0 100 0\n"
      "   2: 0100007F:9C40 0100007F:1F9F 01 00000000:00000000 00:00000000 00000000  1000        0 900 1 0 20 4\n";
  auto t = Stack::parseProcNet(tcp, false);
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].inode, 4711u);
  EXPECT_EQ(t[1].inode, 815u);

  using H = Stack::Holder;
  struct Case {
    const char* what;
    std::vector<Stack::Socket> tcp;
    int port;
    std::vector<unsigned long> child;
    H::Kind kind;
    unsigned uid;
  };
  const Case cases[] = {
      {"another account listens on the sales port", t, 8090, {815}, H::otherAccount, 65534},
      {"the shop port's socket is the server's own", t, 8095, {3, 815}, H::child, 1000},
      {"our account's socket, not the server's", t, 8095, {3, 4}, H::otherProgram, 1000},
      {"a server that ended has no sockets", t, 8095, {}, H::otherProgram, 1000},
      {"a connection to the port is no listener", {t[2]}, 8095, {900}, H::nobody, 0},
      {"nobody listens", t, 8631, {815}, H::nobody, 0},
      {"another account beside ours (IPv6 and IPv4) still wins",
       {t[1], {8095, true, 0, 77}},
       8095,
       {815},
       H::otherAccount,
       0},
  };
  for (const auto& c : cases) {
    auto h = Stack::listenerOf(c.tcp, c.port, c.child, 1000);
    EXPECT_EQ(h.kind, c.kind) << c.what;
    EXPECT_EQ(h.uid, c.uid) << c.what;
  }
}

// A socket of this process is among its descriptors under the number the tables use.
TEST(StackPorts, aProcessSocketsAreFoundByTheirNumber) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  auto mine = Stack::socketInodes(::getpid());
  EXPECT_NE(std::find(mine.begin(), mine.end(), static_cast<unsigned long>(st.st_ino)), mine.end());
  ::close(fd);
  mine = Stack::socketInodes(::getpid());
  EXPECT_EQ(std::find(mine.begin(), mine.end(), static_cast<unsigned long>(st.st_ino)), mine.end());
  EXPECT_TRUE(Stack::socketInodes(-1).empty());
}

// The refusal names the port and the account, for the cashier and for the log.
TEST(StackPorts, theRefusalNamesThePortAndTheAccount) {
  EXPECT_EQ(Stack::accountName(0), "root");
  EXPECT_EQ(Stack::accountName(4000000000u), "uid 4000000000");
  auto f = Stack::heldByOther(8095, "nobody");
  EXPECT_EQ(f.message.rfind("8095 portu bu bilgisayardaki başka bir kullanıcının (nobody) uygulaması", 0), 0u)
      << f.message;
  EXPECT_EQ(f.detail, "8095 portu başka bir kullanıcının (nobody) soketinde; yerel hizmetler başlatılmıyor");
}
