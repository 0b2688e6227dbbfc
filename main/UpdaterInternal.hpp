// The updater's own names: the check and what it remembers, the feed, the download, the signature
// check, the installation and the bundle swap. For the updater's files and their tests only; the
// rest of the till uses Updater.hpp.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "App.hpp"
#include "Result.hpp"
#include "Updater.hpp"

namespace Updater {

namespace detail {
// A failed std::filesystem step, in the words its throwing form would use ("cannot remove all"...).
inline App::Failure fsFailure(const char* what, const std::filesystem::path& path, std::error_code ec) {
  return App::technical(std::filesystem::filesystem_error(what, path, ec).what());
}
}  // namespace detail

// This build's entry of the feed's "platforms" object, e.g. "linux-x86_64".
const std::string& platform();
// The feed address of the bundle's information file (…/borvek-rare/latest.json).
const std::string& feed();

// The feed is a few hundred bytes; a larger answer is not a feed.
constexpr size_t feedLimit = 4 << 20;

// ---- the update thread ----------------------------------------------------------------------

// The run's update thread (the checks, or the look at what the package manager installed) and its
// stop. The stop wakes it from every pause, ends a download under way and keeps it off the main
// thread, which waits for it; once stopped it never starts again.
struct State {
  std::mutex lock;  // guards the rest
  std::condition_variable wake;
  bool stopped = false;
  bool ended = false;  // the thread's body has returned
  std::thread thread;
  ~State();  // stops the thread
};
State& state();
// Test hook: stops the update thread and starts over with a new state.
void resetForTest();
// The stop has come.
bool stopping();
// Waits `seconds`, or less when the stop comes: false then.
bool pause(double seconds);
// Runs `body` as the update thread; nothing once stopped or while one runs. False then.
bool startThread(std::function<void()> body);

// ---- the check ----------------------------------------------------------------------------

struct Place;
struct Offer;
struct Watch;

// The waits of the update thread, in seconds, and the clock it reads.
struct Rhythm {
  double first = 20;              // from the start to the first check
  double interval = 1800;         // from the end of one check to the start of the next
  double cartPause = 60;          // between two questions whether a sale is open
  double cartLimit = 10;          // how long one such question may take
  double backoffCap = 86400;      // the longest wait before a failing version is tried again
  double feedTime = 60;           // the feed's whole request, however slowly its server answers
  std::function<double()> clock;  // seconds of a steady clock; none: the system's
  double now() const;
};
// The product's rhythm; the tests shorten the interval, the open-sale pause and the back-off
// (RARE_UPDATE_SCALE in the start environment divides them).
Rhythm rhythm();

// How long a version whose package failed `failures` times (1, 2, …) waits before the next try:
// one interval, then twice as long each time, never longer than `cap`.
double backoff(int failures, double interval, double cap);
// A wait for the log: "45 sn", "30 dk", "2 sa" (rounded down).
std::string waitText(double seconds);

// What keeps the till from quitting for an update now: nothing, an open sale, or the window that
// a till hidden when the check began has shown since (the cashier is at it).
enum class InUse { no, sale, shown };
InUse inUse(bool hiddenAtStart, bool hiddenNow, bool saleOpen);

// What one run remembers of a version whose package could not be fetched or did not verify.
struct Failing {
  int failures = 0;
  double retryAt = 0;  // on the rhythm's clock
  bool told = false;   // the cashier has seen the update and the error dialog for it
};

// The update checks of one process: the window system's part and what the checks remember.
// Only the update thread calls it; the Ui's functions run on the main thread.
class Checker {
 public:
  // failed: a version whose installation did not take in the till's run before this one (takeNote)
  explicit Checker(Ui ui, std::string failed = "", Rhythm rhythm = Updater::rhythm())
      : failed(std::move(failed)), ui(std::move(ui)), pace(std::move(rhythm)) {}
  // One complete check on the calling thread. Fails only when the feed cannot be fetched or read;
  // a failed update is logged and shown here.
  App::Result<void> checkOnce();
  // The same against a given feed address and installation place (see `Place`).
  App::Result<void> checkAt(const std::string& feedAddress, const Place& at);
  // True when the page says a sale is open; an error or no answer within a few seconds: false.
  bool cartOpen();
  // True while an update is being applied (from the end of the open-cart wait to the check's end).
  bool busy = false;
  // The last version whose installation failed: not offered again until a newer one appears.
  std::string failed;
  // One look at what the package manager installed (see `Watch`): when a newer version is in place,
  // waits while a sale is open, tells the cashier (unless hidden) and restarts the till on it.
  // True when the restart is under way (the quit has been posted).
  bool restartIfInstalled(Watch& at);
  const Rhythm& timing() const { return pace; }

