// The database connections' settings: one builder for the boot's own connections and the update
// proof's (the scripts' settings), and libpq never reading or complaining about a password file.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "Handle.hpp"
#include "StackInternal.hpp"
#include "support.hpp"

namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

std::map<std::string, std::string> asMap(const Params& p) {
  return {p.begin(), p.end()};
}

// What libpq writes on standard error while it makes (and fails) one connection with `params`.
std::string stderrOfConnect(const Params& params) {
  std::vector<const char*> keys, values;
  for (const auto& [k, v] : params) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  const std::string file = testsupport::tempDir("pq-stderr") + "/err.txt";
  std::fflush(stderr);
  int saved = ::dup(2);
  FILE* out = std::fopen(file.c_str(), "w");
  ::dup2(::fileno(out), 2);
  {
    App::Handle<PGconn, PQfinish> c(PQconnectdbParams(keys.data(), values.data(), 0));
    EXPECT_NE(PQstatus(c.get()), CONNECTION_OK);  // nobody listens on port 1
  }
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::fclose(out);
  std::stringstream text;
  text << std::ifstream(file).rdbuf();
  return text.str();
}

}  // namespace

TEST(StackDb, theScriptsSettingsMakeTheProofsConnection) {
  const App::Env env = {{"BORVEK_DB_HOST", "127.0.0.1"},
                        {"BORVEK_DB_PORT", "5437"},
                        {"PGPASSWORD", "gizli"},
                        {"PGSSLMODE", "verify-full"},
                        {"PGSSLROOTCERT", "/ca.crt"},
                        {"PGCHANNELBINDING", "require"},
                        {"PHPRC", "/php"}};
  auto s = Stack::scriptDbSettings(env);
  ASSERT_TRUE(s);
  auto p = Stack::dbParams(*s);
  EXPECT_EQ(asMap(p), (std::map<std::string, std::string>{{"host", "127.0.0.1"},
                                                          {"port", "5437"},
                                                          {"user", "postgres"},
                                                          {"dbname", "postgres"},
                                                          {"password", "gizli"},
                                                          {"passfile", Stack::noPassFile},
                                                          {"gssencmode", "disable"},
                                                          {"connect_timeout", "5"},
                                                          {"application_name", "borvek-rare"},
                                                          {"sslmode", "verify-full"},
                                                          {"sslrootcert", "/ca.crt"},
                                                          {"channel_binding", "require"}}));
  EXPECT_EQ(p.size(), 12u);  // no key twice
  // before the boot has made them there is nothing to connect with
  for (const char* missing : {"BORVEK_DB_HOST", "BORVEK_DB_PORT", "PGPASSWORD"}) {
    App::Env partial = env;
    partial.erase(missing);
    EXPECT_FALSE(Stack::scriptDbSettings(partial)) << missing;
    partial[missing] = "";
    EXPECT_FALSE(Stack::scriptDbSettings(partial)) << missing;
  }
  // without a password none is named: libpq may take only PGPASSWORD
  auto without =
      asMap(Stack::dbParams(Stack::DbSettings{"/tmp/soket", "5437", std::nullopt, "disable", "", "disable"}));
  EXPECT_EQ(without.count("password"), 0u);
  EXPECT_EQ(without.at("sslmode"), "disable");
}

// A connection without a password makes libpq look for a password file: the one it is given can
// never be a file, so nothing is read and nothing is printed on the till's terminal (/dev/null
// itself, which it once was, made libpq warn at every start).
TEST(StackDb, noPasswordFileIsReadOrComplainedAbout) {
  ::unsetenv("PGPASSWORD");
  const Stack::DbSettings s{"127.0.0.1", "1", std::nullopt, "disable", "", "disable"};
  EXPECT_EQ(stderrOfConnect(Stack::dbParams(s)), "");
  Params devNull = Stack::dbParams(s);
  for (auto& [k, v] : devNull)
    if (k == "passfile") v = "/dev/null";
  EXPECT_NE(stderrOfConnect(devNull).find("password file \"/dev/null\" is not a plain file"), std::string::npos);
}
