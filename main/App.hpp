// Application core: the installation's paths and version, the diagnostics log and alerts,
// the child process runner and the device serial.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "Result.hpp"

namespace App {

// Values computed once on first use, immutable afterwards.
const std::string& bundle();   // the ".app" folder the program runs from
const std::string& version();  // short version from the information file, else "0.0.0"
const std::string& res();      // bundle + "/resources", "" without a bundle
const std::string& support();  // $XDG_DATA_HOME/BorvekRare, created on first use
const std::string& logPath();  // support + "/error.log"
std::string socketPath();      // support + "/rare.sock": a second start asks the running copy forward
const std::string& appId();    // application id from the information file
const std::string& feed();     // update feed address from the information file
const std::string& tmpDir();   // $TMPDIR or /tmp, with a trailing "/"
bool background();             // started with "--arkaplan"
bool hasBackgroundFlag(const std::vector<std::string>& argv);  // argv[0] is never examined
// The version an information file names; the failure says why there is none.
Result<std::string> versionFrom(const std::optional<std::string>& infoJson);

// Program arguments, recorded by main() before anything else reads App values.
void setArgs(int argc, char** argv);
// Development and test hook: use this bundle folder instead of the one the executable lies in.
// Only effective before the first use of any App value.
void useBundle(const std::string& path);

// The diagnostics log is rotated by size: once an entry would take error.log past the limit, the
// file becomes error.log.1 (the older ones move up to .5, the oldest goes) and a new one begins.
inline constexpr uint64_t logLimit = 10 * 1024 * 1024;
inline constexpr int logKeep = 5;
// Test hook: another size limit (0 restores logLimit).
void setLogLimit(uint64_t bytes);

// Reporting. Never throw, callable from any thread.
void log(std::string_view message);
void warn(std::string_view message);
void fatal(std::string_view message);

// What warn/fatal need from the window system; the GTK shell installs it at start.
// All three run on the main thread.
struct Ui {
  std::function<void(const std::string& text, bool critical)> alert;  // modal, returns when dismissed
  std::function<void()> allowExit;                                    // Shell.exitAllowed = true
  std::function<void()> terminate;                                    // the normal terminate request
};
void setUi(Ui ui);
// Runs fn on the main thread (the default GLib main context), asynchronously.
void onMain(std::function<void()> fn);
// True on the main thread (the thread that owns the default GLib main context).
bool onMainThread();
// Runs fn on the main thread and returns its value (or rethrows what it threw); on the main
// thread it simply calls fn. Never from a thread the main thread itself waits for.
template <class F>
auto onMainAndWait(F fn) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  if (onMainThread()) return fn();
  std::promise<R> box;
  onMain([&] {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        box.set_value();
      } else {
        box.set_value(fn());
      }
    } catch (...) {
      box.set_exception(std::current_exception());
    }
  });
  return box.get_future().get();
}

// Formatting helpers shared by the units.
std::string timestamp();                     // "yyyy-MM-dd HH:mm:ss", local time
std::string stamp14();                       // "yyyyMMddHHmmss", local time
std::string utf8(std::string_view bytes);    // invalid sequences -> U+FFFD
std::string trim(std::string_view text);     // white space and line breaks at both ends
std::string oneLine(std::string_view text);  // every line feed -> one space
std::optional<std::string> readFile(const std::string& path);
// Replaces the file in one step (a reader sees the old or the new content, and after a power cut
// one of them is on the disk); a new file gets `mode` (less the umask). The failure names why.
Result<void> writeFileAtomic(const std::string& path, std::string_view content, int mode = 0666);
bool isExecutable(const std::string& path);
bool exists(const std::string& path);
// Something is at the path, a dangling link too; a path that cannot be looked at counts as there.
bool present(const std::string& path);
// A failed system call as the failure "what: reason" (the reason of the error number err).
Failure errnoFailure(const std::string& what, int err);

// Free space the till keeps on the data folder's file system for its database and log: 512 MiB or
// 5 % of the file system (`total` bytes), whichever is larger. Below it the cashier is warned, and an
// update download never eats into it.
uint64_t diskReserve(uint64_t total);