 private:
  bool hidden();
  void show(const Notice& notice);
  void postQuit();
  // Downloads, verifies and installs the offer; `announce`: tell the cashier once the package has
  // verified (a retry of a version whose failure the cashier has already seen).
  App::Result<void> apply(const Offer& offer, const Place& at, bool hidden, bool announce);
  // Returns once the till may quit: no open sale and, for a till that was hidden, hidden still.
  // False when the stop came first.
  bool waitUntilFree(const std::string& version, bool hiddenAtStart);
  const Ui ui;
  const Rhythm pace;
  std::map<std::string, Failing> failing;  // by version, for this run
};

// ---- feed ---------------------------------------------------------------------------------

// A version text as the list of its numbers ("1..2" → 1, 2); a piece that is not a signed 64-bit
// decimal number becomes `bad`.
std::vector<long long> versionParts(std::string_view version, long long bad);
// Strictly newer: a remote version with a piece that is not a number is never newer.
bool isNewer(std::string_view remote, std::string_view current);

struct Offer {
  std::string version;    // "" when missing or not a text
  std::string notes;      // "" when missing or not a text
  std::string url;        // this platform's package address; "" unless a usable https address
  std::string signature;  // "" when missing or not a text
  bool usable() const { return !url.empty() && !signature.empty(); }
};
// An offer of `offered` after the installation of `failed` went wrong: skipped unless newer.
bool skipFailed(std::string_view offered, std::string_view failed);

// Reads the feed document. Fails when it is not JSON or its top level is neither object nor array.
App::Result<Offer> parseFeed(std::string_view body);

// The texts of the two notices.
Notice updateNotice(const std::string& version, const std::string& notes);
Notice errorNotice(const std::string& error);

// ---- download -----------------------------------------------------------------------------

// Blocking HTTPS GET: the body of a 200 answer, else a failure. limit: largest body accepted (0: any);
// seconds: the whole request's time limit (0: none beyond the connect and low-speed limits).
App::Result<std::string> fetch(const std::string& address, size_t limit = 0, double seconds = 0);

// No package comes near this size.
constexpr uint64_t packageLimit = uint64_t(1) << 30;

struct DiskSpace {
  uint64_t free = 0;   // bytes an unprivileged user may still write
  uint64_t total = 0;  // the file system's size
};
// The file system under the open file fd.
App::Result<DiskSpace> diskUnder(int fd);
// What a download may still write to that disk: its free space beyond the till's reserve for the
// database and the log (App::diskReserve), 0 when there is nothing beyond it.
uint64_t spare(DiskSpace disk);
// The reserve rule: a package of `size` bytes may be written to the disk only when the reserve
// stays free afterwards; otherwise the reason, for the cashier. `announced`: the size the server
// gave before the download (else: what arrives next, the download goes on while it fits).
App::Result<void> reserveRefusal(DiskSpace disk, uint64_t size, bool announced);

// The minimum average speed of a download: over any `window` seconds at least speed × window
// bytes must arrive (a trickling server cannot hold the update thread for days). Fed with the
// time and the bytes received so far, at least once a second.
class SpeedFloor {
 public:
  SpeedFloor(double speed, double window) : speed(speed), window(window) {}
  // False once the last `window` seconds brought too little; never before the first window is over.
  bool ok(double now, uint64_t received);
  double least() const { return speed; }
  double span() const { return window; }

 private:
  double speed, window;
  std::vector<std::pair<double, uint64_t>> samples;  // at least a second apart, oldest first
};

struct Limits {
  uint64_t size = packageLimit;  // largest body accepted
  double speed = 16 * 1024;      // the speed floor, bytes a second (0: none) …
  double window = 300;           // … on average over this many seconds
  // the disk under the file (see diskUnder); none: the disk is not looked at
  std::function<App::Result<DiskSpace>(int fd)> disk;
};
// A package download's limits: packageLimit, the speed floor and the disk's reserve.
Limits packageLimits();

// SHA-256 of bytes that arrive piece by piece. A digest that could not be set up fails every add
// and the finish.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  App::Result<void> add(const void* data, size_t size);
  App::Result<std::string> finish();  // the 32-byte digest

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx;
};

struct Download {
  std::string digest;  // SHA-256 of the body, 32 bytes
  uint64_t size = 0;
};
// Blocking HTTPS GET of a 200 answer streamed into the new file `path` and hashed as it arrives;
// a body (announced or received) larger than limits.size, or than the disk can take beyond its
// reserve, is refused (an announced one before any of it is written); a download slower than the
// speed floor is stopped.
App::Result<Download> download(const std::string& address, const std::string& path, const Limits& limits);

