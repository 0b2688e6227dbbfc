/*
 * Reads, writes and deletes a login entry in the user's autostart folder. The file on disk is the
 * only state: enabled parses it afresh on each call, and set either removes it or replaces it with
 * the text from entry. That text passes the program through execArg, so a path with spaces or
 * reserved characters survives both layers of escaping.
 */
#include "Autostart.hpp"

#include <glib.h>
#include <glib/gstdio.h>

#include <cerrno>
#include <cstring>

#include "App.hpp"
#include "GLibPtr.hpp"

namespace Autostart {

std::string path(const std::string& appId) {
  return std::string(g_get_user_config_dir()) + "/autostart/" + appId + ".desktop";
}

bool enabled(const std::string& file) {
  GLib::KeyFile kf(g_key_file_new());
  bool on = false;
  // an absent entry or key is the usual case, not an error worth a log line
  if (g_key_file_load_from_file(kf.get(), file.c_str(), G_KEY_FILE_NONE, nullptr)) {
    GLib::Error missing;
    on = true;
    if (g_key_file_get_boolean(kf.get(), "Desktop Entry", "Hidden", missing.out())) on = false;
    // An absent key also reads as false, so the error is what tells "not set" from an explicit
    // false; only the latter turns the entry off.
    gboolean en = g_key_file_get_boolean(kf.get(), "Desktop Entry", "X-GNOME-Autostart-enabled", missing.out());
    if (!missing && !en) on = false;
  }
  return on;
}

std::string execArg(const std::string& arg) {
  // Exec quoting: reserved characters force double quotes, inside which " ` $ \ are escaped;
  // a literal percent sign is doubled. Then the key file's own escaping doubles backslashes.
  bool plain = !arg.empty();
  for (char c : arg)
    if (!(g_ascii_isalnum(c) || std::strchr("/._-+,:=@", c) || static_cast<unsigned char>(c) >= 0x80)) plain = false;
  std::string q;
  if (plain) {
    q = arg;
  } else {
    q = "\"";
    for (char c : arg) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') q += '\\';
      q += c;
    }
    q += "\"";
  }
  // Runs after the quoting, so backslashes added there are doubled too: /opt/a$b becomes
  // "/opt/a\$b" and then "/opt/a\\$b".
  std::string out;
  for (char c : q) {
    if (c == '%')
      out += "%%";
    else if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

std::string entry(const std::string& program) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Borvek Rare\n"
         "Comment=Kasayı oturum açılınca arka planda hazırlar\n"
         "Exec=" +
         execArg(program) +
         " --arkaplan\n"
         "Icon=borvek-rare\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

App::Result<void> set(const std::string& file, const std::string& program, bool on) {
  auto failed = [](std::string why) { return App::fail("Oturum açılış öğesi değiştirilemedi.", std::move(why)); };
  // Tested ahead of the on/off branch, so an empty program refuses a removal as well.
  if (program.empty()) return failed("paket klasörü bulunamadı");
  if (!on) {
    // A file that is already gone counts as removed, so switching off twice succeeds.
    if (g_remove(file.c_str()) != 0 && errno != ENOENT) return failed(std::strerror(errno));
    return {};
  }
  GLib::Chars dir(g_path_get_dirname(file.c_str()));
  if (g_mkdir_with_parents(dir.get(), 0700) != 0) return failed(std::strerror(errno));
  if (auto written = App::writeFileAtomic(file, entry(program)); !written) return failed(written.failure().detail);
  return {};
}

}  // namespace Autostart
