// Device serial: a stable identifier of the till computer for the sales page, derived from the
// machine id so the page never sees the machine id itself.
#include "AppSerial.hpp"

#include <glib.h>
#include <openssl/sha.h>

#include <cctype>
#include <cstdio>

#include "App.hpp"
#include "AppInternal.hpp"
#include "GLibPtr.hpp"

namespace App {
namespace {

constexpr std::string_view salt = "BorvekRare1|";
static_assert(salt.size() == 12);

}  // namespace

void useMachineIdFiles(std::vector<std::string> paths) {
  state().machineIdFiles = std::move(paths);
}

std::string serialFrom(std::string_view identifier) {
  std::string input(salt);
  input.append(identifier);
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), d);
  std::string digits = hex(std::string_view(reinterpret_cast<const char*>(d), 8));
  for (char& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return "BV-" + digits;
}

std::string makeSerial() {
  std::string id;
  for (const auto& f : state().machineIdFiles) {
    if (auto t = readFile(f)) {
      id = trim(*t);
      if (!id.empty()) break;
    }
  }
  if (id.empty()) {
    const std::string fallback = support() + "/cihaz-seri.txt";
    auto stored = fileText(fallback);
    if (stored && stored.value()) id = trim(*stored.value());
    if (id.empty()) {
      id = GLib::Chars(g_uuid_string_random()).get();
      for (auto& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      // a failed write only loses persistence; a file that is there but cannot be read keeps the
      // device's serial for a later start and is never written over: this run's serial is its own
      if (stored)
        (void)writeFileAtomic(fallback, id);
      else
        log("cihaz seri dosyası okunamadı, bu açılış için geçici seri kullanılıyor: " + stored.failure().detail);
    }
  }
  return serialFrom(id);
}

const std::string& serial() {
  static const std::string s = makeSerial();
  return s;
}

}  // namespace App
