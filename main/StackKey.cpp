// The package key: moved from the shipped key file into the user's key store at the first start
// of a version, read back from there on every later start. The key text is never logged.
#include <libsecret/secret.h>

#include <cctype>
#include <cstdio>
#include <filesystem>

#include "App.hpp"
#include "AppProc.hpp"
#include "GLibPtr.hpp"
#include "StackInternal.hpp"

namespace Stack {
namespace {

// The schema is a function-local static, so the returned pointer stays valid for the whole run.
// SECRET_SCHEMA_DONT_MATCH_NAME makes lookups compare the service and account attributes only, not
// the schema's name.
const SecretSchema* schema() {
  static const SecretSchema s = {"com.zenarteks.borvekkasa.PaketAnahtari",
                                 SECRET_SCHEMA_DONT_MATCH_NAME,
                                 {
                                     {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 },
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

// The table has no destroy functions and copies nothing: it borrows the characters of kcService
// and `account`, so `account` must outlive it. The caller releases the table with
// g_hash_table_unref.
GHashTable* attributes(const std::string& account) {
  GHashTable* a = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(a, const_cast<char*>("service"), const_cast<char*>(kcService.c_str()));
  g_hash_table_insert(a, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  return a;
}

void removeMarker() {
  std::error_code ec;
  std::filesystem::remove(root() + "/" + appMark, ec);
}

// Exactly 64 hex digits of either case, the text form of 32 bytes; a trailing newline or an empty
// text fails.
bool isHex64(const std::string& s) {
  if (s.size() != 64) return false;
  for (unsigned char c : s)
    if (!std::isxdigit(c)) return false;
  return true;
}

}  // namespace

App::Result<std::optional<std::string>> secretRead(const std::string& account) {
  GLib::Error error;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, error.out());
  if (!service) return App::technical("anahtar deposu sorulamadı: " + std::string(error.message()));
  GHashTable* a = attributes(account);
  // a locked item is unlocked if it can be (the desktop may ask the cashier); one that stays
  // locked is there all the same, and must not be taken for a missing one
  GList* items = secret_service_search_sync(
      service, schema(), a, static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr,
      error.out());
  g_hash_table_unref(a);
  g_object_unref(service);
  if (error) return App::technical("anahtar deposu sorulamadı: " + std::string(error.message()));
  App::Result<std::optional<std::string>> r = std::optional<std::string>();  // no such item
  if (items) {
    auto* item = static_cast<SecretItem*>(items->data);
    SecretValue* v = secret_item_get_locked(item) ? nullptr : secret_item_get_secret(item);
    const gchar* text = v ? secret_value_get_text(v) : nullptr;  // NULL unless it is text
    if (text && !g_utf8_validate(text, -1, nullptr)) text = nullptr;
    if (secret_item_get_locked(item))
      r = App::technical("anahtar deposundaki kayıt kilitli kaldı (" + account + ")");
    else if (!text)
      // an item that is no text is not ours to replace: someone else wrote it
      r = App::technical("anahtar deposundaki kayıt okunamadı ya da metin değil (" + account + ")");
    else
      r = std::optional<std::string>(text);
    if (v) secret_value_unref(v);
  }
  g_list_free_full(items, g_object_unref);
  return r;
}

App::Result<void> secretWrite(const std::string& account, const std::string& label, const std::string& value) {
  GHashTable* a = attributes(account);
  secret_password_clearv_sync(schema(), a, nullptr, nullptr);
  GLib::Error error;
  gboolean ok = secret_password_storev_sync(schema(), a, SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                            nullptr, error.out());
  g_hash_table_unref(a);
  if (ok) return {};
  return App::technical("anahtar deposuna yazılamadı: " + std::string(error ? error.message() : "bilinmeyen hata"));
}

App::Result<std::optional<std::string>> keychainRead() {
  return secretRead(kcAccount);
}

App::Result<void> keychainWrite(const std::string& key) {
  return secretWrite(kcAccount, kcLabel, key);
}

App::Result<std::string> rekey(const std::string& keyPath) {
  auto raw = App::readFile(keyPath);
  if (!raw || raw->size() != 32) return App::fail("key.bin bozuk (32 bayt değil)");
  App::log("İlk açılış: data.bpk cihaz anahtarıyla yeniden şifreleniyor");
  const std::string old = App::hex(*raw);
  auto args = caArgs();
  args.push_back(root() + "/sys/rekey.sys");
  auto r = App::run(php(), args, "rekey", {{"BORVEK_BPK_OLD", old}, {"PHPRC", phpDir()}}, phpDir(), 120, true);
  if (auto ran = App::succeeded(r); !ran) App::log("rekey: " + ran.failure().detail);
  if (!App::succeeded(r) || !isHex64(r.value().output))
    return App::fail("Paket yeniden şifrelenemedi (rekey). Tanı günlüğüne bakın.");
  const std::string key = r.value().output;
  if (auto stored = keychainWrite(key); !stored)
    return App::fail("Cihaz anahtarı sistem anahtarlığına yazılamadı.", stored.failure().detail);
  std::error_code ec;
  std::filesystem::remove(keyPath, ec);
  App::log("Cihaz anahtarı üretildi (sistem anahtarlığı), key.bin silindi");
  return key;
}

App::Result<std::string> bpkKey() {
  const std::string keyPath = root() + "/sys/key.bin";
  if (App::exists(keyPath)) {
    // whatever keeps the key from moving, the next start copies the application files (and
    // with them key.bin) again
    auto key = rekey(keyPath);
    if (!key) removeMarker();
    return key;
  }
  auto k = keychainRead();
  // a Secret Service that cannot be asked says nothing about the key: the files stay as they are
  if (!k) return App::fail(secretUnreachable, k.failure().detail);
  if (k.value()) {
    App::log("BPack anahtarı sistem anahtarlığından okundu");
    return *k.value();
  }
  removeMarker();
  return App::fail(
      "Paket anahtarı okunamadı.\n\nKasayı kapatıp yeniden açın; düzelmezse Borvek Rare'yı yeniden kurun.");
}

}  // namespace Stack
