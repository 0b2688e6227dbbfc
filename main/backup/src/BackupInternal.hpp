// The backup's own names: its files, the tool's configuration, the target's recognition, the
// recovery key's form, the schedule and the warnings. For the backup's files and their tests only.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "App.hpp"
#include "AppWorker.hpp"
#include "Backup.hpp"

namespace Backup {

using Clock = std::chrono::system_clock;
using Time = Clock::time_point;

inline const std::string stanza = "kasa";
// The tool's repository inside the chosen folder, and the mark the till leaves in it.
inline const std::string repoName = "borvek-yedek";
inline const std::string markName = "borvek-yedek.kimlik";
// Secret Service item of the backup key, beside the package key and the database password.
inline const std::string keyAccount = "yedek";
inline const std::string keyLabel = "Borvek Rare yedek anahtarı";
// The tool itself (Debian's pgBackRest).
inline const std::string toolPath = "/usr/bin/pgbackrest";

std::string folder();      // support + "/yedek": configuration, spool, locks, the tool's logs, state
std::string configPath();  // folder + "/pgbackrest.conf"
std::string statePath();   // folder + "/durum.json"

// The recovery key: 32 random bytes as 52 letters and digits of base32 in groups of four. The
// tool's passphrase is the same 52 characters without the dashes.
std::string base32(std::string_view bytes);
std::string keyText(const std::string& passphrase);  // "ABCD-EFGH-…"
// What the owner typed, as the passphrase: spaces and dashes dropped, lower case raised; none when
// it cannot be a recovery key.
std::optional<std::string> normalizeKey(std::string_view typed);

// The tool's configuration (no secret in it: the key goes as PGBACKREST_REPO1_CIPHER_PASS).
struct Config {
  std::string repo;    // the repository folder on the target
  std::string pgData;  // the cluster folder
  std::string socket;  // the cluster's private socket folder
  int port = 0;
  std::string work;       // spool, lock and log folders go under it
  uint64_t queueMax = 0;  // the log kept back for an absent target, bytes
};
std::string configText(const Config& c);
// A folder path the configuration can carry: absolute, no line break.
bool usablePath(std::string_view path);
// The log kept back while the target is away: a quarter of the disk's reserve (so well below it),
// at least 64 MiB and at most 256 MiB (hours of sales).
uint64_t queueMax(uint64_t diskTotal);
// The cluster's archive command for the configuration at `config` (quoted for the shell).
std::string archiveCommand(const std::string& config);
std::string shellQuote(std::string_view s);

// Where the chosen folder is when its file system is mounted somewhere else. mountinfo is the text
// of /proc/self/mountinfo; `relative` is the folder's path inside its file system (from its mount
// point). The candidates, the configured one first.
struct Mount {
  std::string root;   // the folder of the file system this mount shows
  std::string point;  // where it is mounted
};
std::vector<Mount> parseMounts(std::string_view mountinfo);
// The mount that holds `path` (the longest mount point it lies under).
std::optional<Mount> mountOf(const std::vector<Mount>& mounts, const std::string& path);
// `path` as a path inside its file system: the mount's root joined with what follows the point.
std::string insideFs(const Mount& m, const std::string& path);
std::vector<std::string> candidates(const std::vector<Mount>& mounts, const std::string& configured,
                                    const std::string& relative);

// The tray's line. `now` and the local time zone decide "bugün"/"dün".
std::string statusText(const Status& s, Time now);
std::string clockText(Time t);          // "14:02"
std::string dayText(Time t, Time now);  // "bugün", "dün", "3 gün önce", "2027-01-04"

// The backups in the repository, as the tool's `info --output=json` lists them.
struct Info {
  int status = -1;           // the stanza's status code (0 ok); -1 when the text could not be read
  std::string message;       // its message
  bool cipherError = false;  // the repository's files would not open with the key
  int backups = 0;
  std::optional<Time> lastFull, lastBackup;  // stop times
  std::optional<double> running;             // the share a running backup has done
};
Info parseInfo(std::string_view json);

// What the tool's verification (`verify --output=text`, which ends with status 0 either way) found
// wrong: its lines of invalid backups and files, or none when everything checked out.
std::optional<std::string> verifyProblem(std::string_view text);

// Why a restored cluster's server ended during its recovery, for the cashier, from its log: the
// chosen time lies where the backup has no log (a gap the tool left while the target was away or
// full, or after the backup's last moment), or before its first consistent point; none when the
// log names neither.
std::optional<std::string> recoveryRefusal(std::string_view log);

// What kind of backup is due: a full one when there is none or the last is a week old, a smaller
// one once a day, or after the target came back (the log it missed is in no backup).
enum class Due { none, full, incr };
Due backupDue(const Info& info, Time now, bool cameBack);
// How long a day lasts for the away warning and the drill's week: a day, or RARE_BACKUP_DAY seconds
// (the end-to-end tests' shorter days).
std::chrono::seconds day();
// The drill is due a week after the last one (passed or failed).
bool drillDue(std::optional<Time> lastDrill, Time now, std::chrono::seconds day = std::chrono::hours(24));

// Whether the shipping thread closes the log's current piece now: something was written since the
// last close, half a second has passed, and the piece it closed last (pending, a segment's file
// name) has reached the archive (lastArchived: the archiver's last file) or has been waited for ten
// seconds (the archiver's figures start again after a crash). One piece in flight at a time: on a
// slow machine or target the pieces get fuller instead of queueing up behind the newest sale.
bool closeNow(bool changed, std::chrono::milliseconds sinceClose, std::string_view pending,
              std::string_view lastArchived);

// The one warning of a target away: a day after it went, then at most one a day.
class AwayWarn {
 public:
  explicit AwayWarn(std::chrono::seconds after = std::chrono::hours(24)) : after(after) {}
  std::chrono::seconds after;
  // Returns true when the owner is to be warned now.
  bool look(bool present, Time now);
  std::optional<Time> since, warned;
};

// What the backup keeps across starts (durum.json in its folder).
struct Saved {
  std::string target;    // the chosen folder
  std::string relative;  // its path inside its file system
  std::string id;        // the mark the till left in the repository
  bool keyShown = false;
  std::optional<Time> awaySince, awayWarned, lastDrill, lastDrillPassed;
  std::string lastDrillFailure;
};
Saved loadSaved();
App::Result<void> save(const Saved& s);
std::string savedText(const Saved& s);
Saved savedFrom(std::string_view text);

// The Secret Service item of the backup key.
std::optional<std::string> secretKey();
App::Result<void> storeKey(const std::string& passphrase);
// The key, made at the first call (256 random bits) and stored.
App::Result<std::string> key();

// A run of the tool with the key and the database password in its environment; its standard output.
App::Result<std::string> tool(const std::vector<std::string>& args, const std::string& passphrase, double timeout,
                              const std::string& config = configPath());

// The state of the run.
struct State {
  std::mutex lock;  // guards everything below but the threads' flags
  Cluster cluster;
  Saved saved;
  bool started = false;
  bool present = false;
  std::string repo;  // the repository where the target now is
  std::optional<Time> lastArchived;
  bool cameBack = false;    // the target came back: a backup covers what its absence let go
  bool needBackup = false;  // archiving failed (a full or missing target): until a backup has been
                            // taken, the log the tool may have let go is in no backup
  std::optional<std::string> unshownKey;
  std::condition_variable wake;
  std::atomic<bool> stopping{false};
  // the log's shipping and the backups' schedule (made anew at each start: a stopped worker never
  // starts again)
  std::unique_ptr<App::Worker> shipper, worker;
  std::mutex jobLock;  // one backup, set-up or drill at a time
};
State& state();
void resetForTest();

}  // namespace Backup