// Child process runner.
using Env = std::map<std::string, std::string>;

// The shell's environment as it was at start, copied once (setArgs forces the copy before any
// other thread runs): GTK and WebKit may change the live environment while a child is prepared.
const Env& startEnv();

struct Proc;  // a prepared or running child
using ProcPtr = std::shared_ptr<Proc>;

struct Proc {
  std::string path;
  std::vector<std::string> args;
  Env env;  // the shell's start environment with these entries laid over it
  std::string cwd;

  bool running() const;
  void terminate();  // SIGTERM while still running, nothing stronger
  int pid() const;
  // Waits up to `seconds` for the end; returns the status (exit code or signal number), or none.
  std::optional<int> wait(double seconds) const;
  // How the child ended, for the log: "çıkış kodu N" or "sinyal N (SIGNAME)"; "" while it runs.
  std::string ending() const;

  struct State;
  std::shared_ptr<State> state;
};

ProcPtr proc(const std::string& path, const std::vector<std::string>& args, const Env& env = {},
             const std::optional<std::string>& cwd = std::nullopt);
// Starts a long-running child whose output lines go to the log under `tag`; the failure's detail
// ("<tag> başlatılamadı: <reason>") is for the log.
Result<ProcPtr> spawn(const std::string& path, const std::vector<std::string>& args, const std::string& tag,
                      const Env& env = {}, const std::optional<std::string>& cwd = std::nullopt);

// A child run to its end: its exit status (or the number of the signal that ended it) and its
// trimmed standard output.
struct RunResult {
  int status;
  std::string output;
  bool operator==(const RunResult&) const = default;
};
inline std::ostream& operator<<(std::ostream& o, const RunResult& r) {
  return o << "(" << r.status << ", \"" << r.output << "\")";
}
// Runs a child to its end within `timeout` seconds; its error output goes to the log under tag.
// A child that could not be started or was stopped at its time limit is a failure whose detail
// says which ("<tag> çalıştırılamadı: …", "<tag>: N sn'de bitmedi, durduruldu").
Result<RunResult> run(const std::string& path, const std::vector<std::string>& args, const std::string& tag,
                      const Env& env = {}, const std::optional<std::string>& cwd = std::nullopt, double timeout = 120,
                      bool capture = true);
// A run as a plain success: a child that ran and ended with status 0; else why not (the run's own
// failure, or "çıkış kodu N").
Result<void> succeeded(const Result<RunResult>& run);
// For the log: the run's status, or why it did not start or finish.
std::string statusText(const Result<RunResult>& run);

// Starts a child with a clean slate: the environment `env` (never the live one, which another thread
// may be changing), an empty signal mask, every signal at its default action, none of our descriptors
// above 2, a process group of its own, and with newSession a session of its own. `streams` adds the
// actions for descriptors 0-2 (and the working folder); they run before the rest is closed. Without
// it the child shares our three standard streams. Returns the child's process number; the failure's
// detail is the system's reason.
Result<pid_t> spawnClean(const std::string& path, char* const argv[], const Env& env, bool newSession,
                         const std::function<void(posix_spawn_file_actions_t&)>& streams = {});

// ---- replacing a folder in one step (AppFolder.cpp) ------------------------------------

// The mark written last into a copy of a folder: its version on the first line, then one line for
// each regular file ("f SIZE PATH") and symbolic link ("l PATH") below it, relative paths with "\\"
// and line feeds escaped. An older release's mark holds the version alone.
inline const std::string folderMark = ".tamam";

// The manifest lines of the folder (without its mark), sorted; the failure names what could not be read.
Result<std::string> manifestOf(const std::string& folder);
// True when the folder's mark names `version` and carries a manifest that every entry matches
// (regular files of their sizes, links as links). A mark holding only the version is not enough.
bool folderComplete(const std::string& folder, const std::string& version);
// The folder's mark: none, or its version and whether a manifest follows.
struct FolderMark {
  std::string version;
  bool manifest = false;
};
std::optional<FolderMark> readFolderMark(const std::string& folder);

