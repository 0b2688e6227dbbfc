// The backup at work. pgBackRest archives each finished piece of the write-ahead log (compressed,
// AES-256 encrypted) and makes the base backups; the shipping thread closes the log's current piece
// within half a second of a change while the target is there, once the piece before it is archived,
// so an acknowledged sale reaches the target within about a second. While the target is away the
// tool keeps at most its queue of log (archive-push-queue-max) and lets the rest go; the next backup
// after the target is back covers what was let go. Nothing here ever waits on the target in a
// sale's path: the archiving runs in the database's own archiver, the rest on the backup's two
// threads.
#include <fcntl.h>
#include <glib.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "BackupInternal.hpp"
#include "Defaults.hpp"
#include "Handle.hpp"

namespace fs = std::filesystem;

namespace Backup {

// Keeps one State for the whole process and runs the backup around it. start loads what was saved,
// finds the target, points the database's archiving and starts two workers: ship watches the
// target and closes log pieces, work makes the backups and the drills. ship tells work through
// cameBack and needBackup, set under the state's lock, and wakes it when the target returns.
// setTarget, drillNow and the worker's backups take jobLock, so one runs at a time. All runs of
// pgBackRest started here go through tool. Archiving works only when the server was started with
// serverOptions and serverEnv.
State& state() {
  static State s;
  return s;
}

namespace {

using Conn = App::Handle<PGconn, PQfinish>;
using Res = App::Handle<PGresult, PQclear>;
using namespace std::chrono_literals;

// The superuser on a socket folder; without a password (a scratch cluster's trust rule) none goes.
Conn connectSocket(const std::string& dir, int port, const std::string& db, const std::string& password) {
  // A named string, because `values` keeps a pointer into it until the connection is made.
  const std::string p = std::to_string(port);
  std::vector<const char*> keys = {
      "host", "port", "user", "dbname", "passfile", "gssencmode", "connect_timeout", "sslmode", "application_name"};
  std::vector<const char*> values = {dir.c_str(), p.c_str(), "postgres", db.c_str(),         "/dev/null",
                                     "disable",   "5",       "disable",  "borvek-rare-yedek"};
  if (!password.empty()) {
    keys.push_back("password");
    values.push_back(password.c_str());
  }
  // libpq reads both arrays up to the null keyword. The final 0 of the call makes it take the
  // database name as it stands, not as a connection string.
  keys.push_back(nullptr);
  values.push_back(nullptr);
  // Handed back even when the connection failed: callers test it with ok and can still read its
  // error text.
  return Conn(PQconnectdbParams(keys.data(), values.data(), 0));
}

bool ok(const Conn& c) {
  return c && PQstatus(c.get()) == CONNECTION_OK;
}

// The first row as text, none on an error or without rows. A database NULL arrives as an empty
// string, which stoll and stod would throw on, so the queries wrap what may be NULL in coalesce.
std::optional<std::vector<std::string>> row(PGconn* c, const std::string& sql) {
  Res r(PQexec(c, sql.c_str()));
  if (!r || PQresultStatus(r.get()) != PGRES_TUPLES_OK || PQntuples(r.get()) < 1) return std::nullopt;
  std::vector<std::string> out;
  for (int i = 0; i < PQnfields(r.get()); ++i) out.push_back(PQgetvalue(r.get(), 0, i));
  return out;
}

App::Result<void> exec(PGconn* c, const std::string& sql) {
  Res r(PQexec(c, sql.c_str()));
  // Rows count as success too, because pg_reload_conf is called through a SELECT.
  if (r && (PQresultStatus(r.get()) == PGRES_COMMAND_OK || PQresultStatus(r.get()) == PGRES_TUPLES_OK)) return {};
  return App::technical("veritabanı komutu başarısız: " + App::oneLine(App::trim(PQerrorMessage(c))));
}

// The cluster's data is copied and the lock released before connecting, so a slow connection holds
// up nobody. The lock is not recursive: a caller must not hold it.
Conn live(const std::string& db = "postgres") {
  Cluster c;
  {
    std::lock_guard g(state().lock);
    c = state().cluster;
  }
  return connectSocket(socketDir(), c.port, db, c.password);
}

// The first error line of the tool's console output, without its code.
std::string reason(const std::string& output) {
  std::istringstream in(output);
  std::string line, first;
  // A line with "ERROR: [082]: timeout" gives "timeout": the cut is three characters past the
  // start of "]: ". Without that ending, the line is kept from "ERROR" on.
  while (std::getline(in, line)) {
    auto at = line.find("ERROR: [");
    if (at == std::string::npos) continue;
    auto end = line.find("]: ", at);
    first = end == std::string::npos ? line.substr(at) : line.substr(end + 3);
    break;
  }
  // Output without an error line is used whole, as one line, and cut after 300 bytes.
  if (first.empty()) first = App::oneLine(App::trim(output));
  if (first.size() > 300) first = first.substr(0, 300) + "…";
  return first;
}

bool hasMark(const std::string& repo, const std::string& id) {
  auto text = App::readFile(repo + "/" + markName);
  // An empty id matches nothing, so an empty mark file cannot pass for this till's repository. The
  // trim drops the line break setTarget writes after the id.
  return text && !id.empty() && App::trim(*text) == id;
}

uint64_t diskTotal(const std::string& path) {
  struct statvfs v {};
  if (::statvfs(path.c_str(), &v) != 0) return 0;
  // f_blocks counts in units of f_frsize. The cast comes first so that the product is made in 64
  // bits.
  return static_cast<uint64_t>(v.f_blocks) * v.f_frsize;
}

App::Result<void> writeConfig(const std::string& repo) {
  Cluster c;
  {
    std::lock_guard g(state().lock);
    c = state().cluster;
  }
  for (const char* sub : {"/spool", "/kilit", "/gunluk"})
    if (::g_mkdir_with_parents((folder() + sub).c_str(), 0700) != 0) return App::errnoFailure(folder() + sub, errno);
  // The disk measured is the one with the till's data, because log waiting for an absent target
  // piles up there, not on the target.
  Config conf{repo, c.pgData, socketDir(), c.port, folder(), queueMax(diskTotal(App::support()))};
  // The database's archiver may start the tool at any moment, hence the atomic write.
  return App::writeFileAtomic(configPath(), configText(conf), 0600);
}

// Where the chosen folder's repository is now, when its mark is there.
std::optional<std::string> locate(const Saved& s) {
  if (s.target.empty()) return std::nullopt;
  // Read anew at each call, so a disk mounted elsewhere since the last look is found. The first
  // candidate with the right mark wins; a folder with another till's mark is passed over.
  auto mounts = parseMounts(App::readFile("/proc/self/mountinfo").value_or(""));
  for (const auto& folder : candidates(mounts, s.target, s.relative))
    if (hasMark(folder + "/" + repoName, s.id)) return folder + "/" + repoName;
  return std::nullopt;
}

// The cluster's archiving: into the tool with the till's configuration, or (no target) nowhere.
App::Result<void> pointArchive(bool target) {
  auto c = live();
  if (!ok(c)) return App::technical("yedek: veritabanına bağlanılamadı: " + App::oneLine(PQerrorMessage(c.get())));
  // /bin/true reports success at once, so the server counts each piece as archived and can recycle
  // it instead of keeping it.
  std::string command = target ? archiveCommand(configPath()) : "/bin/true";
  // ALTER SYSTEM takes no query parameters, so the command is quoted as a literal; libpq allocated
  // that text and PQfreemem releases it.
  char* literal = PQescapeLiteral(c.get(), command.data(), command.size());
  if (!literal) return App::technical("yedek: arşiv komutu hazırlanamadı");
  auto done = exec(c.get(), std::string("ALTER SYSTEM SET archive_command = ") + literal);
  PQfreemem(literal);
  // A reload is enough for archive_command. archive_mode needs a server start, which is why it is
  // among serverOptions.
  if (done) done = exec(c.get(), "SELECT pg_reload_conf()");
  return done;
}

App::Result<Info> info(const std::string& passphrase) {
  auto out = tool({"info", "--output=json", "--log-level-console=off"}, passphrase, 60);
  if (!out) return out.failure();
  // Text that cannot be read is not a failure here; it gives an Info with status -1.
  return parseInfo(out.value());
}

App::Result<void> backupNow(Due kind, const std::string& passphrase, const std::function<void(double)>& progress) {
  // Tells the watcher to end. With a progress function, a second thread asks the tool twice a
  // second for the share done, so the function is called from that thread while the backup runs.
  std::atomic<bool> done{false};
  std::thread watcher;
  if (progress)
    watcher = std::thread([&] {
      while (!done) {
        std::this_thread::sleep_for(500ms);
        // Looked at again after the pause, to spare one more run of the tool once the backup has
        // ended.
        if (done) break;
        if (auto i = info(passphrase); i && i.value().running) progress(*i.value().running);
      }
    });
  const char* type = kind == Due::full ? "--type=full" : "--type=incr";
  App::log(std::string("yedek alınıyor (") + (kind == Due::full ? "tam" : "artımlı") + ")");
  auto out = tool({"backup", type, "--log-level-console=warn", "--log-level-stderr=off"}, passphrase, 6 * 3600);
  // Set on success and on failure alike, as the join would otherwise never return. The join comes
  // before progress(1), so no older share can follow the final 1.
  done = true;
  if (watcher.joinable()) watcher.join();
  if (!out) return App::fail("Yedek alınamadı: " + reason(out.failure().detail), out.failure().detail);
  if (progress) progress(1);
  App::log("yedek alındı");
  return {};
}

// Binding to port 0 lets the kernel pick a free number, which is read back; 0 means failure. The
// drill's server listens on no TCP address, so the number only tells its socket file apart.
int sparePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// The running server archives (archive_mode=on) and has the key in its environment.
bool serverCanArchive(const std::string& pgData) {
  // postmaster.opts holds the command line of the server's last start, where the option from
  // serverOptions shows up.
  if (App::readFile(pgData + "/postmaster.opts").value_or("").find("archive_mode=on") == std::string::npos)
    return false;
  auto lock = App::readFile(pgData + "/postmaster.pid");
  if (!lock) return false;
  // The first line of postmaster.pid is the server's process number. /proc gives the environment
  // that process was started with; only the variable's presence is tested, not its value.
  std::string pid = lock->substr(0, lock->find('\n'));
  auto environ = App::readFile("/proc/" + pid + "/environ");
  return environ && environ->find("PGBACKREST_REPO1_CIPHER_PASS=") != std::string::npos;
}

void saveState() {
  Saved s;
  {
    std::lock_guard g(state().lock);
    // Copied under the lock and written outside it, so the other threads do not wait for the disk.
    s = state().saved;
  }
  if (auto r = save(s); !r) App::log("yedek durumu yazılamadı: " + r.failure().logged());
}

}  // namespace

App::Result<std::string> tool(const std::vector<std::string>& args, const std::string& passphrase, double timeout,
                              const std::string& config) {
  // The configuration and the stanza come before the command. The pattern in stop matches the
  // command line in this order, so a change here needs the same change there.
  std::vector<std::string> full = {"--config=" + config, "--stanza=" + stanza};
  full.insert(full.end(), args.begin(), args.end());
  // The key goes through the environment because arguments can be read in the process list.
  App::Env env{{"PGBACKREST_REPO1_CIPHER_PASS", passphrase}};
  {
    // tool takes the state's lock for a moment, so it must not be called with that lock held.
    std::lock_guard g(state().lock);
    if (!state().cluster.password.empty()) env["PGPASSWORD"] = state().cluster.password;
  }
  auto r = App::run(toolPath, full, "pgbackrest", env, std::nullopt, timeout, true);
  if (!r) return r.failure();
  // The whole output becomes the failure's detail, from which reason picks the error line.
  if (r.value().status != 0)
    return App::technical(r.value().output.empty() ? "pgbackrest çıkış kodu " + std::to_string(r.value().status)
                                                   : r.value().output);
  return r.value().output;
}

std::string socketDir() {
  std::string dir = App::support() + "/pgsoket";
  // Called for each connection, so the folder is normally there already. The chmod that follows
  // also corrects the mode of an existing folder, which mkdir leaves alone.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) App::log("yedek: soket klasörü oluşturulamadı: " + dir);
  ::chmod(dir.c_str(), 0700);
  return dir;
}

std::string serverOptions() {
  // Begins with a space so that it can be appended to other options.
  return " -c unix_socket_directories='" + socketDir() + "' -c unix_socket_permissions=0700 -c archive_mode=on";
}

App::Result<App::Env> serverEnv() {
  // The server hands its environment on to the archive command, which is how the tool gets the key
  // there. Without a key this fails instead of returning an empty environment.
  auto k = key();
  if (!k) return k.failure();
  return App::Env{{"PGBACKREST_REPO1_CIPHER_PASS", k.value()}};
}

Status status() {
  Status s;
  std::lock_guard g(state().lock);
  s.configured = !state().saved.target.empty();
  s.present = state().present;
  s.target = state().saved.target;
  // The time of the last archived log piece, not of the last base backup: it shows how far the
  // sales have reached the target. The drill's time is likewise that of the last one passed.
  s.lastBackup = state().lastArchived;
  s.lastDrill = state().saved.lastDrillPassed;
  return s;
}

std::string statusLine() {
  return statusText(status(), Clock::now());
}

std::optional<std::string> takeUnshownKey() {
  std::lock_guard g(state().lock);
  auto k = std::move(state().unshownKey);
  // A moved-from optional still holds a value, so it is emptied here; the key is handed out once.
  state().unshownKey.reset();
  return k;
}

// Returns the recovery key's text while it has not been shown yet, otherwise an empty string.
// jobLock is held to the end, so no scheduled backup or drill runs during the set-up and its first
// full backup.
App::Result<std::string> setTarget(const std::string& chosen, const std::function<void(double)>& progress) {
  std::lock_guard job(state().jobLock);
  const App::Failure refused = App::fail("Bu klasöre yedek alınamaz:\n" + chosen);
  std::error_code ec;
  if (!usablePath(chosen) || !fs::is_directory(chosen, ec)) return App::fail(refused.message, "klasör yok");
  // Links and ".." are resolved before the comparison with the till's own folder, and the mount
  // search below needs the real path too.
  std::string target = fs::canonical(chosen, ec).string();
  if (ec) return App::fail(refused.message, ec.message());
  // The slash matters: with a data folder /x/kasa, /x/kasa/yedek is refused while /x/kasa-2 is
  // allowed.
  if (target == App::support() || target.starts_with(App::support() + "/"))
    return App::fail("Yedek, kasanın kendi veri klasörüne alınamaz; başka bir disk ya da bellek seçin.");
  auto passphrase = key();
  if (!passphrase) return passphrase.failure();
  const std::string repo = target + "/" + repoName;
  if (::mkdir(repo.c_str(), 0700) != 0 && errno != EEXIST) return App::errnoFailure(repo, errno);
  Saved s;
  {
    std::lock_guard g(state().lock);
    s = state().saved;
  }
  // a repository this till (or the one restored here) began keeps its mark
  std::string id = App::trim(App::readFile(repo + "/" + markName).value_or(""));
  if (id.empty()) {
    unsigned char raw[16];
    // 16 random bytes, written as 32 hex digits.
    if (RAND_bytes(raw, sizeof raw) != 1) return App::technical("kimlik üretilemedi");
    id = App::hex(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
    if (auto w = App::writeFileAtomic(repo + "/" + markName, id + "\n", 0600); !w)
      return App::fail(refused.message, w.failure().detail);
  }
  auto mounts = parseMounts(App::readFile("/proc/self/mountinfo").value_or(""));
  auto m = mountOf(mounts, target);
  s.target = target;
  // The path inside the file system lets locate find the folder when the disk is mounted at
  // another point. Without a known mount it stays empty.
  s.relative = m ? insideFs(*m, target) : "";
  s.id = id;
  // stanza-create reads this configuration, so it is written first. The state takes the new target
  // only after the tool has accepted the repository.
  if (auto w = writeConfig(repo); !w) return w.failure();
  if (auto r = tool({"stanza-create", "--log-level-console=warn", "--log-level-stderr=off"}, passphrase.value(), 120);
      !r)
    return App::fail("Yedek klasörü hazırlanamadı: " + reason(r.failure().detail), r.failure().detail);
  {
    std::lock_guard g(state().lock);
    state().saved = s;
    state().present = true;
    state().repo = repo;
  }
  saveState();
  // Archiving is switched to the tool after stanza-create, because the tool archives only into a
  // stanza that exists.
  if (!serverCanArchive(state().cluster.pgData))
    App::log("UYARI: veritabanı yedek anahtarı olmadan çalışıyor; yedek bir sonraki başlatmada sürer");
  else if (auto p = pointArchive(true); !p)
    App::log(p.failure().logged());
  App::log("yedek hedefi: " + target);
  // The target is already saved by now, so after a failure here the worker can still make the
  // backup later. keyShown also stays as it was, and a later call that succeeds returns the key.
  if (auto b = backupNow(Due::full, passphrase.value(), progress); !b) return b.failure();
  std::string shown;
  {
    std::lock_guard g(state().lock);
    if (!state().saved.keyShown) {
      state().saved.keyShown = true;
      shown = keyText(passphrase.value());
    }
  }
  saveState();
  state().wake.notify_all();
  return shown;
}

App::Result<void> drillNow() {
  std::lock_guard job(state().jobLock);
  // The start counts as the drill's time, whether it passes or fails.
  const auto started = Clock::now();
  auto passphrase = secretKey();
  // Leaves before anything is recorded: a missing target neither counts as a drill nor moves the
  // next one.
  if (!state().present) return App::fail("Yedek hedefi yok; yedek diskini ya da belleği takın.");
  // A lambda, so that each early return still reaches the recording below, after Cleanup has
  // stopped and removed the scratch cluster.
  auto result = [&]() -> App::Result<std::string> {
    if (!passphrase) return App::fail("yedek anahtarı anahtar deposunda yok");
    if (!state().present) return App::fail("yedek hedefi yok");
    // what the live database has at this moment must be in the backup
    long long liveLast = 0;
    {
      auto c = live("borvek");
      if (!ok(c)) return App::fail("kasanın veritabanına bağlanılamadı");
      auto r = row(c.get(), "SELECT coalesce(max(id), 0) FROM satislar");
      if (!r) return App::fail("kasanın satışları okunamadı");
      // Read before the log is closed, so the piece closed next, or one before it, holds this
      // sale.
      liveLast = std::stoll((*r)[0]);
      auto seg = row(c.get(), "SELECT pg_walfile_name(pg_switch_wal())");
      if (!seg) return App::fail("günlük kapatılamadı");
      bool archived = false;
      // 300 looks 200 ms apart, so about a minute.
      for (int i = 0; i < 300 && !archived && !state().stopping; ++i) {
        auto a = row(c.get(), "SELECT coalesce(last_archived_wal, '') FROM pg_stat_archiver");
        // Segment names are 24 hex digits of fixed width, so text order is log order: when waiting
        // for one ending in 09, a last archived 0A is enough. The cut drops suffixes such as
        // ".backup".
        archived = a && (*a)[0].substr(0, 24) >= (*seg)[0];
        if (!archived) std::this_thread::sleep_for(200ms);
      }
      if (!archived) return App::fail("günlük yedeğe ulaşmadı (" + (*seg)[0] + ")");
    }
    auto v = tool({"verify", "--output=text", "--log-level-console=off"}, *passphrase, 1800);
    if (!v) return App::fail("doğrulama başarısız: " + reason(v.failure().detail));
    if (auto problem = verifyProblem(v.value())) return App::fail("doğrulama başarısız: " + *problem);
    const std::string scratch = folder() + "/deneme";
    const std::string sock = folder() + "/deneme-soket";
    std::error_code ec;
    // the scratch server of a drill the till was killed in lives on by itself: stopped first
    if (App::exists(scratch + "/postmaster.pid"))
      (void)App::run(state().cluster.pgBin + "/pg_ctl", {"stop", "-D", scratch, "-m", "immediate", "-w", "-t", "30"},
                     "pg_ctl stop (önceki deneme)", {}, std::nullopt, 40, true);
    fs::remove_all(scratch, ec);
    fs::remove_all(sock, ec);
    // Made before the restore, so a half-restored folder goes as well. The server's log lies
    // outside the scratch folder and is still there afterwards.
    struct Cleanup {
      std::string scratch, sock, bin;
      ~Cleanup() {
        if (App::exists(scratch + "/postmaster.pid"))
          (void)App::run(bin + "/pg_ctl", {"stop", "-D", scratch, "-m", "immediate", "-w", "-t", "30"},
                         "pg_ctl stop (deneme)", {}, std::nullopt, 40, true);
        std::error_code e;
        fs::remove_all(scratch, e);
        fs::remove_all(sock, e);
      }
    } cleanup{scratch, sock, state().cluster.pgBin};
    if (::mkdir(sock.c_str(), 0700) != 0) return App::fail("deneme soketi hazırlanamadı");
    // the scratch cluster fetches its log with a lock and spool of its own: the live cluster's archiving
    // holds the tool's archive lock meanwhile
    if (auto r =
            tool({"restore", "--pg1-path=" + scratch, "--archive-mode=off", "--lock-path=" + folder() + "/deneme-kilit",
                  "--log-level-console=warn", "--log-level-stderr=off"},
                 *passphrase, 3600);
        !r)
      return App::fail("geri yükleme başarısız: " + reason(r.failure().detail));
    if (auto w = App::writeFileAtomic(sock + "/pg_hba.conf", "local all postgres trust\n", 0600); !w)
      return App::fail("deneme kümesi hazırlanamadı");
    const int port = sparePort();
    auto started =
        App::run(state().cluster.pgBin + "/pg_ctl",
                 {"start", "-D", scratch, "-l", folder() + "/deneme.log", "-w", "-t", "300", "-o",
                  "-p " + std::to_string(port) + " -c listen_addresses='' -c unix_socket_directories='" + sock +
                      "' -c hba_file='" + sock + "/pg_hba.conf' -c archive_mode=off -c jit=off"},
                 "pg_ctl start (deneme)", {{"PGBACKREST_REPO1_CIPHER_PASS", *passphrase}}, std::nullopt, 320, true);
    if (!App::succeeded(started)) return App::fail("deneme kümesi başlamadı (" + folder() + "/deneme.log)");
    std::optional<std::vector<std::string>> restored;
    // pg_ctl can return while recovery still runs, so the sales are read only once the server
    // reports "f". 1500 looks 200 ms apart give about five minutes, and a stop ends the wait.
    for (int i = 0; i < 1500 && !state().stopping; ++i) {
      auto c = connectSocket(sock, port, "borvek", "");
      if (ok(c)) {
        auto r = row(c.get(), "SELECT pg_is_in_recovery()");
        if (r && (*r)[0] == "f") {
          restored = row(c.get(), "SELECT count(*), coalesce(max(id), 0) FROM satislar");
          break;
        }
      }
      // a scratch server that ended its recovery with an error is gone, and so is its lock file
      if (!App::exists(scratch + "/postmaster.pid")) break;
      std::this_thread::sleep_for(200ms);
    }
    if (!restored) {
      auto log = App::readFile(folder() + "/deneme.log").value_or("");
      // The last FATAL entry is the one nearest the server's end; 200 bytes of it go into the
      // message.
      auto fatal = log.rfind("FATAL:");
      return App::fail("geri yüklenen satışlar okunamadı" +
                       (fatal == std::string::npos ? std::string() : ": " + App::oneLine(log.substr(fatal, 200))));
    }
    const long long count = std::stoll((*restored)[0]), last = std::stoll((*restored)[1]);
    // The backup may hold more than was noted at the start, never less: with 120 noted, 121 passes
    // because a sale came in meanwhile, and 118 fails.
    if (last < liveLast)
      return App::fail("yedekteki son satış " + std::to_string(last) + ", kasadaki " + std::to_string(liveLast));
    auto c = live("borvek");
    // Counted only up to the restored cluster's last sale, so sales made during the drill do not
    // look like missing ones.
    auto liveCount =
        ok(c) ? row(c.get(), "SELECT count(*) FROM satislar WHERE id <= " + std::to_string(last)) : std::nullopt;
    if (!liveCount) return App::fail("kasanın satışları okunamadı");
    if (std::stoll((*liveCount)[0]) != count)
      return App::fail("yedekte " + std::to_string(count) + " satış, kasada " + (*liveCount)[0]);
    return std::to_string(count) + " satış, son satış numarası " + std::to_string(last);
  }();
  bool sameFailure;
  {
    std::lock_guard g(state().lock);
    // Compared before the stored text is replaced below; afterwards the two would always be equal.
    sameFailure = !result && state().saved.lastDrillFailure == result.failure().message;
    state().saved.lastDrill = started;
    if (result) {
      state().saved.lastDrillPassed = started;
      state().saved.lastDrillFailure.clear();
    } else {
      state().saved.lastDrillFailure = result.failure().message;
    }
  }
  saveState();
  if (!result) {
    // a drill that fails for the reason the last one did is logged, the owner was told already
    if (sameFailure)
      App::log("UYARI: yedek yine doğrulanamadı: " + result.failure().message);
    else
      App::warn("Yedek doğrulanamadı: " + result.failure().message);
    return App::fail("Yedek doğrulanamadı: " + result.failure().message, result.failure().detail);
  }
  App::log("yedek doğrulandı: " + result.value());
  return {};
}

namespace {

// The shipping thread: finds the target (also under another mount path), keeps the tool's
// configuration pointing at it, closes the log's current piece soon after each change, reads the
// archiver's last success for the tray, and warns of a target away for a day.
void ship() {
  Conn c;
  // Empty until a first position has been read, which then serves as the starting point.
  std::string lastLsn;
  std::string pending;  // the piece closed last, until the archive has it
  // An hour back, so that the first turn looks for the target without waiting.
  auto lastSwitch = std::chrono::steady_clock::now() - 1h;
  auto lastLook = std::chrono::steady_clock::now() - 1h;
  AwayWarn away(day());
  // -1 means no reading yet. The first count is only a starting point, so failures from before
  // this thread ran do not ask for a backup.
  long long failedCount = -1;  // the archiver's failures so far
  {
    std::lock_guard g(state().lock);
    // Taken over from the last run, so a restart does not begin the day of absence again.
    away.since = state().saved.awaySince;
    away.warned = state().saved.awayWarned;
  }
  while (!state().stopping) {
    const auto now = std::chrono::steady_clock::now();
    Saved s;
    bool present;
    {
      std::lock_guard g(state().lock);
      s = state().saved;
      present = state().present;
    }
    // The loop turns about ten times a second, but the mounts are searched at most once a second.
    if (!s.target.empty() && now - lastLook >= 1s) {
      lastLook = now;
      auto repo = locate(s);
      bool was = present;
      present = repo.has_value();
      std::string before;
      {
        std::lock_guard g(state().lock);
        before = state().repo;
      }
      // Found for the first time or under another path: the configuration is rewritten so that the
      // archiver's next run goes to the right place.
      if (repo && *repo != before) {
        if (auto w = writeConfig(*repo); !w) App::log(w.failure().logged());
        if (!before.empty()) App::log("yedek hedefi başka bir yerde bulundu: " + *repo);
      }
      if (was && !present) App::log("yedek hedefi yok: " + s.target);
      if (!was && present) App::log("yedek hedefi yerinde: " + *repo);
      bool warn = away.look(present, Clock::now());
      {
        std::lock_guard g(state().lock);
        state().present = present;
        if (repo) state().repo = *repo;
        // The state file is written only when one of these times changed, not at every look.
        bool changed = state().saved.awaySince != away.since || state().saved.awayWarned != away.warned;
        state().saved.awaySince = away.since;
        state().saved.awayWarned = away.warned;
        // Only the step from away to present sets this, not each look that finds the target.
        if (!was && present) state().cameBack = true;
        if (changed) {
          Saved copy = state().saved;
          if (auto r = save(copy); !r) App::log(r.failure().logged());
        }
      }
      if (warn)
        App::warn("Yedek hedefine bir gündür ulaşılamıyor: " + s.target + "\n\nYedek diskini ya da belleği takın.");
      if (!was && present) state().wake.notify_all();
    }
    if (!s.target.empty() && present) {
      if (!ok(c)) {
        c = live();
        pending.clear();  // a server started again counts its archiving afresh
      }
      if (ok(c)) {
        auto r = row(c.get(),
                     "SELECT pg_current_wal_insert_lsn(), coalesce(extract(epoch FROM last_archived_time), 0), "
                     "failed_count, coalesce(last_archived_wal, '') FROM pg_stat_archiver");
        if (!r) {
          // Dropping the connection makes the next turn connect again.
          c.reset();
        } else {
          double archived = std::stod((*r)[1]);
          long long failures = std::stoll((*r)[2]);
          // One more failure than at the last look means log may have been let go, so the worker
          // is asked for a backup even if the target never seemed away.
          if (failedCount >= 0 && failures > failedCount) {
            std::lock_guard g(state().lock);
            state().needBackup = true;
          }
          failedCount = failures;
          // 0 stands for a server that has archived nothing yet; the time known so far is then
          // kept.
          if (archived > 0) {
            std::lock_guard g(state().lock);
            state().lastArchived = Time(std::chrono::milliseconds(static_cast<long long>(archived * 1000)));
          }
          auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now - lastSwitch);
          if (!lastLsn.empty() && closeNow((*r)[0] != lastLsn, since, pending, (*r)[3])) {
            // The position is read again after the switch. Compared with the older one, the switch
            // itself would look like a change, and an idle database would keep closing pieces.
            auto sw = row(c.get(), "SELECT pg_walfile_name(pg_switch_wal()), pg_current_wal_insert_lsn()");
            // Set even when the query failed, so the next try also keeps its distance.
            lastSwitch = now;
            if (sw) {
              pending = (*sw)[0];
              lastLsn = (*sw)[1];
            }
          } else if (lastLsn.empty()) {
            lastLsn = (*r)[0];
          }
        }
      }
    }
    std::unique_lock g(state().lock);
    // Sets the pace of the loop; a stop ends the pause early.
    state().wake.wait_for(g, 100ms, [] { return state().stopping.load(); });
  }
}

// The worker: the first backup of a target set in defaults.ini, then the schedule's backups and the
// weekly drill, looking every half minute (and when the target comes back).
void work() {
  if (auto wanted = Defaults::getString(targetKey); wanted && !wanted->empty()) {
    std::string current;
    {
      std::lock_guard g(state().lock);
      current = state().saved.target;
    }
    std::error_code ec;
    // The weak form also resolves a path whose disk is not there, so an absent target that was
    // saved before still compares equal and is not set up again.
    auto canonical = fs::weakly_canonical(*wanted, ec).string();
    if (canonical != current) {
      App::log("yedek hedefi ayarlardan: " + *wanted);
      auto set = setTarget(*wanted, {});
      if (!set)
        App::warn(set.failure().shown());
      else if (!set.value().empty()) {
        std::lock_guard g(state().lock);
        // Nobody is waiting for the result on this thread, so the key is kept until takeUnshownKey
        // fetches it.
        state().unshownKey = set.value();
      }
    }
  }
  while (!state().stopping) {
    bool present, cameBack;
    std::optional<Time> lastDrill;
    {
      std::lock_guard g(state().lock);
      present = state().present && !state().saved.target.empty();
      // Both reasons lead to the same extra backup, but they are cleared at different points
      // below.
      cameBack = state().cameBack || state().needBackup;
      lastDrill = state().saved.lastDrill;
    }
    if (present) {
      if (auto passphrase = secretKey()) {
        // When a set-up or a drill started elsewhere is running, this round is skipped instead of
        // waiting for it.
        std::unique_lock job(state().jobLock, std::try_to_lock);
        if (job) {
          auto i = info(*passphrase);
          if (i) {
            Due due = backupDue(i.value(), Clock::now(), cameBack);
            {
              std::lock_guard g(state().lock);
              // Cleared once the decision is made. If the backup then fails, needBackup carries
              // the demand on until one succeeds.
              state().cameBack = false;
            }
            if (due != Due::none) {
              auto b = backupNow(due, *passphrase, {});
              if (b) {
                std::lock_guard g(state().lock);
                state().needBackup = false;
              } else {
                // tried again at the next look
                App::log(b.failure().logged());
                std::lock_guard g(state().lock);
                state().needBackup = true;
              }
            }
          }
          // drillNow takes jobLock itself, so keeping it here would block this thread for good.
          job.unlock();
          if (!state().stopping && drillDue(lastDrill, Clock::now(), day())) (void)drillNow();
        }
      }
    }
    std::unique_lock g(state().lock);
    // needBackup is left out of the condition on purpose of pacing: a failed backup is tried after
    // the half minute, not at once.
    state().wake.wait_for(g, 30s, [] { return state().stopping.load() || state().cameBack; });
  }
}

}  // namespace

void start(const Cluster& cluster) {
  {
    std::lock_guard g(state().lock);
    // A second call changes nothing.
    if (state().started) return;
    state().started = true;
    state().cluster = cluster;
    state().saved = loadSaved();
  }
  Saved s = state().saved;
  auto repo = locate(s);
  if (repo) {
    // Written at each start, since the port, the folders or the target's path may differ from last
    // time.
    if (auto w = writeConfig(*repo); !w) App::log(w.failure().logged());
    std::lock_guard g(state().lock);
    state().present = true;
    state().repo = *repo;
  }
  // a server that runs without log archiving or without the key in its environment (one left
  // running by an earlier version, or started while the Secret Service could not answer) would keep
  // every piece of log it cannot archive: it archives nowhere until its next start
  bool ready = serverCanArchive(cluster.pgData);
  if (!s.target.empty() && !ready)
    App::log("UYARI: veritabanı yedek anahtarı olmadan çalışıyor; yedek bir sonraki başlatmada sürer");
  if (auto p = pointArchive(!s.target.empty() && ready); !p) App::log(p.failure().logged());
  if (!s.target.empty()) App::log(repo ? "yedek hedefi yerinde: " + *repo : "yedek hedefi yok: " + s.target);
  // The workers come last, as they rely on the saved state and the target found above.
  state().shipper = std::make_unique<App::Worker>("yedek gönderimi");
  state().worker = std::make_unique<App::Worker>("yedekleme");
  if (auto r = state().shipper->start(ship); !r) App::log(r.failure().logged());
  if (auto r = state().worker->start(work); !r) App::log(r.failure().logged());
}

void stop() {
  // Set before the wake-up, because the waiting threads test this flag when they are woken.
  state().stopping = true;
  state().wake.notify_all();
  // a backup, verification or restore of the drill in progress stops (the tool leaves a backup it
  // can resume); the database's archiving is not among them
  (void)App::run(
      "/usr/bin/pkill",
      {"-TERM", "-u", std::to_string(::getuid()), "-f",
       "^" + toolPath + " --config=" + configPath() + " --stanza=" + stanza + " (backup|verify|restore|info)"},
      "pkill", {}, std::nullopt, 5, true);
  // a stop also ends the workers' runs of the tool at once
  for (auto* w : {state().shipper.get(), state().worker.get()})
    if (w) w->requestStop();
  // Both were asked to stop beforehand, so they wind down side by side. The wait is at most two
  // seconds for each, and one that does not end is only logged.
  for (auto* w : {state().shipper.get(), state().worker.get()})
    if (w && !w->stop(std::chrono::seconds(2))) App::log(w->name() + " durmadı; kapanış beklemeden sürüyor");
}

void resetForTest() {
  // The workers are asked to end before the state is cleared. `stopping` has to be reset here, as
  // start does not do it and new workers would end at once.
  stop();
  state().stopping = false;
  std::lock_guard g(state().lock);
  state().started = false;
  state().saved = {};
  state().present = false;
  state().repo.clear();
}

}  // namespace Backup
