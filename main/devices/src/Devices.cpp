/*
 * Reads, checks and saves the serial settings of the pole display and the scanner as texts in the
 * user's defaults. Loading and changing share the same checks but treat a bad value differently: a
 * stored one gives way to its default, while one in a change refuses the whole change. An update
 * starts from the current settings, gathers the accepted texts and hands them over in a single
 * write. Nothing is cached here, so each load reads the defaults again.
 */
#include "Devices.hpp"

#include <charconv>
#include <map>

#include "Defaults.hpp"

namespace Devices {
namespace {

// The keys in the user's defaults.
constexpr const char* keyPolePort = "direkEkranPortu";
constexpr const char* keyPoleBaud = "direkEkranHizi";
constexpr const char* keyPoleCommands = "direkEkranKomutlari";
constexpr const char* keyBarcodePort = "barkodPortu";
constexpr const char* keyBarcodeBaud = "barkodHizi";

// Takes the text only as a whole: from_chars stops at the first foreign character, so `end` must
// reach the text's end. "9600" gives 9600; "9600x", " 9600", "" and a number too large for int
// give nothing.
std::optional<int> number(std::string_view text) {
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// The speeds a pole display or a scanner is set to.
bool validBaud(int b) {
  for (int v : {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200})
    if (b == v) return true;
  return false;
}
bool validCommands(const std::string& c) {
  return c == "escpos" || c == "cd5220";
}
// A full path without control characters; whether it is a serial port the serial layer finds out
// when it opens it (it takes a terminal device only).
bool validPort(const std::string& p) {
  // Empty is valid because it means no device, so a change can also clear a port.
  if (p.empty()) return true;
  if (!p.starts_with("/") || p.size() > 200) return false;
  for (char c : p)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  return true;
}

}  // namespace

// Each key is judged on its own, so one bad text costs only its own setting.
Settings fromStored(const std::map<std::string, std::string>& stored) {
  Settings s;
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = stored.find(key);
    if (it == stored.end()) return std::nullopt;
    return it->second;
  };
  if (auto t = text(keyPolePort); t && validPort(*t)) s.polePort = *t;
  if (auto t = text(keyBarcodePort); t && validPort(*t)) s.barcodePort = *t;
  if (auto t = text(keyPoleCommands); t && validCommands(*t)) s.poleCommands = *t;
  if (auto t = text(keyPoleBaud))
    if (auto v = number(*t); v && validBaud(*v)) s.poleBaud = *v;
  if (auto t = text(keyBarcodeBaud))
    if (auto v = number(*t); v && validBaud(*v)) s.barcodeBaud = *v;
  return s;
}

Settings settings() {
  std::map<std::string, std::string> stored;
  // A key the defaults lack stays out of the map, and fromStored then keeps its default.
  for (const char* key : {keyPolePort, keyPoleBaud, keyPoleCommands, keyBarcodePort, keyBarcodeBaud})
    if (auto v = Defaults::getString(key)) stored[key] = *v;
  return fromStored(stored);
}

nlohmann::json toJson(const Settings& s) {
  return {{"polePort", s.polePort},
          {"poleBaud", s.poleBaud},
          {"poleCommands", s.poleCommands},
          {"barcodePort", s.barcodePort},
          {"barcodeBaud", s.barcodeBaud}};
}

App::Result<Settings> update(const nlohmann::json& changes) {
  Settings s = settings();
  // Holds only the keys being changed, under their names in the defaults: {"poleBaud": 19200}
  // becomes the one pair direkEkranHizi = "19200". An empty set of changes writes nothing and
  // succeeds.
  std::map<std::string, std::string> stored;
  for (const auto& [key, v] : changes.items()) {
    auto bad = [&key = key] { return App::fail("Geçersiz cihaz ayarı: " + key); };
    if (key == "polePort" || key == "barcodePort") {
      if (!v.is_string() || !validPort(v.get<std::string>())) return bad();
      (key == "polePort" ? s.polePort : s.barcodePort) = v.get<std::string>();
      stored[key == "polePort" ? keyPolePort : keyBarcodePort] = v.get<std::string>();
    } else if (key == "poleBaud" || key == "barcodeBaud") {
      if (!v.is_number_integer() || v.get<long long>() > 1000000 || !validBaud(static_cast<int>(v.get<long long>())))
        return bad();
      int b = static_cast<int>(v.get<long long>());
      (key == "poleBaud" ? s.poleBaud : s.barcodeBaud) = b;
      stored[key == "poleBaud" ? keyPoleBaud : keyBarcodeBaud] = std::to_string(b);
    } else if (key == "poleCommands") {
      if (!v.is_string() || !validCommands(v.get<std::string>())) return bad();
      s.poleCommands = v.get<std::string>();
      stored[keyPoleCommands] = s.poleCommands;
    } else {
      return App::fail("Bilinmeyen cihaz ayarı: " + key);
    }
  }
  // Only a set of changes that is valid as a whole is kept, and only as a whole.
  if (auto saved = stored.empty() ? App::Result<void>() : Defaults::setStrings(stored); !saved)
    return App::fail("Cihaz ayarları kaydedilemedi.", saved.failure().logged());
  return s;
}

}  // namespace Devices
