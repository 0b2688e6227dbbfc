// The restore on a new PC, as the cashier's user: `borvek-rare --geri-yukle FOLDER [--zaman ...]`.
// The key and the backup are checked before anything changes; the cluster is restored beside the
// data folder's own, brought to the chosen point by the database itself (its log from the backup),
// and only then put in place; a cluster already there is moved aside, never overwritten. And
// `borvek-rare --kurtarma-anahtari`, which prints the key of this till to the terminal.
#include <fcntl.h>
#include <glib.h>
#include <libpq-fe.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <regex>

#include "BackupInternal.hpp"
#include "Handle.hpp"

namespace fs = std::filesystem;

namespace Backup {
namespace {

using namespace std::chrono_literals;

// Two command-line entries, each giving the program's exit status: keyMain prints the stored key,
// restoreMain rebuilds the database from a chosen repository. restoreMain is a row of checks, each
// ending in refuse when it fails. In order: arguments, folder, the till's lock, the key, the
// backup's list and its verification. The tool then restores into a staging folder, a private
// server plays the log there, and the sales are counted. The existing data folder stays untouched
// until the renames near the end, so the order of these steps is what lets the earlier messages
// say that nothing was changed.
void say(const std::string& line) {
  std::cout << line << std::endl;
}

// The 1 it returns is the exit status, so a caller can leave with `return refuse(...)`. The detail
// goes to the log alone; the terminal gets just the message.
int refuse(const std::string& message, const std::string& detail = {}) {
  std::cerr << message << std::endl;
  App::log("geri yükleme: " + message + (detail.empty() ? "" : " (" + detail + ")"));
  return 1;
}

// The key from the terminal without echo, or a line of standard input.
std::optional<std::string> readKey() {
  std::string line;
  if (::isatty(STDIN_FILENO)) {
    std::cerr << "Kurtarma anahtarı: " << std::flush;
    termios was{};
    // The old settings are put back only if they could be read here; otherwise the echo is left as
    // it is.
    bool quiet = ::tcgetattr(STDIN_FILENO, &was) == 0;
    if (quiet) {
      termios now = was;
      now.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      ::tcsetattr(STDIN_FILENO, TCSANOW, &now);
    }
    std::getline(std::cin, line);
    // Put back straight after the read, as the terminal would stay without echo even after the
    // program ends.
    if (quiet) ::tcsetattr(STDIN_FILENO, TCSANOW, &was);
    std::cerr << std::endl;
  } else if (!std::getline(std::cin, line)) {
    // Input that ends without a line gives none, which the caller refuses in the same way as a key
    // that cannot be right.
    return std::nullopt;
  }
  return line;
}

// "YYYY-MM-DD HH:MM" as the tool's target in this machine's time zone.
std::optional<std::string> timeTarget(const std::string& text) {
  // The pattern checks the shape and strptime the ranges: "2027-1-4 9:30" fails here, "2027-13-04
  // 09:30" passes here and fails there.
  static const std::regex form(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2})");
  if (!std::regex_match(text, form)) return std::nullopt;
  std::tm tm{};
  if (!strptime(text.c_str(), "%Y-%m-%d %H:%M", &tm)) return std::nullopt;
  // -1 lets mktime work out whether summer time applies on that date.
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  if (t == -1) return std::nullopt;
  // Converted back so that %z gives the offset valid at that moment, not today's. With a zone
  // three hours ahead of UTC, "2027-01-04 14:30" becomes "2027-01-04 14:30:00+0300".
  std::tm back{};
  localtime_r(&t, &back);
  char buf[48];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:00%z", &back);
  return std::string(buf);
}

}  // namespace

// The log records that the key was printed, not the key itself.
int keyMain() {
  if (!::isatty(STDOUT_FILENO))
    return refuse("Kurtarma anahtarı yalnızca bir uçbirime yazılır (çıktı bir dosyaya ya da boruya gidiyor).");
  auto k = recoveryKey();
  if (!k) return refuse(k.failure().shown());
  std::cout << k.value() << std::endl;
  App::log("kurtarma anahtarı uçbirime yazıldı");
  return 0;
}

