// The backup's rules: the tool's configuration, the target found again under another mount path,
// the recovery key's form, the schedule, the warnings, the tray's line and what is kept across
// starts. The key lives in the Secret Service; nothing here writes a secret to a file or the log.
#include <glib.h>
#include <libsecret/secret.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <nlohmann/json.hpp>
#include <sstream>

#include "BackupInternal.hpp"
#include "GLibPtr.hpp"

namespace Backup {
namespace {

// DONT_MATCH_NAME makes libsecret find items by the service and account attributes alone, whatever
// schema name they were stored under. The entry with the null name ends the attribute list. The
// schema is static because callers get its address.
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

// Together with keyAccount this finds the stored key. If either value changes, secretKey no longer
// finds the key of an existing till, and key() makes a new one that cannot open the old backups.
const char* const service = "com.zenarteks.borvekkasa";
// A character's position is its five-bit value, so the order is part of the key's form. The digits
// 0, 1, 8 and 9 do not occur, and normalizeKey refuses them.
constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
// 32 random bytes are 256 bits: 51 characters carry 255 of them, and the last bit needs a 52nd.
constexpr size_t keyChars = 52;

// An absent or non-integer entry reads as "never happened", the counterpart of timeTo, which
// writes no entry for an empty time. Times are whole seconds since the epoch, so fractions are
// lost in a round trip.
std::optional<Time> timeFrom(const nlohmann::json& j, const char* name) {
  if (!j.contains(name) || !j[name].is_number_integer()) return std::nullopt;
  return Time(std::chrono::seconds(j[name].get<long long>()));
}

void timeTo(nlohmann::json& j, const char* name, const std::optional<Time>& t) {
  if (t) j[name] = std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count();
}

std::tm local(Time t) {
  std::time_t c = Clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&c, &tm);
  return tm;
}

// Days between the local dates of two moments.
long dayNumber(Time t) {
  // The local date is read as if it were UTC, so each calendar day is exactly 86400 seconds long
  // and a change to or from summer time cannot shift the difference. Noon on 2 January 1970 gives
  // 129600 / 86400, cut to 1.
  std::tm tm = local(t);
  tm.tm_hour = 12;
  tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  return static_cast<long>(timegm(&tm) / 86400);
}

}  // namespace

std::string folder() {
  return App::support() + "/yedek";
}
std::string configPath() {
  return folder() + "/pgbackrest.conf";
}
std::string statePath() {
  return folder() + "/durum.json";
}