// The two paths trade places in one step (renameat2 RENAME_EXCHANGE). A file system that cannot
// do that is refused with a message that says so; nothing is moved.
Result<void> exchangeFolders(const std::string& a, const std::string& b);
// True for the errors of a file system without the one-step exchange.
bool noExchange(int err);
// The folder that holds `path` ("." for a bare name): the one to flush after a rename in it.
std::string parentOf(const std::string& path);
// fsync of the folder itself (its entries' names on the disk).
Result<void> flushFolder(const std::string& path);
// Removes the folder (or file) and everything below it; nothing there is success. The failure
// names the first entry that could not be removed and why.
Result<void> removeFolder(const std::string& path);

// How replaceFolder builds the copy and what it does with the folder it replaces.
struct FolderReplace {
  std::string target;   // the folder replaced; the copy is built at target + ".yeni"
  std::string version;  // what the mark names
  // fills the empty staging folder (which does not exist yet when called)
  std::function<Result<void>(const std::string& staging)> fill;
  // keep the replaced folder at target + ".onceki" (an earlier one there goes before the copy
  // starts) instead of removing it
  bool keepOld = false;
  // on a file system without the one-step exchange, remove the target and rename the copy in
  // (a moment without the folder): only for a folder that every start rebuilds from its source
  bool gapAllowed = false;
};
// Test hook: called before each step of replaceFolder; true makes that step fail ("adım N
// yapılamadı"), and a hook that never returns stands for a kill right there. Steps: 1 removal of
// what an earlier attempt left (the copy; with keepOld the ".onceki" folder), 2 fill, 3 flush of
// the copy (syncfs), 4 mark with manifest (fsync of mark and copy), 5 check of the copy against its
// manifest, 6 exchange, 7 fsync of the parent folder, 8 removal of the replaced folder (keepOld:
// its move to ".onceki"). A fill may ask it too, with numbers of its own from 11 on.
extern std::function<bool(int step)> replaceFault;
// Asks the hook about `step`: the failure of an injected fault, else success.
Result<void> replaceStep(int step);
// Builds the copy beside the target, puts it on the disk, marks it with its manifest, checks it
// and trades places with the target in one step (a plain rename when there is no target yet);
// then removes or keeps the replaced folder. A failure of kind Kind::notPlaced came before the copy
// went in: the target is untouched and the copy (if any) at target + ".yeni" for the caller to
// clean up; any other failure leaves the new folder in place.
Result<void> replaceFolder(const FolderReplace& how);

// Device serial.
const std::string& serial();
std::string makeSerial();
std::string serialFrom(std::string_view identifier);  // "BV-" + 16 hex digits
// Where the machine identifier is read from (tests point these at fixtures).
void useMachineIdFiles(std::vector<std::string> paths);

// The signals that end the till the orderly way (log-out, hang-up, ^C): the entry point holds them
// back until the window side has its handlers, and the window side handles them.
inline constexpr int stopSignals[] = {SIGTERM, SIGHUP, SIGINT};

// Small worker pool of default priority for short blocking work.
void async(std::function<void()> fn);

// A result that arrives once, on some thread; whoever asks for it before or after gets it.
// then(fn) runs fn(value) at once when the value is there, else on the thread that sets it.
template <class T>
class Outcome {
 public:
  void set(T value) {
    std::vector<std::function<void(const T&)>> waiting;
    {
      std::lock_guard g(lock_);
      if (value_) return;  // the first value stays
      value_ = std::move(value);
      waiting.swap(waiting_);
    }
    arrived_.notify_all();
    for (auto& fn : waiting) fn(*value_);
  }
  void then(std::function<void(const T&)> fn) {
    {
      std::lock_guard g(lock_);
      if (!value_) {
        waiting_.push_back(std::move(fn));
        return;
      }
    }
    fn(*value_);
  }
  // Waits at most `limit` for the value; false if it has not come.
  bool waitFor(std::chrono::milliseconds limit) {
    std::unique_lock g(lock_);
    return arrived_.wait_for(g, limit, [this] { return value_.has_value(); });
  }

 private:
  std::mutex lock_;
  std::condition_variable arrived_;
  std::optional<T> value_;
  std::vector<std::function<void(const T&)>> waiting_;
};

}  // namespace App
