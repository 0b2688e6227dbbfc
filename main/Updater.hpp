// Self-update: the periodic feed check, the version comparison, the open-sale wait, the download,
// the signature check of the package and its installation by a script that swaps the bundle once
// the program has quit.
//
// Everything here is free of GTK. The window system's part (the two dialogs, whether the till is
// hidden, the open-cart question to the page, the quit) comes in through `Updater::Ui`, which the
// GTK program installs from `Updater::start` (gtk/UpdaterUi.cpp).
#pragma once

#include <glib.h>

#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "App.hpp"

namespace Updater {

namespace detail {
// Frees an OpenSSL or libcurl object when its owner goes.
template <class T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};
}  // namespace detail

// This build's entry of the feed's "platforms" object, e.g. "linux-x86_64".
const std::string& platform();
// The feed address of the bundle's information file (…/borvek-rare/latest.json).
const std::string& feed();

// The script the page is asked whether a sale is open.
inline const std::string cartJs = "(typeof posHasOpenCart==='function'&&posHasOpenCart())===true";

// Rhythm of the update thread, in seconds.
constexpr double firstDelay = 20;
constexpr double interval = 1800;
// Open-cart wait: pause between two questions, and how long one question may take.
constexpr double cartPause = 60;
constexpr double cartLimit = 10;
// The feed is a few hundred bytes; a larger answer is not a feed.
constexpr size_t feedLimit = 4 << 20;

// ---- the window system's part --------------------------------------------------------------

struct Dialog {
  std::string message;  // the bold first line
  std::string info;     // the informative text
  std::string button;   // the single button's label; empty: the platform's default confirmation
};

struct Ui {
  std::function<bool()> isHidden;           // main thread: no main window, or not shown
  std::function<void(const Dialog&)> show;  // main thread: modal, returns when closed
  // main thread: evaluates `cartJs` in the main web view; done gets the Boolean result, or none
  // (no view, an error, not a Boolean). done may run later, on the main thread.
  std::function<void(const std::string& js, std::function<void(std::optional<bool>)> done)> evaluate;
  std::function<void()> quitNow;  // main thread: full quit without asking
};

// Starts the update thread (once per process, from the main thread after a good boot).
// Defined by the GTK program, which makes the checker with its Ui.
void start();

// Runs fn on the main thread and returns its value; on the main thread it simply calls fn.
void onMainVoid(std::function<void()> fn);
template <class F>
auto onMain(F fn) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  if (g_main_context_is_owner(g_main_context_default())) return fn();
  std::promise<R> box;
  onMainVoid([&] {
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

struct Place;
struct Offer;

// The update checks of one process: the window system's part and what the checks remember.
// Only the update thread calls it; the Ui's functions run on the main thread.
class Checker {
 public:
  explicit Checker(Ui ui) : ui(std::move(ui)) {}
  // One complete check on the calling thread. Throws only when the feed cannot be fetched or read.
  void checkOnce();
  // The same against a given feed address and installation place (see `Place`).
  void checkAt(const std::string& feedAddress, const Place& at);
  // True when the page says a sale is open; an error or no answer within `cartLimit` seconds: false.
  bool cartOpen();
  // True while an update is being applied (from the end of the open-cart wait to the check's end).
  bool busy = false;

 private:
  bool hidden();
  void show(const Dialog& d);
  void postQuit();
  // Downloads, verifies and installs the offer; throws on any failure.
  void apply(const Offer& offer, const Place& at, bool hidden);
  const Ui ui;
};

// The thread itself: waits `first` seconds, then checks every `interval` seconds, forever.
void startThread(std::shared_ptr<Checker> checker, double first);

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
// Reads the feed document. Throws when it is not JSON or its top level is neither object nor array.
Offer parseFeed(std::string_view body);

// Blocking HTTPS GET: the body of a 200 answer, else throws. limit: largest body accepted (0: any).
std::string fetch(const std::string& address, size_t limit = 0);

// The texts of the two dialogs.
Dialog updateDialog(const std::string& version, const std::string& notes);
Dialog errorDialog(const std::string& error);

// ---- verification -------------------------------------------------------------------------

// True only when `signature` (standard Base64, raw r‖s or DER) is a valid ECDSA P-256 signature
// of the SHA-256 digest of `package` under the key of resources/update.pub. Never throws.
bool verify(std::string_view package, std::string_view signature);
// The same against a given PEM text (none: the key file could not be read).
bool verifyWith(const std::optional<std::string>& pem, std::string_view package, std::string_view signature);
// Standard Base64 with padding and nothing else; none when anything else is in the text.
std::optional<std::string> base64(std::string_view text);

// ---- installation -------------------------------------------------------------------------

// Where an installation happens: the bundle it replaces, the temporary folder (with a trailing
// "/"), the running version and the process the script waits for.
struct Place {
  std::string app;
  std::string tmp;
  std::string current;
  int pid;
};

// This running program's place.
Place here();

// Installs a verified package whose bundle must carry `version` (the feed's) and be newer than
// the running one: unpacks it, writes the installer script and starts it; returns the update
// folder. Throws on any failure; the running bundle is never touched here.
std::string installAt(const Place& at, const std::string& package, bool hidden, const std::string& version);

// The update folder for the time `now` (Unix seconds).
std::string updateDir(const std::string& tmp, long long now);
// Names of the package's entries that could land outside the extraction folder.
bool safeEntry(std::string_view name);
// The first ".app" name in byte order, none without one.
std::optional<std::string> firstApp(std::vector<std::string> names);
// A text for the shell, between single quotes.
std::string shellQuote(std::string_view text);
// The installer script: waits for pid, swaps the bundle (restoring it when the move or the copy
// fails), starts the bundle's program and removes the update folder.
std::string script(int pid, const std::string& app, const std::string& dir, const std::string& name, bool hidden);

}  // namespace Updater
