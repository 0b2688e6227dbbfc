// The database cluster opens only with its superuser's password: a random password made at the
// first start and kept in the Secret Service beside the package key, handed to the scripts as
// PGPASSWORD. A cluster made without a password (trust) is moved over at the next start, and a
// password the Secret Service lost is replaced through the cluster's own private socket.
#include <glib.h>
#include <glib/gstdio.h>
#include <libpq-fe.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "AppProc.hpp"
#include "GLibPtr.hpp"
#include "Handle.hpp"
#include "StackInternal.hpp"

namespace Stack {
namespace {

using Conn = App::Handle<PGconn, PQfinish>;

Conn connect(const DbSettings& settings) {
  const auto params = dbParams(settings);
  std::vector<const char*> keys, values;
  for (const auto& [key, value] : params) {
    keys.push_back(key.c_str());
    values.push_back(value.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  return Conn(PQconnectdbParams(keys.data(), values.data(), 0));
}

// One connection as the superuser to `host` (an address or a socket folder) on the cluster's
// port. Without `password` libpq may only take PGPASSWORD of our own environment, which the till
// does not set for itself. Over TCP the server must prove the cluster's key (verify-full against
// its own authority) before anything is sent, and a password goes out only bound to that channel.
// The connection comes back also when it failed: its status and message tell why.
Conn connectAs(const std::string& host, const std::optional<std::string>& password) {
  const bool tcp = !host.starts_with("/");
  return connect(DbSettings{host, std::to_string(pgPort), password, tcp ? "verify-full" : "disable",
                            tcp ? pgCaFile() : "", tcp && password ? "require" : "disable"});
}

bool connected(const Conn& c) {
  return c && PQstatus(c.get()) == CONNECTION_OK;
}

// Why a connection with the stored password failed: only the server's own refusal of the password
// is a lost password; a full server, a time-out or a server that cannot prove itself is not.
enum class Refusal { none, password, other };
Refusal refusal(const Conn& c) {
  if (connected(c)) return Refusal::none;
  std::string why = c ? PQerrorMessage(c.get()) : "";
  return why.find("password authentication failed") != std::string::npos ? Refusal::password : Refusal::other;
}

App::Result<void> exec(PGconn* c, const std::string& sql) {
  PGresult* r = PQexec(c, sql.c_str());
  bool ok = r && (PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK);
  PQclear(r);
  if (ok) return {};
  return App::technical(std::string("veritabanı komutu başarısız: ") + App::trim(PQerrorMessage(c)));
}

// The SCRAM-SHA-256 verifier of the password as the server keeps it (random salt), made by libpq;
// with the method named it asks the server nothing, so `c` need not be open.
App::Result<std::string> scramVerifier(PGconn* c, const std::string& password) {
  char* made = c ? PQencryptPasswordConn(c, password.c_str(), "postgres", "scram-sha-256") : nullptr;
  if (!made)
    return App::technical("parola doğrulayıcısı üretilemedi: " + App::oneLine(App::trim(c ? PQerrorMessage(c) : "")));
  std::string verifier = made;
  PQfreemem(made);
  return verifier;
}

// Sets the superuser's password as a SCRAM verifier, with statement logging off for the session:
// neither the password nor its verifier reaches the server log.
App::Result<void> setPassword(PGconn* c, const std::string& password) {
  auto made = scramVerifier(c, password);
  if (!made) return made.failure();
  const std::string& verifier = made.value();
  for (const char* quiet : {"SET log_statement = 'none'", "SET log_min_error_statement = 'panic'"})
    if (auto done = exec(c, quiet); !done) return done;
  char* literal = PQescapeLiteral(c, verifier.data(), verifier.size());
  if (!literal) return App::technical(std::string("veritabanı komutu başarısız: ") + App::trim(PQerrorMessage(c)));
  auto done = exec(c, std::string("ALTER ROLE postgres PASSWORD ") + literal);
  PQfreemem(literal);
  return done;
}

App::Result<void> writeHba() {
  return App::writeFileAtomic(pgData() + "/pg_hba.conf", hbaText(), 0600);
}

// The password opens the cluster over 127.0.0.1, and only because it was given. A reload of
// the client rules takes effect a moment later: `tries` attempts 200 ms apart.
bool accepts(const std::string& password, int tries = 1) {
  for (int i = 0; i < tries; ++i) {
    if (i) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto c = connectAs("127.0.0.1", password);
    if (connected(c) && PQconnectionUsedPassword(c.get())) return true;
  }
  return false;
}

// A private folder (0700) that is removed with everything in it when it goes out of scope.
struct TempDir {
  std::string path;
  TempDir() {
    std::string tmpl = std::string(g_get_tmp_dir()) + "/rare-pg-XXXXXX";
    if (char* p = g_mkdtemp_full(tmpl.data(), 0700)) path = p;
  }
  ~TempDir() {
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// pg_ctl on the cluster; its own error output is already in the log.
App::Result<void> pgCtl(std::vector<std::string> args, const std::string& tag) {
  args.insert(args.begin() + 1, {"-D", pgData()});
  bool start = args.front() == "start";
  auto r = App::run(pgBin() + "/pg_ctl", args, tag, {}, std::nullopt, start ? 120 : 40, !start);
  if (!r) return r.failure();
  if (r.value().status != 0) return App::technical(tag + " başarısız (kod " + std::to_string(r.value().status) + ")");
  return {};
}

// The password is lost (or another one was set by hand): the server is restarted without any
// network listener, with a socket only in a private 0700 folder and a client rule that trusts
// the superuser on that socket alone; the password is set there and the server restarted as usual.
App::Result<void> recover(const std::string& password) {
  TempDir dir;
  if (dir.path.empty()) return App::technical("geçici klasör oluşturulamadı");
  const std::string hba = dir.path + "/pg_hba.conf";
  if (auto written = App::writeFileAtomic(hba, "local all postgres trust\n"); !written) return written;
  // a server that does not stop is found by the start that follows; pg_ctl's words are in the log
  (void)pgCtl({"stop", "-m", "fast", "-w", "-t", "30"}, "pg_ctl stop");
  const std::string port = std::to_string(pgPort);
  App::Result<void> done = pgCtl({"start", "-l", App::support() + "/pg.log", "-w", "-t", "90", "-o",
                                  "-p " + port + " -c listen_addresses='' -c unix_socket_directories='" + dir.path +
                                      "' -c hba_file='" + hba + "' -c jit=off"},
                                 "pg_ctl start");
  if (done) {
    auto c = connectAs(dir.path, std::nullopt);
    done =
        connected(c)
            ? setPassword(c.get(), password)
            : App::technical("özel sokete bağlanılamadı: " + App::oneLine(App::trim(c ? PQerrorMessage(c.get()) : "")));
  }
  (void)pgCtl({"stop", "-m", "fast", "-w", "-t", "30"}, "pg_ctl stop");
  if (!done) return done;
  if (auto written = writeHba(); !written) return written;
  if (auto started =
          pgCtl({"start", "-l", App::support() + "/pg.log", "-w", "-t", "90", "-o", pgServerOptions()}, "pg_ctl start");
      !started)
    return started;
  if (!waitPort(pgPort, 30)) return App::technical("veritabanı portu açılmadı (" + port + ")");
  return {};
}

}  // namespace

std::string hbaText() {
  return "# Borvek Rare: every connection needs the cluster superuser's password.\n"
         "local   all             all                                     scram-sha-256\n"
         "host    all             all             127.0.0.1/32            scram-sha-256\n"
         "host    all             all             ::1/128                 scram-sha-256\n"
         "local   replication     all                                     scram-sha-256\n"
         "host    replication     all             127.0.0.1/32            scram-sha-256\n"
         "host    replication     all             ::1/128                 scram-sha-256\n";
}

App::Result<std::string> dbPassword() {
  std::lock_guard g(state().passwordLock);
  std::string& known = state().password;
  if (!known.empty()) return known;
  auto stored = secretRead(dbAccount);
  if (!stored) return App::fail(secretUnreachable, stored.failure().detail);
  if (stored.value() && !stored.value()->empty()) return known = *stored.value();
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) return App::fail("Veritabanı parolası üretilemedi.");
  std::string made = App::hex(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
  if (auto written = secretWrite(dbAccount, dbLabel, made); !written)
    return App::fail("Veritabanı parolası anahtar deposuna yazılamadı.", written.failure().detail);
  App::log("veritabanı parolası üretildi (anahtar deposu)");
  return known = made;
}

App::Result<void> initCluster() {
  const App::Failure failed = App::fail("Yerel veritabanı ilk kurulumu başarısız oldu.");
  auto password = dbPassword();
  if (!password) return App::fail(failed.message, password.failure().logged());
  // There is no cluster to connect to yet: a connection object libpq refuses to open (an unknown
  // TLS mode, refused before any connect) is enough for making the verifier.
  Conn unopened(PQconnectStart("sslmode=none"));
  auto verifier = scramVerifier(unopened.get(), password.value());
  if (!verifier) {
    App::log(verifier.failure().detail);
    return failed;
  }
  // initdb reads the superuser's password from a file: only its verifier is written, into a
  // private folder that goes away right after the run.
  TempDir dir;
  if (dir.path.empty()) return failed;
  const std::string pwfile = dir.path + "/pw";
  if (auto written = App::writeFileAtomic(pwfile, verifier.value() + "\n", 0600); !written)
    return App::fail(failed.message, written.failure().detail);
  auto r = App::run(
      pgBin() + "/initdb",
      {"-D", pgData(), "-U", "postgres", "--auth=scram-sha-256", "--pwfile=" + pwfile, "-E", "UTF8", "--no-locale"},
      "initdb", {}, std::nullopt, 120, true);
  ::unlink(pwfile.c_str());
  if (auto made = App::succeeded(r); !made) return App::fail(failed.message, "initdb: " + made.failure().detail);
  return {};
}

std::vector<std::pair<std::string, std::string>> dbParams(const DbSettings& s) {
  std::vector<std::pair<std::string, std::string>> p = {
      {"host", s.host},
      {"port", s.port},
      {"user", "postgres"},
      {"dbname", "postgres"},
      // libpq reads a password file whenever it has no password; a path under /dev/null is never a
      // file, so it reads none (not ~/.pgpass) and, unlike /dev/null itself, says nothing about it
      // on the till's terminal
      {"passfile", noPassFile},
      {"gssencmode", "disable"},
      {"connect_timeout", "5"},
      {"application_name", "borvek-rare"},
      {"sslmode", s.sslMode},
      {"sslrootcert", s.sslRootCert},
      {"channel_binding", s.channelBinding},
  };
  if (s.password) p.emplace_back("password", *s.password);
  return p;
}

std::optional<DbSettings> scriptDbSettings(const App::Env& env) {
  auto setting = [&env](const char* name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
  DbSettings s{setting("BORVEK_DB_HOST"), setting("BORVEK_DB_PORT"), setting("PGPASSWORD"),
               setting("PGSSLMODE"),      setting("PGSSLROOTCERT"),  setting("PGCHANNELBINDING")};
  if (s.host.empty() || s.port.empty() || s.password->empty()) return std::nullopt;
  return s;
}

App::Result<void> dbAnswers() {
  // the scripts' environment: made once by the boot before the sales page can load
  auto settings = scriptDbSettings(state().env);
  if (!settings) return App::technical("veritabanı bağlantı ayarları yok (açılış bitmedi)");
  Conn c = connect(*settings);
  if (!connected(c))
    return App::technical("veritabanına bağlanılamadı: " + App::oneLine(App::trim(c ? PQerrorMessage(c.get()) : "")));
  App::Handle<PGresult, PQclear> r(PQexec(c.get(), "SELECT 1"));
  if (!r || PQresultStatus(r.get()) != PGRES_TUPLES_OK || PQntuples(r.get()) != 1 ||
      std::string_view(PQgetvalue(r.get(), 0, 0)) != "1")
    return App::technical("veritabanı SELECT 1'e yanıt vermedi: " + App::oneLine(App::trim(PQerrorMessage(c.get()))));
  return {};
}

App::Result<void> lockDatabase() {
  const App::Failure failed =
      App::fail("Yerel veritabanı parolayla korunamadı.\n\nVeritabanı günlüğü: " + App::support() + "/pg.log");
  auto known = dbPassword();
  if (!known) return App::fail(failed.message, known.failure().logged());
  const std::string& password = known.value();
  // A cluster of an earlier version lets every local program in: set the password over that
  // connection, then require it from everyone.
  if (auto c = connectAs("127.0.0.1", std::nullopt); connected(c) && !PQconnectionUsedPassword(c.get())) {
    App::log("veritabanı parolasız bağlantı kabul ediyor; parola korumasına geçiriliyor");
    App::Result<void> moved = setPassword(c.get(), password);
    if (moved) moved = writeHba();
    if (moved) moved = exec(c.get(), "SELECT pg_reload_conf()");
    c.reset();
    if (!moved) App::log(moved.failure().detail);
    if (moved && accepts(password, 25)) {
      App::log("veritabanı parola korumasına geçirildi");
      return {};
    }
  }
  // Only the server's refusal of the stored password means it is lost. Another account can fill the
  // connection slots or stall the handshake; that is waited out, never answered with a restart.
  Refusal why = Refusal::other;
  for (int attempt = 0; attempt < 30 && why == Refusal::other; ++attempt) {
    if (attempt) std::this_thread::sleep_for(std::chrono::seconds(2));
    auto c = connectAs("127.0.0.1", password);
    if (connected(c) && PQconnectionUsedPassword(c.get())) return {};
    why = refusal(c);
    if (why == Refusal::other)
      App::log("veritabanına bağlanılamadı, 2 sn sonra yeniden denenecek: " +
               App::oneLine(App::trim(c ? PQerrorMessage(c.get()) : "")));
  }
  if (why != Refusal::password) return failed;
  App::log("veritabanı parolayı kabul etmiyor; parola kümenin özel soketi üzerinden yenileniyor");
  auto recovered = recover(password);
  if (recovered && accepts(password, 5)) {
    App::log("veritabanı parolası yenilendi");
    return {};
  }
  if (!recovered) return App::fail(failed.message, recovered.failure().detail);
  return failed;
}

}  // namespace Stack
