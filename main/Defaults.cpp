#include "Defaults.hpp"

#include <glib.h>

#include <mutex>

namespace Defaults {
namespace {

constexpr const char* group = "BorvekRare";
std::mutex lock;

GKeyFile* load() {
  GKeyFile* kf = g_key_file_new();
  g_key_file_load_from_file(kf, path().c_str(), G_KEY_FILE_KEEP_COMMENTS, nullptr);
  return kf;
}

void save(GKeyFile* kf) {
  gchar* dir = g_path_get_dirname(path().c_str());
  g_mkdir_with_parents(dir, 0700);
  g_free(dir);
  g_key_file_save_to_file(kf, path().c_str(), nullptr);
}

}  // namespace

std::string path() {
  return std::string(g_get_user_config_dir()) + "/BorvekRare/defaults.ini";
}

bool getBool(const std::string& key) {
  std::lock_guard g(lock);
  GKeyFile* kf = load();
  GError* err = nullptr;
  gboolean v = g_key_file_get_boolean(kf, group, key.c_str(), &err);
  if (err) {
    g_error_free(err);
    v = FALSE;
  }
  g_key_file_free(kf);
  return v;
}

void setBool(const std::string& key, bool value) {
  std::lock_guard g(lock);
  GKeyFile* kf = load();
  g_key_file_set_boolean(kf, group, key.c_str(), value);
  save(kf);
  g_key_file_free(kf);
}

std::optional<std::string> getString(const std::string& key) {
  std::lock_guard g(lock);
  GKeyFile* kf = load();
  gchar* v = g_key_file_get_string(kf, group, key.c_str(), nullptr);
  g_key_file_free(kf);
  if (!v) return std::nullopt;
  std::string s(v);
  g_free(v);
  return s;
}

void setString(const std::string& key, const std::string& value) {
  std::lock_guard g(lock);
  GKeyFile* kf = load();
  g_key_file_set_string(kf, group, key.c_str(), value.c_str());
  save(kf);
  g_key_file_free(kf);
}

}  // namespace Defaults
