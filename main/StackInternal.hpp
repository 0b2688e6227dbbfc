// The stack's own names: layout, owned children, the boot's steps, key custody, the database
// password and TLS, the stale lock file. For the stack's files and their tests only; the rest of
// the till uses Stack.hpp.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "App.hpp"
#include "AppProc.hpp"
#include "Result.hpp"
#include "Stack.hpp"

namespace Stack {

// Key store item of the package key.
inline const std::string kcService = "com.zenarteks.borvekkasa";
inline const std::string kcAccount = "bpack";
inline const std::string kcLabel = "Borvek Rare paket anahtarı";
// The cashier's text when the Secret Service cannot be asked: nothing stored there is read, and
// nothing is made in its place.
inline const std::string secretUnreachable =
    "Sistemin anahtar deposuna (Secret Service) ulaşılamadı; anahtarlık kilitli ya da kapalı olabilir.\n\n"
    "Oturumu kapatıp yeniden açın (anahtarlığın kilidi açılır), sonra kasayı yeniden başlatın.";
// Secret Service item of the database superuser's password, beside the package key.
inline const std::string dbAccount = "postgres";
inline const std::string dbLabel = "Borvek Rare veritabanı parolası";

// Paths under the resources folder (read-only) and the data folder (writable).
std::string php();     // res + "/php/php"
std::string phpDir();  // res + "/php"
std::string pgBin();   // res + "/pgsql/bin"
std::string root();    // support + "/app"
// The version mark of the application files in root(): the version that copied them.
inline const std::string appMark = ".surum";
std::string pgData();  // support + "/pgdata"

// What the stack remembers for the run, in one place; each part says what guards it.
struct State {
  // the children the shell owns and stops at exit (the two web servers)
  std::mutex ownedLock;
  std::vector<App::ProcPtr> owned;
  // among them the web servers by port, as the boot started them (the watch keeps its own after that)
  std::map<int, App::ProcPtr> webServers;
  // environment of the scripting-runtime children: set once by the boot before the first child
  App::Env env;
  // the boot step the loading page shows, and who shows it
  std::mutex stepLock;
  std::function<void(const std::string&)> stepHook;
  std::string step;
  // the boot, started once: the servers on their way, and its end
  std::once_flag bootStarted;
  App::Outcome<bool> serving, booted;
  // the tray's "sync now" wakes the sync loop
  std::counting_semaphore<> syncKick{0};
  // the sync loop (StackBoot.cpp): its thread, the stop that wakes it and its end; once stopped it
  // never starts again
  std::mutex syncLock;
  std::condition_variable syncWake;
  bool syncStopped = false;
  bool syncEnded = false;
  std::thread syncer;
  // the database password, once known
  std::mutex passwordLock;
  std::string password;
  // the watch over the servers (StackWatch.cpp): its thread, and the stop that wakes it; once
  // stopped it never starts again
  std::mutex watchLock;
  std::condition_variable watchWake;
  bool watchStopped = false;
  std::thread watcher;
  // the session ends: the shutdown ends the agent as well
  std::atomic<bool> sessionEnding{false};
  // another account took a web port while the till ran
  std::atomic<bool> portTaken{false};
};
State& state();
// Test hook: stops the watch and the sync loop and starts over with a new state. Never while a
// boot runs.
void resetForTest();
void own(App::ProcPtr p);
// Puts `now` in the place of `was` among the owned children.
void ownInstead(const App::ProcPtr& was, App::ProcPtr now);

bool portOpen(int port);
// Something holds a TCP socket bound to the port on any address of this machine, listening or not
// (a socket bound without listening is in no table of listeners).
bool addressHeld(int port);
bool waitPort(int port, double seconds);
std::vector<std::string> caArgs();

// Worker count of the local web server: processors clamped to 2..4.
int workerCount(long processors);

// The cluster's TLS (StackTls.cpp): its own certificate authority, made inside the cluster folder at
// the first start; the server's options that turn TLS on; what every client needs to check the server
// before it sends the password.
std::string pgCaFile();  // pgData + "/borvek-ca.crt"
// pg_ctl's -o options of the server as the till runs it: port 5437 on 127.0.0.1 only, no Unix
// socket, no JIT, TLS with the cluster's own key
std::string pgServerOptions();
App::Env pgClientEnv();  // PGSSLMODE=verify-full, PGSSLROOTCERT, PGCHANNELBINDING=require
App::Result<void> clusterTls();
// The running server was started with TLS (its postmaster.opts say so).
bool serverHasTls(std::string_view postmasterOpts);

// A socket of the machine as /proc/net/{tcp,tcp6,udp,udp6} list it: its local port, whether it
// listens (TCP) or is bound (UDP), and the account that owns it.
struct Socket {
  int port = 0;
  bool listening = false;
  unsigned uid = 0;
  unsigned long inode = 0;  // the socket's number, as /proc/PID/fd names it ("socket:[inode]")
};
std::vector<Socket> parseProcNet(std::string_view text, bool udp);
// The first of the stack's ports (database, both web servers, agent on TCP; discovery on UDP), or
// only the TCP port `only`, that a socket of another account than `self` holds, or none.
std::optional<int> foreignHolder(const std::vector<Socket>& tcp, const std::vector<Socket>& udp, unsigned self,
                                 std::optional<int> only = std::nullopt);
// The same for this machine, now (all of the stack's ports, or only `port`): refuses with a
// message that names the port.
App::Result<void> checkPortOwners(std::optional<int> port = std::nullopt);
// The account's name for the cashier ("uid N" when the machine has none).
std::string accountName(unsigned uid);
// The refusal of a port held by another account, naming the port and the account.
App::Failure heldByOther(int port, const std::string& account);

// Who listens on a port once it answers: a port bound by another account before the till's server
// (no table of listeners shows a socket that is bound but not yet listening) makes the server fail
// while the other account listens afterwards.
struct Holder {
  enum Kind { nobody, child, otherAccount, otherProgram } kind = nobody;
  unsigned uid = 0;
};
// From the machine's TCP sockets: another account's listening socket on the port wins; else the
// child's own (its inode among `childSockets`), else another program of our account (`self`).
Holder listenerOf(const std::vector<Socket>& tcp, int port, const std::vector<unsigned long>& childSockets,
                  unsigned self);
// The sockets among the descriptors of process `pid` (/proc/PID/fd -> socket:[inode]).
std::vector<unsigned long> socketInodes(int pid);
// The port listens on a socket of `child`; otherwise the refusal that names who holds it.
App::Result<void> childListens(int port, const App::ProcPtr& child);

// The stack's operations (each documented where it is defined). A failure's message is a complete
// Turkish text for the cashier; the boot's one caller shows it in the fatal alert.
App::Result<void> boot();
App::Result<void> prepareApp();
App::Result<std::string> bpkKey();
App::Result<std::string> rekey(const std::string& keyPath);
App::Result<std::optional<std::string>> keychainRead();
App::Result<void> keychainWrite(const std::string& key);
// The Secret Service item of `account` under kcService: its text, or none when there is no such
// item; a failure when the Secret Service could not be asked (no session bus, no service, a
// keyring that stays locked) or the item is no text. And its replacement.
App::Result<std::optional<std::string>> secretRead(const std::string& account);
App::Result<void> secretWrite(const std::string& account, const std::string& label, const std::string& value);

// The database superuser's password (PGPASSWORD of the scripts): read from the Secret Service,
// or made at the first start (256 random bits as hex) and stored there. The same text for the
// rest of the run; a failure when it can be neither read nor stored. A Secret Service that cannot
// be asked is a failure too: a new password made then would lock the till out of its own cluster.
App::Result<std::string> dbPassword();
// What one connection as the cluster's superuser needs: the boot's own connections and the update
// proof's, which uses the scripts' settings.
struct DbSettings {
  std::string host;  // an address, or a socket folder
  std::string port;
  std::optional<std::string> password;  // none: libpq may only take PGPASSWORD
  std::string sslMode, sslRootCert, channelBinding;
};
// The password file libpq is given: none it could read or warn about.
inline const std::string noPassFile = "/dev/null/.pgpass";
// libpq's keywords and values for the connection (database "postgres", user "postgres", no
// password file, no GSS, 5 s to connect), the password last and only when there is one.
std::vector<std::pair<std::string, std::string>> dbParams(const DbSettings& settings);
// The scripts' connection settings (BORVEK_DB_HOST, BORVEK_DB_PORT, PGPASSWORD, PGSSLMODE,
// PGSSLROOTCERT, PGCHANNELBINDING); none while the boot has not made them.
std::optional<DbSettings> scriptDbSettings(const App::Env& env);
// The cluster's client rules: the password (scram-sha-256) for every connection.
std::string hbaText();
// initdb of a new cluster whose superuser has dbPassword().
App::Result<void> initCluster();
// Makes the running cluster open with dbPassword() only: a cluster without password rules is
// moved over, one that refuses the password gets it through a private socket.
App::Result<void> lockDatabase();
App::Result<void> startPostgres();
// Starts the cluster's server: a stale lock file set aside, pg_ctl start with the till's options,
// and the wait for its port. The boot's start and the watch's restart both go through it.
App::Result<void> launchPostgres();
// A web server of the stack: the till's own (appPort, loopback) or the shop network's (lanPort),
// with its arguments and environment; the boot's start and the watch's restart are the same.
App::Result<App::ProcPtr> spawnWebServer(int port);
// pkill's pattern for the processes of the web server on `port` (its workers included).
std::string webKillPattern(int port);
void startAgent();
void startSyncLoop();
// The sync loop's stop, in two halves around the end of the children: the first wakes it from any
// wait and keeps it from starting another script, the second waits for its thread (a script that
// still runs is ended once more).
void stopSyncLoop();
void joinSyncLoop();

// The database server's lock file (postmaster.pid) after a power cut names a process that is gone,
// or after a reboot one that merely got the same number: such a lock file is stale.
struct PidOwner {      // what /proc says of the process the lock file names
  bool alive = false;  // running (a zombie is not)
  std::string exe;     // the program (the link /proc/PID/exe), "" when it cannot be read
  std::string comm;
  std::vector<std::string> cmdline;
  std::string cwd;  // "" when it cannot be read
};
// The process number on the lock file's first line; none when the file is empty or damaged.
std::optional<long> lockPid(std::string_view lockText);
// Stale: port 5437 is closed, no PostgreSQL process works in the cluster any more (clusterBusy),
// and the named process is none, or not a PostgreSQL server, or the server of another data folder
// (its -D argument or, without one, its working folder). `cluster` holds the cluster folder under
// each of its names (as configured and resolved). A server whose folder cannot be told counts as ours.
bool lockIsStale(bool portOpen, std::optional<long> pid, const PidOwner& owner, bool clusterBusy,
                 const std::vector<std::string>& cluster);
PidOwner pidOwner(long pid);
// Moves a stale lock file of the cluster aside, next to the server's log in the data folder
// ("postmaster.pid.bayat-" + yyyyMMddHHmmss), for support to look at; a lock file of a live server
// of this cluster is never touched. True when it moved one.
bool setAsideStaleLock();
// Some PostgreSQL process of ours still works in the cluster folder (a backend of a killed server).
bool clusterInUse();

// When a server that ended is started again. A back-off is for a server that cannot stay up, not
// for one that was up: a server that ran `steady` or longer since it last came up had an ordinary
// death (killed, out of memory) and is started again at once, and what its earlier outages cost is
// forgotten. Failed attempts, and deaths sooner than `steady` after a start (a crash loop), are
// counted: the n-th attempt of one outage waits backoff[n] (the last one for every later attempt);
// once `limit` counted attempts fall within `window`, every attempt waits the slowest pace and the
// first such moment asks for the cashier's warning, once, until the counted attempts of the window
// fall below the limit again. Times are given by the caller (the clock is the caller's); `scale`
// divides the waits (the tests' shorter pace), while the window and `steady` stay.
class Restarts {
 public:
  using Time = std::chrono::steady_clock::time_point;
  using Seconds = std::chrono::duration<double>;
  static constexpr double backoff[] = {0, 2, 5, 15, 60};
  static constexpr int limit = 5;
  static constexpr std::chrono::minutes window{10};
  static constexpr std::chrono::seconds steadyDefault{30};

