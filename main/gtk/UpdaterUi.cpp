// The window system's part of the self-update: its two dialogs, the hidden state, the open-sale
// question to the sales page and the quit. Everything here runs on the main thread.
#include "UpdaterUi.hpp"

#include <gtk/gtk.h>

#include "App.hpp"
#include "Dialog.hpp"
#include "Shell.hpp"

namespace Updater {
namespace {

// A modal message dialog over the till window; returns when the cashier has closed it.
void showDialog(GtkWindow* parent, const Dialog& d) {
  bool custom = !d.button.empty();
  ::Dialog::Modal modal;
  modal.parent = parent;
  modal.type = custom ? GTK_MESSAGE_INFO : GTK_MESSAGE_WARNING;
  modal.text = d.message;
  modal.detail = d.info;
  modal.title = d.message;
  modal.defaultResponse = GTK_RESPONSE_OK;
  if (custom) modal.buttons = {{d.button, GTK_RESPONSE_OK}};
  ::Dialog::run(modal);
}

}  // namespace

std::shared_ptr<Checker> start(Shell& shell) {
  if (feed().empty()) {
    // a till installed from the Debian package is updated by the package manager
    App::log("güncelleme kaydı ayarlı değil: güncellemeler paket yöneticisiyle gelir");
    return nullptr;
  }
  auto checker = std::make_shared<Checker>(
      Ui{
          .isHidden = [&shell] { return shell.isHidden(); },
          .show = [&shell](const Dialog& d) { showDialog(shell.mainWindow, d); },
          .evaluate = [&shell](const std::string& js,
                               std::function<void(std::optional<bool>)> done) { shell.evaluate(js, std::move(done)); },
          .quitNow = [&shell] { shell.quitNow(); },
      },
      takeNote(here().note, App::version()));
  startThread(checker, firstDelay);
  return checker;
}

}  // namespace Updater
