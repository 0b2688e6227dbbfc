/*
 * Keeps one application-list entry per user in step with the running bundle and with the system's
 * own entries. The short ensure gathers the GLib data folders and hands them to the long one,
 * which makes the decision. That decision rests on three facts: whether a system folder holds the
 * same file name, whether the user's file exists, and whether it carries the marker key that entry
 * writes. A file without the marker is never touched.
 */
#include "DesktopEntry.hpp"

#include <glib.h>
#include <glib/gstdio.h>

#include <cerrno>
#include <cstring>

#include "App.hpp"
#include "Autostart.hpp"
#include "GLibPtr.hpp"

namespace DesktopEntry {
namespace {

// The key that marks an entry as the till's own.
const char* const ownKey = "X-BorvekRare-Paket";

}  // namespace

std::string entry(const std::string& program, const std::string& icon) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Borvek Rare\n"
         "GenericName=Satış kasası\n"
         "Comment=Satış kasası: yerel hizmetler, terazi ve müşteri ekranı\n"
         "Exec=" +
         Autostart::execArg(program) +
         "\n"
         "Icon=" +
         icon +
         "\n"
         "Terminal=false\n"
         "Categories=Office;Finance;\n"
         "Keywords=kasa;satış;pos;terazi;\n"
         "StartupWMClass=borvek-rare\n" +
         ownKey + "=" + program + "\n";
}

App::Result<Change> ensure(const std::string& userDir, const std::vector<std::string>& systemDirs,
                           const std::string& appId, const std::string& program, const std::string& icon) {
  auto failed = [](std::string why) { return App::fail("Uygulama listesi girdisi yazılamadı.", std::move(why)); };
  const std::string name = "/applications/" + appId + ".desktop";
  const std::string file = userDir + name;
  bool system = false;
  for (const std::string& dir : systemDirs)
    if (!dir.empty() && g_file_test((dir + name).c_str(), G_FILE_TEST_IS_REGULAR)) system = true;

  // Only whether this is empty matters below; a bundle that moved is noticed by comparing the
  // whole text.
  std::string ours;  // the program an entry of the till's names, "" for none or another's entry
  bool present = g_file_test(file.c_str(), G_FILE_TEST_EXISTS);
  GLib::KeyFile kf(g_key_file_new());
  if (present && g_key_file_load_from_file(kf.get(), file.c_str(), G_KEY_FILE_NONE, nullptr)) {
    GLib::Chars v(g_key_file_get_string(kf.get(), "Desktop Entry", ownKey, nullptr));
    if (v) ours = v.get();
  }
  // Comes before the system check, so a foreign entry is not removed either. A file that cannot be
  // parsed, or whose marker is empty, lands here too.
  if (present && ours.empty()) return Change::none;  // the user's own entry
  if (system) {
    if (!present) return Change::none;
    if (g_remove(file.c_str()) != 0 && errno != ENOENT) return failed(std::strerror(errno));
    return Change::removed;
  }
  // Needed only for writing: removing an outdated entry above works without a known program.
  if (program.empty()) return failed("paket klasörü bulunamadı");
  const std::string text = entry(program, icon);
  // Equal text means no write, so repeated starts leave the file alone. An unreadable file
  // compares as empty and is written again.
  if (present && App::readFile(file).value_or("") == text) return Change::none;
  GLib::Chars dir(g_path_get_dirname(file.c_str()));
  if (g_mkdir_with_parents(dir.get(), 0700) != 0) return failed(std::strerror(errno));
  if (auto written = App::writeFileAtomic(file, text); !written) return failed(written.failure().detail);
  return Change::written;
}

App::Result<Change> ensure(const std::string& appId, const std::string& program, const std::string& icon) {
  std::vector<std::string> dirs;
  for (const gchar* const* d = g_get_system_data_dirs(); d && *d; ++d) dirs.emplace_back(*d);
  return ensure(g_get_user_data_dir(), dirs, appId, program, icon);
}

}  // namespace DesktopEntry
