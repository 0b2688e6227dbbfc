// The window system's part of the self-update: its two notices as dialogs, the hidden state, the
// open-sale question to the sales page and the quit. Everything here runs on the main thread.
#include "UpdaterUi.hpp"

#include <gtk/gtk.h>

#include "Dialog.hpp"
#include "ShellText.hpp"

namespace Updater {
namespace {

// A modal message dialog over the till window; returns when the cashier has closed it.
void showNotice(GtkWindow* parent, const Notice& notice) {
  bool custom = !notice.button.empty();
  Dialog::Modal modal;
  modal.parent = parent;
  modal.type = custom ? GTK_MESSAGE_INFO : GTK_MESSAGE_WARNING;
  modal.text = notice.message;
  modal.detail = notice.info;
  modal.title = notice.message;
  modal.defaultResponse = GTK_RESPONSE_OK;
  if (custom) modal.buttons = {{notice.button, GTK_RESPONSE_OK}};
  Dialog::run(modal);
}

}  // namespace

std::shared_ptr<Checker> start(Windows windows) {
  return startChecks(Ui{
      .isHidden = std::move(windows.isHidden),
      .show = [parent = windows.parent](const Notice& notice) { showNotice(parent, notice); },
      .cartOpen =
          [evaluate = std::move(windows.evaluate)](std::function<void(std::optional<bool>)> done) {
            if (!evaluate) return done(std::nullopt);
            evaluate(ShellText::cartOpenJs, std::move(done));
          },
      .quitNow = std::move(windows.quitNow),
  });
}

}  // namespace Updater
