// The window system's part of the self-update (gtk/UpdaterUi.cpp).
#pragma once

#include <memory>

#include "Updater.hpp"

class Shell;

namespace Updater {

// Starts the update thread (once per run, from the main thread after a good boot) with the shell's
// dialogs, hidden state, open-sale question and quit. Returns the checker the thread runs, none
// when updates come from the package manager.
std::shared_ptr<Checker> start(Shell& shell);

}  // namespace Updater
