// The window system's part of the self-update: its two dialogs, the hidden state, the open-sale
// question to the sales page and the quit. Everything here runs on the main thread.
#include <gtk/gtk.h>

#include "App.hpp"
#include "Shell.hpp"
#include "Updater.hpp"

namespace Updater {
namespace {

// A modal message dialog over the till window; returns when the cashier has closed it.
void showDialog(const Dialog& d) {
  bool custom = !d.button.empty();
  GtkWidget* w = gtk_message_dialog_new(Shell::main, GTK_DIALOG_MODAL, custom ? GTK_MESSAGE_INFO : GTK_MESSAGE_WARNING,
                                        custom ? GTK_BUTTONS_NONE : GTK_BUTTONS_OK, "%s", d.message.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(w), "%s", d.info.c_str());
  if (custom) gtk_dialog_add_button(GTK_DIALOG(w), d.button.c_str(), GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(w), GTK_RESPONSE_OK);
  gtk_window_set_title(GTK_WINDOW(w), d.message.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(w), TRUE);
  gtk_widget_show_all(w);
  Shell::activate(GTK_WINDOW(w));
  gtk_dialog_run(GTK_DIALOG(w));
  gtk_widget_destroy(w);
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
