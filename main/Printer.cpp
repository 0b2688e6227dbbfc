// The receipt printer's settings, what the page asks to print, and the rules that need no printer.
#include "Printer.hpp"

#include <glib.h>

#include <algorithm>
#include <charconv>

#include "App.hpp"
#include "Defaults.hpp"
#include "PrinterInternal.hpp"

namespace Printer {
namespace {

// The keys in the user's defaults.
constexpr const char* keyPrinter = "fisYazici";
constexpr const char* keyPaper = "fisKagitMm";
constexpr const char* keyAddress = "fisAdres";
constexpr const char* keyPin = "cekmecePini";
constexpr const char* keyOn = "cekmeceAcikMs";
constexpr const char* keyOff = "cekmeceKapaliMs";
constexpr const char* keyAuto = "fisOtomatik";

std::optional<int> number(std::string_view text) {
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

bool validPaper(int mm) {
  return mm == 80 || mm == 58;
}
bool validPin(int pin) {
  return pin == 2 || pin == 5;
}
bool validPulse(int ms) {
  return ms >= 0 && ms <= 510;
}

App::Failure tooLarge(std::size_t size) {
  return App::fail("Fiş çok büyük (" + std::to_string(size) + " bayt; en çok " + std::to_string(receiptLimit) +
                   " bayt)");
}

// At most `limit` bytes, never half a character.
std::string cut(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  while (limit > 0 && (static_cast<unsigned char>(text[limit]) & 0xC0) == 0x80) --limit;
  return text.substr(0, limit);
}

}  // namespace

std::string drawerKick(const Settings& s) {
  auto units = [](int ms) { return static_cast<char>(std::clamp(ms, 0, 510) / 2); };
  return std::string{'\x1b', 'p', s.drawerPin == 5 ? '\x01' : '\x00', units(s.drawerOnMs), units(s.drawerOffMs)};
}

Dest describe(const std::string& name, bool isDefault, const std::map<std::string, std::string>& options) {
  auto get = [&](const char* key) -> std::string {
    auto it = options.find(key);
    return it == options.end() ? "" : it->second;
  };
  Dest d;
  d.name = name;
  d.isDefault = isDefault;
  d.model = get("printer-make-and-model");
  // CUPS names a queue without a driver this way: what is sent reaches the printer unchanged.
  d.raw = d.model == "Local Raw Printer";
  std::string state = get("printer-state");
  d.state = state == "3" ? "hazır" : state == "4" ? "yazdırıyor" : state == "5" ? "durdu" : "bilinmiyor";
  d.accepting = get("printer-is-accepting-jobs") != "false";
  return d;
}

nlohmann::json toJson(const Dest& d) {
  return {{"name", d.name},   {"default", d.isDefault},   {"raw", d.raw},
          {"state", d.state}, {"accepting", d.accepting}, {"model", d.model}};
}

std::optional<App::Failure> unusable(const Dest& d) {
  if (d.state == "durdu") return App::fail("Yazıcı durdurulmuş: " + d.name);
  if (!d.accepting) return App::fail("Yazıcı iş kabul etmiyor: " + d.name);
  return std::nullopt;
}

std::optional<Address> parseAddress(std::string_view text) {
  if (text.starts_with("/dev/usb/")) {
    std::string_view rest = text.substr(9);
    if (rest.empty() || rest.find('/') != std::string_view::npos || rest == "." || rest == "..") return std::nullopt;
    return Address{"", 0, std::string(text)};
  }
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  auto port = number(text.substr(colon + 1));
  std::string_view host = text.substr(0, colon);
  if (!port || *port < 1 || *port > 65535) return std::nullopt;
  for (char c : host)
    if (!(g_ascii_isalnum(c) || c == '.' || c == '-')) return std::nullopt;
  return Address{std::string(host), *port, ""};
}

Settings fromStored(const std::map<std::string, std::string>& stored) {
  Settings s;
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = stored.find(key);
    if (it == stored.end()) return std::nullopt;
    return it->second;
  };
  auto whole = [&](const char* key, bool (*valid)(int), int& into) {
    if (auto t = text(key))
      if (auto v = number(*t); v && valid(*v)) into = *v;
  };
  if (auto t = text(keyPrinter)) s.printer = *t;
  if (auto t = text(keyAddress); t && parseAddress(*t)) s.address = *t;
  whole(keyPaper, validPaper, s.paperMm);
  whole(keyPin, validPin, s.drawerPin);
  whole(keyOn, validPulse, s.drawerOnMs);
  whole(keyOff, validPulse, s.drawerOffMs);
  if (auto t = text(keyAuto)) s.autoPrint = *t == "true";
  return s;
}

Settings settings() {
  std::map<std::string, std::string> stored;
  for (const char* key : {keyPrinter, keyPaper, keyAddress, keyPin, keyOn, keyOff, keyAuto})
    if (auto v = Defaults::getString(key)) stored[key] = *v;
  return fromStored(stored);
}

nlohmann::json toJson(const Settings& s) {
  return {{"printer", s.printer},     {"paperMm", s.paperMm},       {"address", s.address},
          {"drawerPin", s.drawerPin}, {"drawerOnMs", s.drawerOnMs}, {"drawerOffMs", s.drawerOffMs},
          {"autoPrint", s.autoPrint}};
}

App::Result<Settings> update(const nlohmann::json& changes) {
  Settings s = settings();
  std::map<std::string, std::string> stored;
  auto integer = [](const nlohmann::json& v) -> std::optional<int> {
    if (!v.is_number_integer()) return std::nullopt;
    auto n = v.get<long long>();
    if (n < -1000000 || n > 1000000) return std::nullopt;
    return static_cast<int>(n);
  };
  for (const auto& [key, v] : changes.items()) {
    auto bad = [&key = key] { return App::fail("Geçersiz yazıcı ayarı: " + key); };
    if (key == "printer") {
      if (!v.is_string() || v.get<std::string>().size() > 127) return bad();
      s.printer = v.get<std::string>();
      stored[keyPrinter] = s.printer;
    } else if (key == "address") {
      if (!v.is_string() || (!v.get<std::string>().empty() && !parseAddress(v.get<std::string>()))) return bad();
      s.address = v.get<std::string>();
      stored[keyAddress] = s.address;
    } else if (key == "paperMm") {
      auto n = integer(v);
      if (!n || !validPaper(*n)) return bad();
      s.paperMm = *n;
      stored[keyPaper] = std::to_string(*n);
    } else if (key == "drawerPin") {
      auto n = integer(v);
      if (!n || !validPin(*n)) return bad();
      s.drawerPin = *n;
      stored[keyPin] = std::to_string(*n);
    } else if (key == "drawerOnMs" || key == "drawerOffMs") {
      auto n = integer(v);
      if (!n || !validPulse(*n)) return bad();
      (key == "drawerOnMs" ? s.drawerOnMs : s.drawerOffMs) = *n;
      stored[key == "drawerOnMs" ? keyOn : keyOff] = std::to_string(*n);
    } else if (key == "autoPrint") {
      if (!v.is_boolean()) return bad();
      s.autoPrint = v.get<bool>();
      stored[keyAuto] = s.autoPrint ? "true" : "false";
    } else {
      return App::fail("Bilinmeyen yazıcı ayarı: " + key);
    }
  }
  // Only a set of changes that is valid as a whole is kept, and only as a whole: a settings file
  // that cannot be written keeps every earlier value, and the page is told.
  if (auto saved = stored.empty() ? App::Result<void>() : Defaults::setStrings(stored); !saved)
    return App::fail("Yazıcı ayarları kaydedilemedi.", saved.failure().logged());
  return s;
}

App::Result<Receipt> decode(const nlohmann::json& args) {
  Receipt r;
  auto html = args.find("html");
  auto bytes = args.find("bytes");
  bool hasHtml = html != args.end() && !html->is_null();
  bool hasBytes = bytes != args.end() && !bytes->is_null();
  if (hasHtml == hasBytes) return App::fail("Fiş için ya html ya da bytes verilmeli");
  if (hasHtml) {
    if (!html->is_string()) return App::fail("html bir metin olmalı");
    const auto& text = html->get_ref<const std::string&>();
    if (text.size() > receiptLimit) return tooLarge(text.size());
    if (text.empty()) return App::fail("Fiş boş");
    r.html = text;
  } else {
    if (!bytes->is_string()) return App::fail("bytes Base64 bir metin olmalı");
    const auto& text = bytes->get_ref<const std::string&>();
    // the size is known from the text's length before anything is decoded
    std::size_t size = text.size() / 4 * 3;
    if (size > receiptLimit + 2) return tooLarge(size);
    auto decoded = App::base64(text);
    if (!decoded) return App::fail("bytes geçerli bir Base64 metni değil");
    if (decoded->size() > receiptLimit) return tooLarge(decoded->size());
    if (decoded->empty()) return App::fail("Fiş boş");
    r.bytes = std::move(*decoded);
  }
  if (auto p = args.find("printer"); p != args.end() && !p->is_null()) {
    if (!p->is_string()) return App::fail("printer bir metin olmalı");
    r.printer = p->get<std::string>();
  }
  if (auto t = args.find("title"); t != args.end() && t->is_string() && !t->get_ref<const std::string&>().empty())
    r.title = cut(t->get<std::string>(), 120);
  if (auto d = args.find("drawer"); d != args.end() && d->is_boolean()) r.drawer = d->get<bool>();
  return r;
}

std::string summary(const nlohmann::json& args) {
  nlohmann::json s = nlohmann::json::object();
  for (const auto& [key, v] : args.items())
    s[key] = (key == "html" || key == "bytes") && v.is_string()
                 ? nlohmann::json(std::to_string(v.get_ref<const std::string&>().size()) + " bayt")
                 : v;
  return s.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace Printer
