// Application core: the installation's paths and version, the diagnostics log and alerts, small
// text and file helpers, and work handed to the main thread or a worker. The child process runner
// (AppProc.hpp), the folder replacement (AppFolder.hpp) and the device serial (AppSerial.hpp) have
// headers of their own.
#pragma once

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "Result.hpp"

namespace App {

// Values computed once on first use, immutable afterwards.
const std::string& bundle();   // the bundle folder (its name ends in bundleSuffix) the program runs from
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

// The names every part of the till agrees on.
inline const std::string bundleSuffix = ".app";             // the end of a bundle folder's name
inline const std::string programPath = "/bin/borvek-rare";  // the program inside a bundle
inline const std::string lockName = "rare.lock";            // one till per data folder holds it
inline std::string programIn(const std::string& bundle) {
  return bundle + programPath;
}

// Program arguments, recorded by main() before anything else reads App values.
void setArgs(int argc, char** argv);

// The diagnostics log is rotated by size: once an entry would take error.log past the limit, the
// file becomes error.log.1 (the older ones move up to .5, the oldest goes) and a new one begins.
inline constexpr uint64_t logLimit = 10 * 1024 * 1024;
inline constexpr int logKeep = 5;

// Reporting. Never throw, callable from any thread.
void log(std::string_view message);
void warn(std::string_view message);
void fatal(std::string_view message);

// What warn/fatal need from the window system; the GTK shell installs it at start.
// All three run on the main thread.
struct Ui {
  std::function<void(const std::string& text, bool critical)> alert;  // modal, returns when dismissed
  std::function<void()> allowQuit;                                    // the next terminate request quits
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
std::string hex(std::string_view bytes);     // two lower-case hexadecimal digits a byte
// Standard Base64 with its padding and nothing else (no white space, no other alphabet, no NUL);
// none when anything else is in the text. The one reader of Base64 the till's input goes through.
std::optional<std::string> base64(std::string_view text);
// A file's content: none when there is no such file, a failure when it is there and cannot be
// read (its mode, a folder in its place, an input error), which a caller must not take for absent.
Result<std::optional<std::string>> fileText(const std::string& path);
std::optional<std::string> readFile(const std::string& path);  // absent or unreadable: none
// Replaces the file in one step (a reader sees the old or the new content, and after a power cut
// one of them is on the disk); a new file gets `mode` (less the umask). The failure names why.
Result<void> writeFileAtomic(const std::string& path, std::string_view content, int mode = 0666);
bool isExecutable(const std::string& path);
bool exists(const std::string& path);
// Something is at the path, a dangling link too; a path that cannot be looked at counts as there.
bool present(const std::string& path);
// A failed system call as the failure "what: reason" (the reason of the error number err).
Failure errnoFailure(const std::string& what, int err);

// Free space the till keeps on the data folder's file system for its database and log: 5 % of the
// file system (`total` bytes), at least 512 MiB and at most 4 GiB (what the database may need at
// once does not grow with the disk). Below it the cashier is warned, and an update download never
// eats into it.
uint64_t diskReserve(uint64_t total);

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
