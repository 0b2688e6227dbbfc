// Self-update, as the rest of the till sees it: the update checks started with the window
// system's part, and the two calls of the program's entry point around a bundle swap.
//
// Everything here is free of GTK. The window system's part (the two dialogs, whether the till is
// hidden, the open-cart question to the page, the quit) comes in through `Updater::Ui`, which the
// GTK program hands to `Updater::startChecks` (gtk/UpdaterUi.hpp). The unit's own names are in
// UpdaterInternal.hpp.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Result.hpp"

namespace Updater {

// ---- the window system's part --------------------------------------------------------------

// What the cashier is told: a message with one button, however the window system shows it.
struct Notice {
  std::string message;  // the bold first line
  std::string info;     // the informative text
  std::string button;   // the single button's label; empty: the platform's default confirmation
};

struct Ui {
  std::function<bool()> isHidden;           // main thread: no main window, or not shown
  std::function<void(const Notice&)> show;  // main thread: modal, returns when closed
  // main thread: asks the sales page whether a sale is open; done gets its answer, or none (no page,
  // an error, no clear answer). done may run later, on the main thread.
  std::function<void(std::function<void(std::optional<bool>)> done)> cartOpen;
  std::function<void()> quitNow;  // main thread: full quit without asking
};

// The update checks of one process (UpdaterInternal.hpp).
class Checker;

// Starts the update thread (once per run, after a good boot): its first check comes a little
// after the start, then one every half hour. A build without a feed is updated by the package
// manager: its thread instead watches for a newer version installed under it and restarts the
// till on it (a log line says so). Returns the checker the thread runs.
std::shared_ptr<Checker> startChecks(Ui ui);
// At the till's end: stops the update thread and waits for it (at most a few seconds: an unpacking
// under way is left to the exit). It never starts again.
void stop();

// The folder of the web process extensions this run loads: the bundle's own, copied at first use
// into the data folder, so that a newer package installed while the till runs cannot put its
// extension into this program's web processes. The bundle's folder when the copy failed (logged).
const std::string& extensionsDir();

// ---- putting the new bundle in place (after the till has quit) ---------------------------

// The program's first argument that makes it put a bundle in place: placeFlag APP SOURCE VERSION.
inline const std::string placeFlag = "--guncelleme-yerlestir";
// The program's entry for placeFlag: waits for the data folder's lock, then puts the new bundle
// in place. 0 when it is in place.
int placeMain(int argc, char** argv);
// The program's first argument that makes it watch a new version's first run, from the replaced
// bundle's program: trialFlag APP VERSION [--arkaplan]. It starts APP's program and, unless the new
// version proves itself in time, puts the previous bundle back and starts that (trialMain).
inline const std::string trialFlag = "--guncelleme-dene";
int trialMain(int argc, char** argv);
// At every start, before settle: a version on trial that nobody watches any more (a power cut or a
// kill ended its trial) is put back, and the previous version's program is run with `argv` in place of
// this one (no return then); leftovers of an ended trial are removed.
void resumeTrial(char** argv);
// The sales page has loaded for the first time in this run. A version on trial proves itself once
// `ready` also succeeds (the database answers the till the way its scripts reach it; asked on a
// thread of its own, again every two seconds until it does or the trial ends); the bundle it replaced
// goes then.
void proved(std::function<App::Result<void>()> ready);
// The till ends because it was asked to (the cashier's full quit, a log-out, a power-off), not by a
// fault of its own: a version on trial that has not proved itself yet leaves a note for its watcher,
// which puts the previous version back without counting this one as failed (it is offered again at
// the next start). True when it did.
bool quitting();
// At every start, before anything else: resolves what an interrupted swap left beside `app`
// (the staging and set-aside names; never the kept one) and removes the update folders of earlier
// runs from tmp. A leftover goes only once the bundle in place is complete.
void settle(const std::string& app, const std::string& tmp);

}  // namespace Updater
