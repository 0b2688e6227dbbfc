#include "Defaults.hpp"

#include <glib.h>

#include <mutex>

#include "App.hpp"
#include "GLibPtr.hpp"

namespace Defaults {
namespace {

constexpr const char* group = "BorvekRare";
std::mutex lock;

// The settings file; an absent one reads as empty.
GLib::KeyFile load() {
  GLib::KeyFile kf(g_key_file_new());
  g_key_file_load_from_file(kf.get(), path().c_str(), G_KEY_FILE_KEEP_COMMENTS, nullptr);
  return kf;
}

void save(const GLib::KeyFile& kf) {
  GLib::Chars dir(g_path_get_dirname(path().c_str()));
  g_mkdir_with_parents(dir.get(), 0700);
  GLib::Error error;
  if (!g_key_file_save_to_file(kf.get(), path().c_str(), error.out()))
    App::log("ayarlar kaydedilemedi: " + std::string(error.message()));
}

}  // namespace

std::string path() {
  return std::string(g_get_user_config_dir()) + "/BorvekRare/defaults.ini";
}

bool getBool(const std::string& key) {
  std::lock_guard g(lock);
  GLib::Error missing;  // an unset key reads as off
  gboolean v = g_key_file_get_boolean(load().get(), group, key.c_str(), missing.out());
  return !missing && v;
}

void setBool(const std::string& key, bool value) {
  std::lock_guard g(lock);
  GLib::KeyFile kf = load();
  g_key_file_set_boolean(kf.get(), group, key.c_str(), value);
  save(kf);
}

std::optional<std::string> getString(const std::string& key) {
  std::lock_guard g(lock);
  GLib::Chars v(g_key_file_get_string(load().get(), group, key.c_str(), nullptr));  // unset: none
  if (!v) return std::nullopt;
  return std::string(v.get());
}

void setString(const std::string& key, const std::string& value) {
  std::lock_guard g(lock);
  GLib::KeyFile kf = load();
  g_key_file_set_string(kf.get(), group, key.c_str(), value.c_str());
  save(kf);
}

}  // namespace Defaults
