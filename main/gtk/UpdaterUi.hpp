// The window system's part of the self-update (gtk/UpdaterUi.cpp).
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Updater.hpp"

namespace Updater {

// What the update needs of the till's windows, given by the shell; all on the main thread.
struct Windows {
  GtkWindow* parent = nullptr;     // the till window the notices go over
  std::function<bool()> isHidden;  // no till window, or it is not shown
  // Runs a script in the sales page; done gets its Boolean result, or none.
  std::function<void(const std::string& js, std::function<void(std::optional<bool>)> done)> evaluate;
  std::function<void()> quitNow;  // full quit without asking
};

// Starts the update thread (once per run, from the main thread after a good boot) with the shell's
// dialogs, hidden state, open-sale question and quit. Returns the checker the thread runs, none
// when updates come from the package manager.
std::shared_ptr<Checker> start(Windows windows);

}  // namespace Updater
