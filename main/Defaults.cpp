#include "Defaults.hpp"

#include <glib.h>

#include <cerrno>
#include <mutex>

#include "App.hpp"
#include "GLibPtr.hpp"

namespace Defaults {
namespace {

constexpr const char* group = "BorvekRare";
std::mutex lock;

// The settings file; an absent one, or one that is no key file, reads as empty.
GLib::KeyFile load() {
  GLib::KeyFile kf(g_key_file_new());
  g_key_file_load_from_file(kf.get(), path().c_str(), G_KEY_FILE_KEEP_COMMENTS, nullptr);
  return kf;
}

// The settings file to change: as load(), but a file that is there and cannot be read is a
// failure, since writing over it would lose every other setting.
App::Result<GLib::KeyFile> loadForChange() {
  GLib::KeyFile kf(g_key_file_new());
  GLib::Error error;
  if (!g_key_file_load_from_file(kf.get(), path().c_str(), G_KEY_FILE_KEEP_COMMENTS, error.out()) &&
      error.get()->domain == G_FILE_ERROR && error.get()->code != G_FILE_ERROR_NOENT)
    return App::technical("ayarlar okunamadı (" + path() + "): " + error.message());
  return kf;
}

App::Result<void> save(const GLib::KeyFile& kf) {
  GLib::Chars dir(g_path_get_dirname(path().c_str()));
  if (g_mkdir_with_parents(dir.get(), 0700) != 0)
    return App::technical("ayarlar kaydedilemedi: " + std::string(dir.get()) + ": " + g_strerror(errno));
  GLib::Error error;
  if (!g_key_file_save_to_file(kf.get(), path().c_str(), error.out()))
    return App::technical("ayarlar kaydedilemedi: " + std::string(error.message()));
  return {};
}

// Changes the settings file under the lock: `change` sets keys in it, then it is saved.
template <class F>
App::Result<void> change(F&& change) {
  std::lock_guard g(lock);
  auto kf = loadForChange();
  if (!kf) return kf.failure();
  change(kf.value().get());
  return save(kf.value());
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

App::Result<void> setBool(const std::string& key, bool value) {
  return change([&](GKeyFile* kf) { g_key_file_set_boolean(kf, group, key.c_str(), value); });
}

std::optional<std::string> getString(const std::string& key) {
  std::lock_guard g(lock);
  GLib::Chars v(g_key_file_get_string(load().get(), group, key.c_str(), nullptr));  // unset: none
  if (!v) return std::nullopt;
  return std::string(v.get());
}

App::Result<void> setString(const std::string& key, const std::string& value) {
  return setStrings({{key, value}});
}

App::Result<void> setStrings(const std::map<std::string, std::string>& values) {
  return change([&](GKeyFile* kf) {
    for (const auto& [key, value] : values) g_key_file_set_string(kf, group, key.c_str(), value.c_str());
  });
}

}  // namespace Defaults
