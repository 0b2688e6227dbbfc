// The window system's part of the self-update (gtk/UpdaterUi.cpp).
#pragma once

namespace Updater {

// Starts the update thread (once per process, from the main thread after a good boot): makes the
// checker with the window system's dialogs, hidden state, open-sale question and quit.
void start();

}  // namespace Updater