std::string base32(std::string_view bytes) {
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  // Whole bytes go in, groups of five bits come out from the top. At most 4 bits are left over
  // from the previous byte, so no more than 12 are ever needed, and older bits shifted out of the
  // buffer do no harm.
  for (unsigned char c : bytes) {
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 5) {
      out += alphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  // The remaining bits are filled up with zeros on the right, without "=" padding. For a 32-byte
  // key one bit remains, so the last character is A or Q.
  if (bits > 0) out += alphabet[(buffer << (5 - bits)) & 31];
  return out;
}

// Groups of four joined by hyphens: a key of 52 characters becomes 13 groups and 12 hyphens, 64
// characters. normalizeKey undoes it.
std::string keyText(const std::string& passphrase) {
  std::string out;
  for (size_t i = 0; i < passphrase.size(); ++i) {
    if (i && i % 4 == 0) out += '-';
    out += passphrase[i];
  }
  return out;
}

// Accepts the key as people type it: lower case, with or without hyphens, spaces or line ends. Any
// other character outside the alphabet, or a length other than 52, gives nullopt. There is no
// checksum, so a mistyped but valid letter passes here and shows only when the backup will not
// open.
std::optional<std::string> normalizeKey(std::string_view typed) {
  std::string out;
  for (unsigned char c : typed) {
    if (c == '-' || std::isspace(c)) continue;
    char up = static_cast<char>(std::toupper(c));
    if (alphabet.find(up) == std::string_view::npos) return std::nullopt;
    out += up;
  }
  if (out.size() != keyChars) return std::nullopt;
  return out;
}

// configText writes paths unescaped, one option a line, so a line break inside a path would end
// the option and start another.
bool usablePath(std::string_view path) {
  return path.starts_with("/") && path.find_first_of("\n\r") == std::string_view::npos;
}

// A quarter of the disk reserve, kept between 64 and 256 MiB: a reserve of 400 MiB gives 100 MiB,
// one of 100 MiB is raised to 64, one of 2 GiB is cut to 256.
uint64_t queueMax(uint64_t diskTotal) {
  return std::clamp<uint64_t>(App::diskReserve(diskTotal) / 4, 64ull << 20, 256ull << 20);
}

// The cipher is named here but its passphrase is not; the tool has to get it through its
// environment (see serverEnv). The queue limit is written in whole MiB, rounded down.
std::string configText(const Config& c) {
  std::ostringstream o;
  o << "# Borvek Rare: the till's backup (made by the till; no secret in here)\n"
    << "[global]\n"
    << "repo1-path=" << c.repo << "\n"
    << "repo1-cipher-type=aes-256-cbc\n"
    << "repo1-retention-full=2\n"
    << "compress-type=lz4\n"
    // each piece pushed by the archiver's own call, about 30 ms, where the asynchronous mode's
    // polling takes 400 ms; the queue limit holds in both
    << "archive-async=n\n"
    << "archive-push-queue-max=" << (c.queueMax >> 20) << "MiB\n"
    << "archive-timeout=30\n"
    << "spool-path=" << c.work << "/spool\n"
    << "lock-path=" << c.work << "/kilit\n"
    << "log-path=" << c.work << "/gunluk\n"
    << "log-level-console=off\n"
    << "log-level-stderr=warn\n"
    << "log-level-file=info\n"
    << "process-max=2\n"
    << "start-fast=y\n"
    << "\n[" << stanza << "]\n"
    << "pg1-path=" << c.pgData << "\n"
    << "pg1-port=" << c.port << "\n"
    << "pg1-socket-path=" << c.socket << "\n"
    << "pg1-user=postgres\n"
    << "pg1-database=postgres\n";
  return o.str();
}

// Nothing is special to the shell inside single quotes except the quote itself, so each one closes
// the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// The result is run by a shell, hence the quoting of both paths. %p stays as it is: PostgreSQL
// puts the path of the finished log segment there before it runs the command.
std::string archiveCommand(const std::string& config) {
  return shellQuote(toolPath) + " --config=" + shellQuote(config) + " --stanza=" + stanza + " archive-push \"%p\"";
}

std::vector<Mount> parseMounts(std::string_view mountinfo) {
  // "36 35 98:0 /root /point options - type source super": fields 4 and 5, octal escapes
  auto unescape = [](std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      // The kernel writes a space in a path as \040, and reading the three digits in base 8 gives
      // 32, the space again. Without this, a disk whose name has a space would not match its real
      // path.
      if (s[i] == '\\' && i + 3 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
        out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 3)), nullptr, 8));
        i += 3;
      } else {
        out += s[i];
      }
    }
    return out;
  };
  std::vector<Mount> out;
  std::istringstream in{std::string(mountinfo)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string id, parent, dev, root, point;
    if (!(f >> id >> parent >> dev >> root >> point)) continue;
    out.push_back({unescape(root), unescape(point)});
  }
  return out;
}

// The longest mount point above the path wins, compared with a slash so that /media/usb does not
// claim /media/usb2. On equal length the later entry wins, since a later mount on the same point
// covers the earlier one.
std::optional<Mount> mountOf(const std::vector<Mount>& mounts, const std::string& path) {
  std::optional<Mount> best;
  for (const auto& m : mounts) {
    bool under = m.point == "/" || path == m.point || path.starts_with(m.point + "/");
    if (under && (!best || m.point.size() >= best->point.size())) best = m;
  }
  return best;
}

// Gives the path as seen from the root of its own file system, which stays the same when the disk
// is mounted elsewhere. /media/usb/yedek on a mount of / at /media/usb gives /yedek; if the mount
// shows only /data of its file system, it gives /data/yedek. The path must lie under m.point, as
// it does for the mount mountOf returns.
std::string insideFs(const Mount& m, const std::string& path) {
  std::string rest = m.point == "/" ? path : path.substr(m.point.size());
  std::string root = m.root == "/" ? "" : m.root;
  std::string joined = root + rest;
  return joined.empty() ? "/" : joined;
}

