/*
 * Runs the backup's dialogs on the GTK main thread and hands the slow work to a worker through
 * App::async, whose results come back through App::onMain. Choosing a folder leads to the first
 * backup with a progress window, then to a result dialog and, if a key came back, to the key
 * dialog. The same key dialog is reached from a timer that polls for a key not yet shown. Widgets
 * are touched only in main-thread callbacks, so the backup calls on the worker must not use GTK
 * directly.
 */
#include "BackupUi.hpp"

#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "App.hpp"
#include "Backup.hpp"
#include "Dialog.hpp"
#include "Printer.hpp"

namespace BackupUi {
namespace {

// Positive, because GTK's own responses such as GTK_RESPONSE_OK are negative and the two must not
// collide.
constexpr int printResponse = 1;

void tell(GtkMessageType type, const std::string& text, const std::string& detail) {
  Dialog::Modal m;
  m.type = type;
  m.text = text;
  m.detail = detail;
  Dialog::run(m);
}

// The key once, with the offer to print it; the printing runs off the main thread.
void showKey(const std::string& key) {
  // The dialog returns after each print attempt, successful or not, so the key can be printed
  // again; any answer but printing ends the loop.
  for (;;) {
    Dialog::Modal m;
    m.type = GTK_MESSAGE_WARNING;
    m.text = "Kurtarma anahtarı";
    m.detail = key +
               "\n\nBu anahtarı yazdırıp kasadan ayrı, güvenli bir yerde saklayın: yeni bir bilgisayarda yedeği "
               "yalnızca bu anahtar açar. Bir daha gösterilmez (bu bilgisayarda: borvek-rare --kurtarma-anahtari).";
    m.title = "Borvek Rare";
    m.buttons = {{"Fiş yazıcısında yazdır", printResponse}, {"Sakladım", GTK_RESPONSE_OK}};
    m.defaultResponse = printResponse;
    int answer = Dialog::run(m);
    if (answer != printResponse) return;
    Printer::Receipt receipt;
    receipt.bytes = Backup::keyReceipt(key);
    receipt.title = "Kurtarma anahtarı";
    // Starts as a failure because a Result needs a value before the worker overwrites it.
    auto printed = std::make_shared<App::Result<std::string>>(App::technical("yazdırılmadı"));
    bool done = false;
    App::async([receipt, printed, &done] {
      *printed = Printer::printRaw(receipt, Printer::settings());
      // The flag is set on the main thread, the one that waits for it, after the result is
      // written. Capturing it by reference works because the loop below keeps this stack frame
      // alive until then.
      App::onMain([&done] { done = true; });
    });
    while (!done) g_main_context_iteration(nullptr, TRUE);
    if (*printed) {
      App::log("kurtarma anahtarı fiş yazıcısına gönderildi");
    } else {
      App::log("kurtarma anahtarı yazdırılamadı: " + printed->failure().logged());
      tell(GTK_MESSAGE_ERROR, "Yazdırılamadı", printed->failure().shown());
    }
  }
}

}  // namespace

void choose() {
  GtkWidget* chooser =
      gtk_file_chooser_dialog_new("Yedek klasörünü seçin", nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "Vazgeç",
                                  GTK_RESPONSE_CANCEL, "Seç", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_keep_above(GTK_WINDOW(chooser), TRUE);
  // open where the target is, or where the desktop mounts sticks and disks, or at home: the
  // chooser's own start ("Recent") lists no folders and leaves "Seç" greyed out
  const std::string user = g_get_user_name();
  // The first existing folder wins: with no target and no /media folder for the user, /run/media
  // is tried, then home.
  for (const std::string& dir :
       {Backup::status().target, "/media/" + user, "/run/media/" + user, std::string(g_get_home_dir())})
    if (!dir.empty() && g_file_test(dir.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), dir.c_str());
      break;
    }
  std::string folder;
  if (gtk_dialog_run(GTK_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
    if (char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))) {
      folder = f;
      g_free(f);
    }
  }
  gtk_widget_destroy(chooser);
  // Empty after a cancel, and also when the choice has no local path.
  if (folder.empty()) return;

  // the first full backup with its progress; the window stays until it has ended
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Borvek Rare yedekleme");
  gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
  gtk_window_set_deletable(GTK_WINDOW(window), FALSE);
  gtk_container_set_border_width(GTK_CONTAINER(window), 16);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  gtk_container_add(GTK_CONTAINER(window), box);
  gtk_box_pack_start(GTK_BOX(box), gtk_label_new(("İlk tam yedek alınıyor:\n" + folder).c_str()), FALSE, FALSE, 0);
  GtkWidget* bar = gtk_progress_bar_new();
  gtk_progress_bar_set_show_text(GTK_PROGRESS_BAR(bar), TRUE);
  gtk_widget_set_size_request(bar, 360, -1);
  gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
  gtk_widget_show_all(window);
  // This extra reference keeps the bar valid for queued progress updates; the final callback drops
  // it, so it must run after them.
  g_object_ref(bar);

  App::async([folder, window, bar] {
    // The share is a fraction from 0 to 1: 0.25 fills a quarter of the bar.
    auto result = Backup::setTarget(folder, [bar](double share) {
      App::onMain([bar, share] { gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(bar), share); });
    });
    App::onMain([result = std::move(result), window, bar] {
      g_object_unref(bar);
      // Goes before the dialogs open, since this window is kept above others and has no close
      // button.
      gtk_widget_destroy(window);
      if (!result) {
        App::log("yedek hedefi ayarlanamadı: " + result.failure().logged());
        tell(GTK_MESSAGE_ERROR, "Yedekleme başlatılamadı", result.failure().shown());
        return;
      }
      tell(GTK_MESSAGE_INFO, "İlk tam yedek alındı", Backup::statusLine());
      // An empty value is a success without a key to show.
      if (!result.value().empty()) showKey(result.value());
    });
  });
}

void drill() {
  App::async([] {
    auto result = Backup::drillNow();
    App::onMain([result] {
      if (result)
        tell(GTK_MESSAGE_INFO, "Yedek doğrulandı", Backup::statusLine());
      else
        tell(GTK_MESSAGE_ERROR, "Yedek doğrulanamadı", result.failure().shown());
    });
  });
}

void watchPendingKey() {
  // GLib does not dispatch a source again while its callback runs, so an open key dialog holds
  // back the next poll.
  g_timeout_add_seconds(
      5,
      +[](gpointer) -> gboolean {
        if (auto key = Backup::takeUnshownKey()) showKey(*key);
        return G_SOURCE_CONTINUE;
      },
      nullptr);
}

}  // namespace BackupUi
