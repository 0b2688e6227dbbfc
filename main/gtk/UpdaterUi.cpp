// The window system's part of the self-update: its two dialogs, the hidden state, the open-sale
// question to the sales page and the quit. Everything here runs on the main thread.
#include "UpdaterUi.hpp"

#include <gtk/gtk.h>

#include "App.hpp"
#include "Dialog.hpp"
#include "Shell.hpp"
#include "Updater.hpp"

namespace Updater {
namespace {

// A modal message dialog over the till window; returns when the cashier has closed it.
void showDialog(const Dialog& d) {
  bool custom = !d.button.empty();
  ::Dialog::Modal modal;
  modal.parent = Shell::mainWindow;
  modal.type = custom ? GTK_MESSAGE_INFO : GTK_MESSAGE_WARNING;
  modal.text = d.message;
  modal.detail = d.info;
  modal.title = d.message;
  modal.defaultResponse = GTK_RESPONSE_OK;
  if (custom) modal.buttons = {{d.button, GTK_RESPONSE_OK}};
  ::Dialog::run(modal);
}

}  // namespace

void start() {
  static bool started = false;
  if (started) return;
  started = true;
  if (feed().empty()) {
    // a till installed from the Debian package is updated by the package manager
    App::log("güncelleme kaydı ayarlı değil: güncellemeler paket yöneticisiyle gelir");
    return;
  }
  static auto checker = std::make_shared<Checker>(
      Ui{
          .isHidden = [] { return Shell::isHidden(); },
          .show = showDialog,
          .evaluate = [](const std::string& js,
                         std::function<void(std::optional<bool>)> done) { Shell::evaluate(js, std::move(done)); },
          .quitNow = [] { Shell::quitNow(); },
      },
      takeNote(here().note, App::version()));
  startThread(checker, firstDelay);
}

}  // namespace Updater