// ---- verification -------------------------------------------------------------------------

// The shipped public key, resources/update.pub (none when it cannot be read).
std::optional<std::string> shippedKey();
// Succeeds only when `signature` (standard Base64, raw r‖s or DER) is a valid ECDSA P-256
// signature of the SHA-256 digest of `package` under the key of resources/update.pub; fails with
// the same message otherwise, whatever the reason (the detail names a missing key file). Never throws.
App::Result<void> verify(std::string_view package, std::string_view signature);
// The same against a given PEM text (none: the key file could not be read).
App::Result<void> verifyWith(const std::optional<std::string>& pem, std::string_view package,
                             std::string_view signature);
// The same for a package of which only the SHA-256 digest (32 bytes) is at hand.
App::Result<void> verifyDigest(const std::optional<std::string>& pem, std::string_view digest,
                               std::string_view signature);

// ---- installation -------------------------------------------------------------------------

// Where an installation happens: the bundle it replaces, the temporary folder (with a trailing
// "/"), the running version, the process the script waits for, the program the script runs to put
// the new bundle in place (see placeMain) and the file that remembers the version being installed
// across the restart (see takeNote).
struct Place {
  std::string app;
  std::string tmp;
  std::string current;
  int pid;
  std::string tool;
  std::string note;
};

// This running program's place.
Place here();

// Removes this user's update folders from tmp; answers those removed.
std::vector<std::string> removeUpdateDirs(const std::string& tmp);
// Removes the update folders an earlier run left in tmp and makes a new, private one.
App::Result<std::string> makeUpdateDir(const std::string& tmp);
// Installs the verified package dir/"paket.zip", whose bundle must carry `version` (the feed's),
// be newer than the running one and be made for this platform: unpacks it, notes the version,
// writes the installer script and starts it. A failure comes after the update folder has been
// removed; the running bundle is never touched here. The two halves follow.
App::Result<void> installFrom(const Place& at, const std::string& dir, bool hidden, const std::string& version);
// Unpacks and checks the bundle; answers its name in dir/"acik".
App::Result<std::string> unpackChecked(const Place& at, const std::string& dir, const std::string& version);
// Notes the version, writes the installer script for the bundle `name` and starts it.
App::Result<void> launchInstaller(const Place& at, const std::string& dir, const std::string& name, bool hidden,
                                  const std::string& version);
// How long the unpacking of a package of `size` bytes may take: two minutes, and more for a larger one.
double unpackSeconds(uint64_t size);
// The version an installation was started for, when the till now running is not that version
// (the installation did not take); "" otherwise. The note is used up.
std::string takeNote(const std::string& note, const std::string& running);

// The update folder for the time `now` (Unix seconds).
std::string updateDir(const std::string& tmp, long long now);
// Names of the package's entries that could land outside the extraction folder.
bool safeEntry(std::string_view name);
// The first name ending in App::bundleSuffix in byte order, none without one.
std::optional<std::string> firstApp(std::vector<std::string> names);
// The platform a bundle's information file names, "" when none.
std::string platformFrom(const std::optional<std::string>& infoJson);
// A text for the shell, between single quotes.
std::string shellQuote(std::string_view text);
// The installer script: waits for the till to end, has `at.tool` put the bundle dir/acik/name in
// place (placeMain), starts the bundle's program and removes the update folder.
std::string script(const Place& at, const std::string& dir, const std::string& name, const std::string& version,
                   bool hidden);

// ---- putting the new bundle in place (after the till has quit) ---------------------------

// A bundle the till can run: bin/borvek-rare executable, Info.json with a version, and a mark
// (App::folderMark) naming that version when there is one; a mark with a manifest must match its
// manifest too (a half-removed bundle is not complete). `marked`: the mark must be there (a copy).
// A bundle the package manager installed has no mark, one an older release placed the version alone.
bool complete(const std::string& bundle, bool marked);
// Removes a leftover folder beside the bundle when there is one; the log names it (`what`, then
// its path) and says whether it went.
void removeLogged(const std::string& path, const std::string& what);
// Copies `source` beside `app` (at its App::stagingSuffix name, with cp -a), puts it on the disk, marks it with its
// manifest, checks it and trades places with `app` in one step (App::replaceFolder, whose fault
// hook App::state().replaceFault numbers the steps). A kept (App::keptSuffix) and a set-aside (App::asideSuffix) bundle
// left from before are removed first. On success the new bundle is at `app`, the one it replaced at its kept name, and
// nothing at its staging name. Fails, with the reason, when the new bundle could not be put in place (also on a file
// system without the one-step exchange): `app` is then the old bundle, untouched. A step after the swap that fails
// leaves the new bundle in place: it is logged here and the bundle counts as placed.
App::Result<void> placeBundle(const std::string& app, const std::string& source, const std::string& version);

