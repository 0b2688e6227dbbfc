// The stack's own names: layout, owned children, the boot's steps, key custody, the database
// password and TLS, the stale lock file. For the stack's files and their tests only; the rest of
// the till uses Stack.hpp.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <vector>

#include "App.hpp"
#include "Result.hpp"
#include "Stack.hpp"

namespace Stack {

constexpr int pgPort = 5437;     // the database server, on 127.0.0.1
constexpr int agentPort = 8631;  // the agent

// Key store item of the package key.
inline const std::string kcService = "com.zenarteks.borvekkasa";
inline const std::string kcAccount = "bpack";
inline const std::string kcLabel = "Borvek Rare paket anahtarı";
// Secret Service item of the database superuser's password, beside the package key.
inline const std::string dbAccount = "postgres";
inline const std::string dbLabel = "Borvek Rare veritabanı parolası";

// Paths under the resources folder (read-only) and the data folder (writable).
std::string php();     // res + "/php/php"
std::string phpDir();  // res + "/php"
std::string pgBin();   // res + "/pgsql/bin"
std::string root();    // support + "/app"
std::string pgData();  // support + "/pgdata"

// What the stack remembers for the run, in one place; each part says what guards it.
struct State {
  // the children the shell owns and stops at exit (the two web servers)
  std::mutex ownedLock;
  std::vector<App::ProcPtr> owned;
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
  // the database password, once known
  std::mutex passwordLock;
  std::string password;
  // test hook of the application files copy: called before each step (5 copy, 6 move of a kept
  // entry, 7 marker, 8 removal, 9 swap); returning true fails that step
  std::function<bool(int step)> prepareFault;
};
State& state();
void own(App::ProcPtr p);

bool portOpen(int port);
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
};
std::vector<Socket> parseProcNet(std::string_view text, bool udp);
// The first of the stack's ports (database, both web servers, agent on TCP; discovery on UDP) that
// a socket of another account than `self` holds, or none.
std::optional<int> foreignHolder(const std::vector<Socket>& tcp, const std::vector<Socket>& udp, unsigned self);
// The same for this machine, now: refuses with a message that names the port.
App::Result<void> checkPortOwners();

// The stack's operations (each documented where it is defined). A failure's message is a complete
// Turkish text for the cashier; the boot's one caller shows it in the fatal alert.
App::Result<void> boot();
App::Result<void> prepareApp();
App::Result<std::string> bpkKey();
App::Result<std::string> rekey(const std::string& keyPath);
std::optional<std::string> keychainRead();
App::Result<void> keychainWrite(const std::string& key);
// The Secret Service item of `account` under kcService (the text, or none), and its replacement.
std::optional<std::string> secretRead(const std::string& account);
App::Result<void> secretWrite(const std::string& account, const std::string& label, const std::string& value);

// The database superuser's password (PGPASSWORD of the scripts): read from the Secret Service,
// or made at the first start (256 random bits as hex) and stored there. The same text for the
// rest of the run; a failure when it can be neither read nor stored.
App::Result<std::string> dbPassword();
// The SCRAM-SHA-256 verifier of a password as the server keeps it, so that the password itself
// never reaches the server's files or log.
std::string scramVerifier(const std::string& password, const std::string& salt, int iterations = 4096);
// The cluster's client rules: the password (scram-sha-256) for every connection.
std::string hbaText();
// initdb of a new cluster whose superuser has dbPassword().
App::Result<void> initCluster();
// Makes the running cluster open with dbPassword() only: a cluster without password rules is
// moved over, one that refuses the password gets it through a private socket.
App::Result<void> lockDatabase();
App::Result<void> startPostgres();
void startAgent();
void startSyncLoop();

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

// pkill's pattern for every process started from our runtime's path: the command line begins with
// exactly that path (regex characters escaped), followed by a space or nothing, so an editor open on
// php/php.ini is left alone.
std::string killPattern();

}  // namespace Stack