// The reverse of insideFs, tried on every mount: /yedek with a mount at /media/usb2 gives
// /media/usb2/yedek. The configured path comes first and duplicates are dropped. These are only
// possible places; whether a folder exists there, and is the right one, is for the caller to
// check.
std::vector<std::string> candidates(const std::vector<Mount>& mounts, const std::string& configured,
                                    const std::string& relative) {
  std::vector<std::string> out{configured};
  if (relative.empty()) return out;
  for (const auto& m : mounts) {
    // a mount that shows the part of its file system the folder is in
    std::string root = m.root == "/" ? "" : m.root;
    if (!(relative == root || relative.starts_with(root + "/") || root.empty())) continue;
    std::string rest = relative.substr(root.size());
    std::string path = (m.point == "/" ? "" : m.point) + rest;
    if (path.empty()) path = "/";
    if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(path);
  }
  return out;
}

std::string clockText(Time t) {
  std::tm tm = local(t);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d", tm.tm_hour % 24, tm.tm_min % 60);
  return buf;
}

// Counts calendar days, not spans of 24 hours: a backup from 23:50 is "dün" twenty minutes later.
// A time in the future, as after the clock was set back, reads as "bugün". From seven days on the
// date itself is shown.
std::string dayText(Time t, Time now) {
  long days = dayNumber(now) - dayNumber(t);
  if (days <= 0) return "bugün";
  if (days == 1) return "dün";
  if (days < 7) return std::to_string(days) + " gün önce";
  std::tm tm = local(t);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

// The order of the checks matters: without a target nothing else is meaningful, and a missing
// target hides the backup times. A backup from today shows only its clock time.
std::string statusText(const Status& s, Time now) {
  if (!s.configured) return "Yedekleme kapalı";
  if (!s.present) return "Yedek hedefi yok (" + s.target + ")";
  std::string line = "Son yedek: ";
  if (!s.lastBackup)
    line += "henüz yok";
  else if (dayNumber(*s.lastBackup) == dayNumber(now))
    line += clockText(*s.lastBackup);
  else
    line += dayText(*s.lastBackup, now) + " " + clockText(*s.lastBackup);
  line += " · doğrulandı: " + (s.lastDrill ? dayText(*s.lastDrill, now) : std::string("henüz değil"));
  return line;
}

// Reads the tool's JSON status, and only its first stanza. Text that does not parse, or has no
// stanza, gives an Info with its default values instead of an exception.
Info parseInfo(std::string_view json) {
  Info info;
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (!j.is_array() || j.empty() || !j[0].is_object()) return info;
  const auto& st = j[0];
  if (st.contains("status") && st["status"].is_object()) {
    info.status = st["status"].value("code", -1);
    info.message = st["status"].value("message", "");
    if (st["status"].contains("lock") && st["status"]["lock"].contains("backup")) {
      const auto& b = st["status"]["lock"]["backup"];
      // The share done is bytes completed over total bytes, 250 of 1000 giving 0.25. It is set
      // only while the backup lock is held, and a size of zero is left out to avoid dividing by
      // it.
      if (b.value("held", false) && b.contains("size") && b.contains("size-cplt") && b["size"].is_number() &&
          b["size"].get<double>() > 0)
        info.running = b["size-cplt"].get<double>() / b["size"].get<double>();
    }
  }
  // the key that opens nothing shows as the info files' format (garbage) or the cipher failing
  for (const char* sign : {"FormatError", "CryptoError", "cipher"})
    if (info.status != 0 && info.message.find(sign) != std::string::npos) info.cipherError = true;
  if (st.contains("backup") && st["backup"].is_array()) {
    for (const auto& b : st["backup"]) {
      if (!b.contains("timestamp") || !b["timestamp"].contains("stop")) continue;
      Time stop(std::chrono::seconds(b["timestamp"]["stop"].get<long long>()));
      ++info.backups;
      // The newest is found by comparing, so the list's order does not matter. A full backup
      // counts for both times, and backupDue relies on that: no incremental is due right after a
      // full one.
      if (!info.lastBackup || stop > *info.lastBackup) info.lastBackup = stop;
      if (b.value("type", "") == "full" && (!info.lastFull || stop > *info.lastFull)) info.lastFull = stop;
    }
  }
  return info;
}

// Looks for PostgreSQL's English messages, so the server that writes this log must not use
// translated ones. nullopt means only that neither refusal was found, not that the recovery
// succeeded.
std::optional<std::string> recoveryRefusal(std::string_view log) {
  if (log.find("recovery ended before configured recovery target was reached") != std::string_view::npos)
    return std::string(
        "Yedekte seçilen zamana kadar süren bir kayıt yok (yedek hedefi yokken ya da doluyken bırakılan "
        "günlük, ya da yedeğin son anından sonraki bir zaman). Başka bir zaman seçin ya da --zaman olmadan en "
        "son anı geri yükleyin.");
  if (log.find("requested recovery stop point is before consistent recovery point") != std::string_view::npos)
    return std::string("Seçilen zaman yedeğin en eski noktasından önce. Daha sonraki bir zaman seçin.");
  return std::nullopt;
}

std::optional<std::string> verifyProblem(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::string line, found;
  bool error = false;
  while (std::getline(in, line)) {
    std::string t = App::trim(line);
    if (t == "status: error") error = true;
    if (t.find("invalid") != std::string::npos || t.starts_with("No usable")) found += (found.empty() ? "" : "; ") + t;
  }
  // The lines that name a problem go before the bare error status, which yields only a general
  // text.
  if (!found.empty()) return found;
  if (error) return std::string("doğrulama hatası");
  return std::nullopt;
}

// The full backup is checked first, because incrementals build on one: without any, or after seven
// days, it is due whatever else holds. A target that came back gets an incremental at once,
// without waiting for the 24 hours.
Due backupDue(const Info& info, Time now, bool cameBack) {
  using namespace std::chrono_literals;
  if (!info.lastFull || now - *info.lastFull >= 24h * 7) return Due::full;
  if (cameBack || !info.lastBackup || now - *info.lastBackup >= 24h) return Due::incr;
  return Due::none;
}

// RARE_BACKUP_DAY gives the length of a day in seconds; unset, zero, negative or non-numeric
// values mean 24 hours. With 60, a drillDue given this day comes due after 7 minutes.
std::chrono::seconds day() {
  const char* v = g_getenv("RARE_BACKUP_DAY");
  long n = v ? std::atol(v) : 0;
  return n > 0 ? std::chrono::seconds(n) : std::chrono::hours(24);
}

// Decides whether to close the current log segment so that it is shipped. Nothing is closed
// without changes or within 500 ms of the last close.
bool closeNow(bool changed, std::chrono::milliseconds sinceClose, std::string_view pending,
              std::string_view lastArchived) {
  using namespace std::chrono_literals;
  if (!changed || sinceClose < 500ms) return false;
  // While an earlier segment still waits to be archived, closing more would only lengthen the
  // queue, so it waits for that one, but at most 10 seconds. An empty or older lastArchived
  // compares as smaller and keeps waiting; the substr drops whatever follows the segment's name.
  if (pending.empty() || sinceClose >= 10s) return true;
  // segment names (timeline, log, segment in hex) sort in the order they are written
  return lastArchived.substr(0, pending.size()) >= pending;
}

bool drillDue(std::optional<Time> lastDrill, Time now, std::chrono::seconds day) {
  return !lastDrill || now - *lastDrill >= day * 7;
}

// Warns once the target has been away for the whole span, then again after each further span. With
// a span of one day, a disk missing since Monday 09:00 gives warnings on Tuesday and Wednesday at
// 09:00, if look is called then. The target's return clears since but not warned, so a disk that
// comes and goes cannot warn more often.
bool AwayWarn::look(bool present, Time now) {
  if (present) {
    since.reset();
    return false;
  }
  if (!since) since = now;
  if (now - *since < after) return false;
  if (warned && now - *warned < after) return false;
  warned = now;
  return true;
}

// The key names are the file's format and must match savedFrom. A renamed key would read as its
// default on tills that already have a file, so a target would be forgotten or a shown key count
// as not shown.
std::string savedText(const Saved& s) {
  nlohmann::json j = {{"hedef", s.target},
                      {"icYol", s.relative},
                      {"kimlik", s.id},
                      {"anahtarGosterildi", s.keyShown},
                      {"sonDenemeHatasi", s.lastDrillFailure}};
  timeTo(j, "yokSiden", s.awaySince);
  timeTo(j, "yokUyarisi", s.awayWarned);
  timeTo(j, "sonDeneme", s.lastDrill);
  timeTo(j, "sonGecenDeneme", s.lastDrillPassed);
  return j.dump(2) + "\n";
}

Saved savedFrom(std::string_view text) {
  Saved s;
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return s;
  s.target = j.value("hedef", "");
  s.relative = j.value("icYol", "");
  s.id = j.value("kimlik", "");
  s.keyShown = j.value("anahtarGosterildi", false);
  s.lastDrillFailure = j.value("sonDenemeHatasi", "");
  s.awaySince = timeFrom(j, "yokSiden");
  s.awayWarned = timeFrom(j, "yokUyarisi");
  s.lastDrill = timeFrom(j, "sonDeneme");
  s.lastDrillPassed = timeFrom(j, "sonGecenDeneme");
  return s;
}

// A file that cannot be read gives the same as a first start: no target and no times.
Saved loadSaved() {
  auto text = App::readFile(statePath());
  return text ? savedFrom(*text) : Saved{};
}

App::Result<void> save(const Saved& s) {
  // The folder must exist before the atomic write; one that is already there counts as success.
  // Mode 0700 applies only to folders made here.
  if (::g_mkdir_with_parents(folder().c_str(), 0700) != 0) return App::errnoFailure(folder(), errno);
  return App::writeFileAtomic(statePath(), savedText(s), 0600);
}

// Empty when the lookup returns nothing or when the stored text is not a valid key. The table has
// no free functions, so it may hold constant strings. normalizeKey makes its own copy, so
// libsecret's string can be released before the return.
std::optional<std::string> secretKey() {
  GHashTable* a = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(a, const_cast<char*>("service"), const_cast<char*>(service));
  g_hash_table_insert(a, const_cast<char*>("account"), const_cast<char*>(keyAccount.c_str()));
  gchar* pw = secret_password_lookupv_sync(schema(), a, nullptr, nullptr);
  g_hash_table_unref(a);
  if (!pw) return std::nullopt;
  std::optional<std::string> r = normalizeKey(pw);
  secret_password_free(pw);
  return r;
}

// Only the store decides the result; what the clearing before it returns is not looked at.
App::Result<void> storeKey(const std::string& passphrase) {
  GHashTable* a = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(a, const_cast<char*>("service"), const_cast<char*>(service));
  g_hash_table_insert(a, const_cast<char*>("account"), const_cast<char*>(keyAccount.c_str()));
  secret_password_clearv_sync(schema(), a, nullptr, nullptr);
  GLib::Error error;
  gboolean ok = secret_password_storev_sync(schema(), a, SECRET_COLLECTION_DEFAULT, keyLabel.c_str(),
                                            passphrase.c_str(), nullptr, error.out());
  g_hash_table_unref(a);
  if (ok) return {};
  return App::technical("anahtar deposuna yazılamadı: " + std::string(error ? error.message() : "bilinmeyen hata"));
}

App::Result<std::string> key() {
  static std::mutex made;
  // Held over both lookup and creation: otherwise two first callers could each make a key, and the
  // one stored last would replace a key already in use.
  std::lock_guard g(made);
  if (auto k = secretKey()) return *k;
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) return App::fail("Yedek anahtarı üretilemedi.");
  std::string passphrase = base32(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
  // The key is handed out only once it is stored, so nothing gets encrypted with a key that would
  // be lost at the next start.
  if (auto stored = storeKey(passphrase); !stored)
    return App::fail("Yedek anahtarı anahtar deposuna yazılamadı.", stored.failure().detail);
  App::log("yedek anahtarı üretildi (anahtar deposu)");
  return passphrase;
}

// Expects the hyphenated form from keyText: each line takes 19 characters and skips the 20th,
// which is a hyphen there. 64 characters give three full lines and a last one with a single group.
// The literals are split after \x1b because a following a or E would be read as another hex digit.
// The Turkish text is written without its special letters, so it prints under any ASCII-based code
// page.
std::string keyReceipt(const std::string& shown) {
  using namespace std::string_literals;  // the commands' zero bytes stay in
  // initialise, centre, bold on; the title; bold off
  std::string r =
      "\x1b@\x1b"
      "a\x01\x1b"
      "E\x01"
      "BORVEK RARE\nKURTARMA ANAHTARI\x1b"
      "E\x00\n\n"s;
  // four groups a line: 19 characters, within a 58 mm roll's 32
  for (size_t i = 0; i < shown.size(); i += 20) r += shown.substr(i, 19) + "\n";
  // the note, paper fed past the cutter, a full cut
  r += "\nYedegi yeni bir bilgisayarda\nyalnizca bu anahtar acar.\nKasadan ayri saklayin.\n\n\n\n\x1dV\x42\x00"s;
  return r;
}

// Unlike key(), this makes no key when none is found: a new one would open none of the existing
// backups.
App::Result<std::string> recoveryKey() {
  auto k = secretKey();
  if (!k) return App::fail("Bu kasanın yedek anahtarı anahtar deposunda yok.");
  return keyText(*k);
}

}  // namespace Backup