  explicit Restarts(double scale = 1, Seconds steady = steadyDefault)
      : scale_(scale > 0 ? scale : 1), steady_(steady) {}
  struct Next {
    Seconds wait;
    bool warn;
    bool operator==(const Next&) const = default;
  };
  // The server was found ended at `now`.
  Next ended(Time now);
  // An attempt to start it is made at `now`.
  void attempt(Time now);
  // That attempt failed at `now`.
  Next failed(Time now);
  // It runs (again) since `now`: the next outage starts with an attempt at once.
  void up(Time now);

 private:
  Next next(Time now);
  double scale_;
  Seconds steady_;
  size_t failures_ = 0;
  std::deque<Time> attempts_;
  std::optional<Time> upSince_;
  bool warned_ = false;
};

// Whether the data folder's file system has too little room left: less free than its reserve.
bool diskLow(uint64_t freeBytes, uint64_t totalBytes);

// What the watch makes of the data folder's disk at each look. It is low once the free room falls
// below the reserve (App::diskReserve), and has room again only once it is back above the reserve
// by a margin (a sixteenth of it), so a database recycling its log files around the line does not
// go back and forth. The cashier is warned when it falls low, at most once an hour; the log notes
// each fall and each return. Times are the caller's.
class DiskWatch {
 public:
  using Time = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::hours warnEvery{1};
  // The room above the reserve that counts as "space is back".
  static uint64_t margin(uint64_t totalBytes);

  struct Step {
    bool fell = false;  // it has just fallen below the reserve
    bool back = false;  // it has just come back above the reserve and its margin
    bool warn = false;  // the cashier is told now
    bool operator==(const Step&) const = default;
  };
  Step look(uint64_t freeBytes, uint64_t totalBytes, Time now);

 private:
  bool low_ = false;
  std::optional<Time> warned_;
};

// The watch over the servers, started at the end of a successful boot; a stop (the first step of
// the shutdown) wakes it from any wait and it never starts again.
void startWatch();
void stopWatch();

// pkill's pattern for every process started from our runtime's path: the command line begins with
// exactly that path (regex characters escaped), followed by a space or nothing, so an editor open on
// php/php.ini is left alone.
std::string killPattern();

}  // namespace Stack