int restoreMain(int argc, char** argv) {
  std::optional<std::string> folderArg, when;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    // The option needs a word after it. As the last word it counts as a plain argument, so "KLASÖR
    // --zaman" ends in the usage text.
    if (a == "--zaman" && i + 1 < argc)
      when = argv[++i];
    else if (!folderArg)
      folderArg = a;
    else
      return refuse("Kullanım: borvek-rare --geri-yukle KLASÖR [--zaman \"YYYY-AA-GG SS:DD\"]");
  }
  if (!folderArg) return refuse("Kullanım: borvek-rare --geri-yukle KLASÖR [--zaman \"YYYY-AA-GG SS:DD\"]");
  std::optional<std::string> target;
  if (when) {
    target = timeTarget(*when);
    if (!target) return refuse("Zaman \"YYYY-AA-GG SS:DD\" biçiminde olmalı, örneğin \"2027-01-04 14:30\".");
  }
  std::error_code ec;
  std::string chosen = fs::absolute(*folderArg, ec).string();
  std::string repo = chosen + "/" + repoName;
  // Both the folder that holds the repository and the repository folder itself are accepted; the
  // first is tried first.
  if (!fs::is_directory(repo + "/backup", ec)) repo = chosen;
  if (!usablePath(repo) || !fs::is_directory(repo + "/backup/" + stanza, ec))
    return refuse("Bu klasörde Borvek Rare yedeği yok: " + chosen);

  // one till per data folder: none may run on it while its database is replaced
  const std::string lockPath = App::support() + "/" + App::lockName;
  // The descriptor stays open until the process ends, and the lock with it. O_CLOEXEC keeps it out
  // of the programs started below, and LOCK_NB refuses at once instead of waiting for the till to
  // close.
  int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd < 0 || ::flock(lockFd, LOCK_EX | LOCK_NB) != 0)
    return refuse("Kasa bu hesapta çalışıyor; önce kasayı tamamen kapatın (tepsi menüsü: \"Tamamen kapat\").");

  auto typed = readKey();
  auto passphrase = typed ? normalizeKey(*typed) : std::nullopt;
  if (!passphrase)
    return refuse("Kurtarma anahtarı geçersiz: 52 harf ve rakamdan oluşur (A–Z, 2–7; tireler ve boşluklar önemsiz).");

  const std::string pgBin = App::res() + "/pgsql/bin";
  const std::string pgData = App::support() + "/pgdata";
  // Beside pgdata, so that putting it in place is a rename and not a copy.
  const std::string staging = App::support() + "/pgdata.geri-yukleniyor";
  const std::string work = folder() + "/geri-yukleme";
  // What an interrupted earlier restore left goes first.
  fs::remove_all(staging, ec);
  fs::remove_all(work, ec);
  for (const char* sub : {"", "/spool", "/kilit", "/gunluk"})
    if (::g_mkdir_with_parents((work + sub).c_str(), 0700) != 0) return refuse("Geçici klasör oluşturulamadı: " + work);
  // Runs on every return from here on. The server is stopped before its folder is deleted; the
  // immediate mode is enough because that cluster is thrown away.
  struct Cleanup {
    std::string staging, work, pgBin;
    bool keep = false;
    ~Cleanup() {
      if (App::exists(staging + "/postmaster.pid"))
        (void)App::run(pgBin + "/pg_ctl", {"stop", "-D", staging, "-m", "immediate", "-w", "-t", "30"},
                       "pg_ctl stop (geri yükleme)", {}, std::nullopt, 40, true);
      std::error_code e;
      if (!keep) fs::remove_all(staging, e);
      fs::remove_all(work, e);
    }
  } cleanup{staging, work, pgBin};
  const std::string config = work + "/pgbackrest.conf";
  // The staging folder stands as the cluster folder, so the tool's restore is aimed there and not
  // at pgdata. Port 5437 is the one the temporary server gets below, and 64 << 20 is 64 MiB.
  Config conf{repo, staging, work, 5437, work, 64ull << 20};
  if (auto w = App::writeFileAtomic(config, configText(conf), 0600); !w)
    return refuse("Geçici ayar yazılamadı.", w.failure().detail);

  say("1/4 Kurtarma anahtarı deneniyor…");
  auto listed = tool({"info", "--output=json", "--log-level-console=off"}, *passphrase, 120, config);
  Info i = listed ? parseInfo(listed.value()) : Info{};
  if (!listed || i.status != 0) {
    // When the run itself failed, `i` is an empty Info without a cipher error, so the second
    // message is given with the tool's own output. A list that was read but has a status other
    // than 0 gets the first.
    if (i.cipherError || (listed && i.status != 0))
      return refuse(
          "Kurtarma anahtarı bu yedeği açmıyor (ya da yedeğin bilgi dosyaları bozuk). Hiçbir şey değiştirilmedi.",
          i.message);
    return refuse("Yedek okunamadı. Hiçbir şey değiştirilmedi.", listed ? i.message : listed.failure().detail);
  }
  if (i.backups == 0) return refuse("Bu yedekte geri yüklenecek bir yedek yok. Hiçbir şey değiştirilmedi.");

  say("2/4 Yedek doğrulanıyor…");
  auto v = tool({"verify", "--output=text", "--log-level-console=off"}, *passphrase, 3600, config);
  // A run that failed counts as a problem just like a bad finding. The terminal shows at most 400
  // bytes of it, the log the whole text.
  std::optional<std::string> problem =
      v ? verifyProblem(v.value()) : std::optional<std::string>(App::oneLine(App::trim(v.failure().detail)));
  if (problem)
    return refuse("Yedek bozuk; geri yüklenmedi, hiçbir şey değiştirilmedi.\n" + problem->substr(0, 400), *problem);

  say("3/4 Dosyalar geri yükleniyor…");
  // Without archive-mode=off the restored cluster could archive its own log into the repository it
  // is being read from.
  std::vector<std::string> args = {"restore", "--archive-mode=off", "--log-level-console=warn",
                                   "--log-level-stderr=off"};
  // Without a target the recovery plays the log to its end. With one, promote makes the server
  // leave recovery there; PostgreSQL's default is to pause at the target.
  if (target) {
    args.push_back("--type=time");
    args.push_back("--target=" + *target);
    args.push_back("--target-action=promote");
  }
  if (auto r = tool(args, *passphrase, 3600, config); !r) {
    std::string why = App::oneLine(App::trim(r.failure().detail));
    return refuse("Geri yükleme başarısız; hiçbir şey değiştirilmedi.\n" + why.substr(0, 400), why);
  }

  say("4/4 Veritabanı " + (when ? *when : std::string("yedekteki son ana")) + " kadar işleniyor…");
  const std::string sock = work + "/soket";
  if (::mkdir(sock.c_str(), 0700) != 0) return refuse("Geçici soket klasörü oluşturulamadı.");
  // The temporary server takes the postgres user without a password. It has no TCP address, and
  // its socket lies in a folder of mode 0700.
  if (auto w = App::writeFileAtomic(sock + "/pg_hba.conf", "local all postgres trust\n", 0600); !w)
    return refuse("Geçici ayar yazılamadı.", w.failure().detail);
  // a server that ended its recovery short of the chosen time: refused with the reason its log gives
  auto refusedRecovery = [](const std::string& log) -> std::optional<int> {
    // None when the log names no known reason; both callers then go on to their general message.
    if (auto why = recoveryRefusal(log))
      return refuse(*why + " Hiçbir şey değiştirilmedi.",
                    App::oneLine(log.substr(log.size() > 2000 ? log.size() - 2000 : 0)));
    return std::nullopt;
  };
  // The key is in the server's environment because the server itself runs the tool to fetch log
  // during recovery. pg_ctl waits 600 seconds and the run 620, so pg_ctl gives up first and can
  // report.
  auto started =
      App::run(pgBin + "/pg_ctl",
               {"start", "-D", staging, "-l", work + "/pg.log", "-w", "-t", "600", "-o",
                "-p 5437 -c listen_addresses='' -c unix_socket_directories='" + sock + "' -c hba_file='" + sock +
                    "/pg_hba.conf' -c archive_mode=off -c jit=off"},
               "pg_ctl start (geri yükleme)", {{"PGBACKREST_REPO1_CIPHER_PASS", *passphrase}}, std::nullopt, 620, true);
  if (!App::succeeded(started)) {
    // a recovery that cannot reach the chosen time may end before the server ever answered
    auto log = App::readFile(work + "/pg.log").value_or("");
    if (auto refused = refusedRecovery(log)) return *refused;
    App::log("geri yükleme: veritabanı günlüğü:\n" + log.substr(log.size() > 4000 ? log.size() - 4000 : 0));
    return refuse("Geri yüklenen veritabanı açılmadı; hiçbir şey değiştirilmedi. Ayrıntılar: " + App::logPath());
  }
  // -1 means the server has not been seen out of recovery. pg_ctl can return while the log is
  // still being played, so the loop asks up to 3000 times, 200 ms apart: ten minutes of pauses.
  long long count = -1, last = 0;
  for (int n = 0; n < 3000 && count < 0; ++n) {
    const char* keys[] = {"host", "port", "user", "dbname", "passfile", "sslmode", nullptr};
    // a password file that cannot exist: libpq reads none and says nothing of it
    const char* values[] = {sock.c_str(), "5437", "postgres", "borvek", "/dev/null/.pgpass", "disable", nullptr};
    App::Handle<PGconn, PQfinish> c(PQconnectdbParams(keys, values, 0));
    if (c && PQstatus(c.get()) == CONNECTION_OK) {
      App::Handle<PGresult, PQclear> r(PQexec(c.get(), "SELECT pg_is_in_recovery()"));
      // Only "f" ends the wait: counted during recovery, the sales would still lack what the
      // remaining log brings.
      if (r && PQresultStatus(r.get()) == PGRES_TUPLES_OK && std::string_view(PQgetvalue(r.get(), 0, 0)) == "f") {
        App::Handle<PGresult, PQclear> s(PQexec(c.get(), "SELECT count(*), coalesce(max(id), 0) FROM satislar"));
        if (s && PQresultStatus(s.get()) == PGRES_TUPLES_OK) {
          count = std::stoll(PQgetvalue(s.get(), 0, 0));
          last = std::stoll(PQgetvalue(s.get(), 0, 1));
        } else {
          count = 0;
        }
        // The restore leaves these settings in the cluster. restore_command points to the
        // configuration in the work folder, which Cleanup deletes.
        App::Handle<PGresult, PQclear> reset(PQexec(c.get(), "ALTER SYSTEM RESET restore_command"));
        App::Handle<PGresult, PQclear> reset2(PQexec(c.get(), "ALTER SYSTEM RESET archive_mode"));
        break;
      }
    }
    // a server that ended its recovery with an error is gone, and so is its lock file
    if (!App::exists(staging + "/postmaster.pid")) break;
    std::this_thread::sleep_for(200ms);
  }
  if (count < 0) {
    if (auto refused = refusedRecovery(App::readFile(work + "/pg.log").value_or(""))) return *refused;
  }
  // A fast stop shuts the cluster down in order, and it must be over before the folder is renamed.
  // A stop that fails is refused too, since a server may still be working in the staging folder.
  auto stopped = App::run(pgBin + "/pg_ctl", {"stop", "-D", staging, "-m", "fast", "-w", "-t", "60"},
                          "pg_ctl stop (geri yükleme)", {}, std::nullopt, 70, true);
  if (count < 0 || !App::succeeded(stopped))
    return refuse("Geri yüklenen veritabanı son ana getirilemedi; hiçbir şey değiştirilmedi. Ayrıntılar: " +
                  App::logPath());

  // the key now opens this till's backups too (the same stick can go on being its target)
  if (!secretKey()) {
    // Reached only when no key is stored, so an existing one is not replaced. A failure is just
    // logged, as the restored data does not depend on it.
    if (auto k = storeKey(*passphrase); !k) App::log("geri yükleme: anahtar saklanamadı: " + k.failure().logged());
  }
  // The time stamp in the name keeps the folders of repeated restores apart.
  if (App::present(pgData)) {
    std::string aside = pgData + ".geri-yukleme-oncesi-" + App::stamp14();
    fs::rename(pgData, aside, ec);
    if (ec) return refuse("Var olan veritabanı kenara alınamadı (" + ec.message() + "); hiçbir şey değiştirilmedi.");
    say("Var olan veritabanı kenara alındı: " + aside);
  }
  fs::rename(staging, pgData, ec);
  // This message no longer says that nothing was changed: the old database may already lie under
  // its new name.
  if (ec) return refuse("Geri yüklenen veritabanı yerine konamadı: " + ec.message());
  cleanup.keep = true;
  std::string done = "Geri yükleme tamam: " + std::to_string(count) + " satış, son satış numarası " +
                     std::to_string(last) + ". Kasayı başlatabilirsiniz.";
  say(done);
  App::log("geri yükleme: " + done);
  return 0;
}

}  // namespace Backup
