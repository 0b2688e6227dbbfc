// The update feed: this build's platform key, version comparison, the feed document and the texts
// of the two notices.
#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "UpdaterInternal.hpp"

using json = nlohmann::json;

namespace Updater {

namespace {

// The processor part of the platform key, as the build's compiler sees it.
constexpr const char* arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "i686";
#elif defined(__arm__)
  return "armhf";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#else
#error "unknown processor: name its platform key for the update feed"
#endif
}

std::optional<long long> number(std::string_view s) {
  size_t digits = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  if (digits == s.size()) return std::nullopt;
  for (size_t i = digits; i < s.size(); ++i)
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  const char* from = s.data() + (s[0] == '+' ? 1 : 0);
  long long v = 0;
  auto [end, ec] = std::from_chars(from, s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string text(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An absolute https address with a host, as the HTTP client will read it.
bool httpsAddress(const std::string& url) {
  if (!url.starts_with("https://")) return false;
  CURLU* u = curl_url();
  if (!u) return false;
  char* host = nullptr;
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  if (rc == CURLUE_OK) rc = curl_url_get(u, CURLUPART_HOST, &host, 0);
  bool ok = rc == CURLUE_OK && host && *host;
  curl_free(host);
  curl_url_cleanup(u);
  return ok;
}

}  // namespace

const std::string& platform() {
  static const std::string p = std::string("linux-") + arch();
  return p;
}

const std::string& feed() {
  return App::feed();
}

std::vector<long long> versionParts(std::string_view version, long long bad) {
  std::vector<long long> out;
  size_t from = 0;
  while (from <= version.size()) {
    size_t dot = version.find('.', from);
    if (dot == std::string_view::npos) dot = version.size();
    std::string_view piece = version.substr(from, dot - from);
    if (!piece.empty()) out.push_back(number(piece).value_or(bad));
    from = dot + 1;
  }
  return out;
}

bool isNewer(std::string_view remote, std::string_view current) {
  auto r = versionParts(remote, -1);
  auto c = versionParts(current, 0);
  if (r.empty() || std::find(r.begin(), r.end(), -1) != r.end()) return false;
  for (size_t i = 0; i < r.size() && i < c.size(); ++i)
    if (r[i] != c[i]) return r[i] > c[i];
  return r.size() > c.size();
}

bool skipFailed(std::string_view offered, std::string_view failed) {
  return !failed.empty() && !isNewer(offered, failed);
}

App::Result<Offer> parseFeed(std::string_view body) {
  json doc;
  try {  // the JSON reader reports what it refuses only by throwing
    doc = json::parse(body);
  } catch (const json::parse_error& e) {
    return App::fail("güncelleme bilgisi JSON değil (bayt " + std::to_string(e.byte) + ")");
  } catch (const json::exception&) {  // a number beyond what a double holds
    return App::fail("güncelleme bilgisi JSON değil");
  }
  if (!doc.is_object() && !doc.is_array()) return App::fail("güncelleme bilgisi bir JSON nesnesi değil");
  Offer offer;
  if (!doc.is_object()) return offer;
  offer.version = text(doc, "version");
  offer.notes = text(doc, "notes");
  auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object()) return offer;
  auto entry = platforms->find(platform());
  if (entry == platforms->end() || !entry->is_object()) return offer;
  std::string url = text(*entry, "url");
  if (httpsAddress(url)) offer.url = url;
  offer.signature = text(*entry, "signature");
  return offer;
}

Notice updateNotice(const std::string& version, const std::string& notes) {
  std::string info = "Yeni sürüm " + version + " hazır.";
  if (!notes.empty()) info += "\n\n" + notes;
  info +=
      "\n\nGüncelleme birkaç dakika sürer; kasa kapanıp kendiliğinden yeniden açılır. Verileriniz ve "
      "ayarlarınız korunur.";
  return {"Borvek Rare güncellemesi", info, "Güncelle"};
}

Notice errorNotice(const std::string& error) {
  return {"Güncelleme şu an yapılamadı",
          error + "\n\nRare çalışmaya devam ediyor; bir sonraki denetimde yeniden denenecek.", ""};
}

}  // namespace Updater