// Which bundle stays after an interrupted swap: the one in place when complete, else the marked
// copy, else the set-aside one; none when none is complete.
enum class Keep { app, fresh, old, none };
Keep choose(bool appComplete, bool freshComplete, bool oldComplete);

// ---- a new version on trial ---------------------------------------------------------------

// Where a new version proves itself: the bundle on trial (its predecessor waits at its kept name),
// the note naming the version on trial until it proves itself, the lock its watcher holds, the note
// of a failed installation (Place::note), the file naming the last version that could not prove
// itself (never offered again), the note the version on trial leaves when it was asked to end
// before its proof (a quit, a log-out, a power-off) and the seconds a new version has to prove itself.
struct Trial {
  std::string app;
  std::string file;
  std::string lock;
  std::string note;
  std::string failed;
  std::string asked;
  double limit;
};
// This user's trial files, for the running bundle.
Trial trialHere();
// The time a new version has to prove itself: three minutes, or the setting's seconds (5 to 3600;
// the tests give RARE_UPDATE_PROOF).
double proofSeconds(const char* setting);
// Notes `version` as on trial: written by its watcher before it starts it, removed when it proves
// itself or is put back.
App::Result<void> beginTrial(const Trial& t, const std::string& version);
// The version on trial, if any.
std::optional<std::string> onTrial(const Trial& t);

// What a start finds of a trial: none; the replaced bundle left after a trial that ended; a note of
// a version that is not the one in place (the swap did not happen, or the previous one is back); the
// running version on trial under its watcher; or on trial with nobody watching (interrupted).
enum class AtStart { nothing, leftover, stale, watched, interrupted };
AtStart atStart(const std::optional<std::string>& trial, const std::string& running, bool previousThere, bool watched);

// How a rollback counts the version it puts back: failed for good (it ended by itself, or did not
// prove itself in time: never offered again); not offered in the run that follows (a power cut ended
// its trial: whether it was to blame cannot be told); or not failed at all (it was asked to end
// before its proof: the previous version's next start finds it offered again).
enum class Verdict { failed, skipNext, retry };
// Puts the previous bundle (at its kept name) back in place of the version on trial, logs why, notes
// the version as the verdict says and removes it. Fails, with the bundle in place untouched, when the
// previous one is not complete or the two cannot trade places.
App::Result<void> rollBack(const Trial& t, const std::string& version, const std::string& why, Verdict verdict);

// The version on trial proves itself once its sales page has loaded (the caller's moment) and then
// `ready` succeeds: the database answers the till the way its scripts reach it. Asked again every
// `pause` seconds while the version is still on trial and was not asked to end; the first refusal is
// logged. Once it has proved itself the trial note goes, then the previous bundle. True then.
bool prove(const Trial& t, const std::string& version, const std::function<App::Result<void>()>& ready, double pause);
// The version on trial was asked to end before its proof (see Trial::asked): the note for its watcher,
// which then puts the previous version back without counting it as failed. Nothing when no version
// of this program is on trial. True when the note was left.
bool askedToEnd(const Trial& t, const std::string& version);

// ---- a version the package manager installed under the running till ----------------------

// The file the package's installation script writes the version it has just put in place into;
// the tills of every user of the machine look at it.
inline const std::string installedNote = "/var/lib/borvek-rare/kurulan-surum";

// What a till installed by the package manager watches, and what it remembers between two looks.
struct Watch {
  std::string note;     // installedNote
  std::string app;      // the running bundle
  std::string current;  // the running version
  int pid;              // the process the restart waits for
  double cartPause;     // pause between two open-sale questions, in seconds
  std::string told;     // the version already logged as installed
  std::string failed;   // a version whose restart could not be started: not tried again
};

// The version the package manager has finished installing, when it is newer than the running one:
// the installation script's note names it and the information file of the bundle on disk carries
// it (a package still being unpacked, or the note of an earlier installation, is not a version to run).
std::optional<std::string> installedNewer(const std::optional<std::string>& note,
                                          const std::optional<std::string>& infoJson, std::string_view running);
// What the cashier is told before the till restarts on the installed version.
Notice installedNotice(const std::string& version);
// The shell commands that wait for the process pid to end, then start program (hidden: in the background).
std::string restartScript(int pid, const std::string& program, bool hidden);
// The web process extensions this program loads: a copy of the bundle's folder `from`, made into
// folder/<version> at start, which a package installed later cannot replace under the running
// program. The copies of other versions go. Answers the copy's folder.
App::Result<std::string> keepExtensions(const std::string& from, const std::string& folder, const std::string& version);

}  // namespace Updater
