// Self-update without the window system: feed, versions, download, signature, installation.
#include "Updater.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <semaphore>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "Stack.hpp"

extern char** environ;

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace Updater {

bool busy = false;

namespace {

// The package could not be unpacked into a bundle this till may install.
const std::string unpackFailed = "Güncelleme paketi açılamadı";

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

std::mutex uiLock;
Ui& uiStore() {
  static Ui u;
  return u;
}
Ui currentUi() {
  std::lock_guard g(uiLock);
  return uiStore();
}

void sleepSeconds(double s) {
  std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

long long unixNow() {
  return static_cast<long long>(std::time(nullptr));
}

// The program's exit, posted to the main thread; the installer script waits for it.
void postQuit() {
  App::onMain([] {
    Ui ui = currentUi();
    if (ui.quitNow) ui.quitNow();
  });
}

void show(const Dialog& d) {
  onMain([&] {
    Ui ui = currentUi();
    if (ui.show) ui.show(d);
  });
}

// ---- feed ----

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

// ---- verification ----

template <class T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using KeyCtx = std::unique_ptr<EVP_PKEY_CTX, Free<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using Bio = std::unique_ptr<BIO, Free<BIO, BIO_free_all>>;
using Sig = std::unique_ptr<ECDSA_SIG, Free<ECDSA_SIG, ECDSA_SIG_free>>;

// A P-256 public key from PEM text (SubjectPublicKeyInfo), none otherwise.
Key p256Key(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  Key key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (!key || !EVP_PKEY_is_a(key.get(), "EC")) return nullptr;
  char group[64] = "";
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1)
    return nullptr;
  if (std::string_view(group, len) != "prime256v1") return nullptr;
  return key;
}

// r‖s (32 bytes each, big-endian) in DER form.
std::optional<std::string> rawToDer(std::string_view raw) {
  Sig sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), 32, nullptr);
  BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + 32, 32, nullptr);
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return std::nullopt;
  }
  unsigned char* der = nullptr;
  int n = i2d_ECDSA_SIG(sig.get(), &der);
  if (n <= 0) return std::nullopt;
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

// OpenSSL accepts only strict DER here: no other encoding, no trailing bytes.
bool verifyDer(EVP_PKEY* key, const unsigned char* digest, std::string_view der) {
  KeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 && EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) == 1 &&
         EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(der.data()), der.size(), digest, 32) == 1;
}

// ---- installation ----

// The update folder lies in a temporary folder that other users may share: it must be ours alone.
void makePrivateDir(const std::string& dir) {
  fs::path parent = fs::path(dir).parent_path();
  if (!parent.empty()) fs::create_directories(parent);
  if (::mkdir(dir.c_str(), 0700) == 0) return;
  if (errno != EEXIST) throw std::system_error(errno, std::generic_category(), "güncelleme klasörü oluşturulamadı");
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0)
    throw std::system_error(errno, std::generic_category(), "güncelleme klasörü okunamadı");
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0077) != 0)
    throw std::runtime_error("güncelleme klasörü başkasının erişimine açık: " + dir);
}

void writeBytes(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), path + " yazılamadı");
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = n < 0 ? errno : EIO;
      ::close(fd);
      throw std::system_error(e, std::generic_category(), path + " yazılamadı");
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), path + " yazılamadı");
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t from = 0;
  while (from < text.size()) {
    size_t nl = text.find('\n', from);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(from, nl - from));
    from = nl + 1;
  }
  return out;
}

// The installer script runs in a session of its own, with the program's environment and
// standard streams, and none of its other descriptors (the single-instance lock among them).
void launch(const std::string& scriptPath) {
  std::string sh = "/bin/sh", arg = scriptPath;
  char* argv[] = {sh.data(), arg.data(), nullptr};
  pid_t pid = -1;
  int rc = App::spawnClean(pid, sh, argv, environ, true);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "kur.sh başlatılamadı");
}

}  // namespace

// ---- settings and the thread -------------------------------------------------------------

const std::string& platform() {
  static const std::string p = std::string("linux-") + arch();
  return p;
}

const std::string& feed() {
  return App::feed();
}

void setUi(Ui ui) {
  std::lock_guard g(uiLock);
  uiStore() = std::move(ui);
}

void onMainVoid(std::function<void()> fn) {
  App::onMain(std::move(fn));
}

void startThread(double first) {
  std::thread([first] {
    sleepSeconds(first);
    for (;;) {
      try {
        checkOnce();
      } catch (const std::exception& e) {
        App::log(std::string("Güncelleme denetimi yapılamadı (çevrimdışı olabilir): ") + e.what());
      } catch (...) {
        App::log("Güncelleme denetimi yapılamadı (çevrimdışı olabilir): bilinmeyen hata");
      }
      sleepSeconds(interval);
    }
  }).detach();
}

bool cartOpen() {
  struct Box {
    std::binary_semaphore done{0};
    std::atomic<bool> open{false};
  };
  auto box = std::make_shared<Box>();
  App::onMain([box] {
    Ui ui = currentUi();
    if (!ui.evaluate) return box->done.release();
    ui.evaluate(cartJs, [box](std::optional<bool> r) {
      box->open = r.has_value() && *r;
      box->done.release();
    });
  });
  (void)box->done.try_acquire_for(std::chrono::duration<double>(cartLimit));
  return box->open;
}

void checkOnce() {
  checkAt(feed(), here());
}

void checkAt(const std::string& feedAddress, const Place& at) {
  if (busy) return;
  Offer offer = parseFeed(fetch(feedAddress + "?t=" + std::to_string(unixNow()), feedLimit));
  const std::string& current = at.current;
  if (!isNewer(offer.version, current)) {
    App::log("Güncelleme yok (sürüm " + current + ")");
    return;
  }
  if (!offer.usable()) {
    App::log("Güncelleme " + offer.version + " kaydında Linux (" + platform() + ") url/imza yok, atlandı");
    return;
  }
  App::log("Güncelleme bulundu: " + offer.version + " (mevcut " + current + ")");
  while (cartOpen()) sleepSeconds(cartPause);

  busy = true;
  struct Reset {
    ~Reset() { busy = false; }
  } reset;
  bool hidden = onMain([] {
    Ui ui = currentUi();
    return ui.isHidden ? ui.isHidden() : true;
  });
  if (!hidden) show(updateDialog(offer.version, offer.notes));
  try {
    std::string package = fetch(offer.url);
    if (!verify(package, offer.signature))
      throw Stack::RareError("Güncelleme dosyasının imzası doğrulanamadı; kurulmadı.");
    App::log("Güncelleme " + offer.version + " doğrulandı, kuruluyor" + (hidden ? " (kasa gizli açılacak)" : ""));
    installAt(at, package, hidden, offer.version);
    postQuit();
  } catch (const std::exception& e) {
    std::string error = e.what();
    App::log("Güncelleme hatası: " + error);
    if (!hidden) show(errorDialog(error));
  }
}

// ---- feed -------------------------------------------------------------------------------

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

Offer parseFeed(std::string_view body) {
  json doc;
  try {
    doc = json::parse(body);
  } catch (const json::parse_error& e) {
    throw std::runtime_error("güncelleme bilgisi JSON değil (bayt " + std::to_string(e.byte) + ")");
  } catch (const json::exception&) {  // a number beyond what a double holds
    throw std::runtime_error("güncelleme bilgisi JSON değil");
  }
  if (!doc.is_object() && !doc.is_array()) throw std::runtime_error("güncelleme bilgisi bir JSON nesnesi değil");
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

std::string fetch(const std::string& address, size_t limit) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, Free<CURL, curl_easy_cleanup>> curl(curl_easy_init());
  if (!curl) throw std::runtime_error("HTTP istemcisi hazırlanamadı");
  CURL* c = curl.get();

  struct Sink {
    CURL* curl;
    std::string body;
    size_t limit;
    bool tooBig = false;
  } sink{c, {}, limit};
  auto write = +[](char* data, size_t size, size_t n, void* user) -> size_t {
    auto* s = static_cast<Sink*>(user);
    size_t bytes = size * n;
    if (s->limit && s->body.size() + bytes > s->limit) {
      s->tooBig = true;
      return 0;
    }
    if (s->body.empty()) {
      // a package is large: one buffer of the announced size instead of repeated growth
      curl_off_t announced = -1;
      if (curl_easy_getinfo(s->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK && announced > 0 &&
          (!s->limit || static_cast<size_t>(announced) <= s->limit))
        s->body.reserve(static_cast<size_t>(announced));
    }
    s->body.append(data, bytes);
    return bytes;
  };
  char error[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(c, CURLOPT_URL, address.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // 600 seconds without progress ends the request, however long the whole download takes
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 600L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 600L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  // the system's certificate store, or the one the standard variables name
  if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) curl_easy_setopt(c, CURLOPT_CAINFO, f);
  if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) curl_easy_setopt(c, CURLOPT_CAPATH, d);

  CURLcode rc = curl_easy_perform(c);
  if (sink.tooBig) throw std::runtime_error("yanıt çok büyük (" + std::to_string(limit) + " bayttan fazla)");
  if (rc != CURLE_OK) throw std::runtime_error(*error ? error : curl_easy_strerror(rc));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200)
    throw std::runtime_error("sunucu beklenmeyen bir yanıt verdi (HTTP " + std::to_string(status) + ")");
  return std::move(sink.body);
}

Dialog updateDialog(const std::string& version, const std::string& notes) {
  std::string info = "Yeni sürüm " + version + " hazır.";
  if (!notes.empty()) info += "\n\n" + notes;
  info +=
      "\n\nGüncelleme birkaç dakika sürer; kasa kapanıp kendiliğinden yeniden açılır. Verileriniz ve "
      "ayarlarınız korunur.";
  return {"Borvek Rare güncellemesi", info, "Güncelle"};
}

Dialog errorDialog(const std::string& error) {
  return {"Güncelleme şu an yapılamadı",
          error + "\n\nRare çalışmaya devam ediyor; bir sonraki denetimde yeniden denenecek.", ""};
}

// ---- verification ---------------------------------------------------------------------------

std::optional<std::string> base64(std::string_view t) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (t.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  while (pad < 2 && pad < t.size() && t[t.size() - 1 - pad] == '=') ++pad;
  std::string out;
  out.reserve(t.size() / 4 * 3);
  unsigned acc = 0;
  int bits = 0;
  for (size_t i = 0; i < t.size() - pad; ++i) {
    int v = value(t[i]);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

bool verifyWith(const std::optional<std::string>& pem, std::string_view package, std::string_view signature) {
  try {
    if (!pem || !g_utf8_validate(pem->data(), static_cast<gssize>(pem->size()), nullptr)) {
      App::log("Güncelleme açık anahtarı pakette yok, kurulum reddedildi");
      return false;
    }
    Key key = p256Key(*pem);
    auto sig = base64(signature);
    bool ok = false;
    if (key && sig) {
      unsigned char digest[32];
      unsigned int len = 0;
      if (EVP_Digest(package.data(), package.size(), digest, &len, EVP_sha256(), nullptr) == 1 && len == 32) {
        if (sig->size() == 64)
          if (auto der = rawToDer(*sig)) ok = verifyDer(key.get(), digest, *der);
        if (!ok) ok = verifyDer(key.get(), digest, *sig);
      }
    }
    ERR_clear_error();
    return ok;
  } catch (...) {
    ERR_clear_error();
    return false;
  }
}

bool verify(std::string_view package, std::string_view signature) {
  return verifyWith(App::readFile(App::res() + "/update.pub"), package, signature);
}

// ---- installation ---------------------------------------------------------------------------

std::string updateDir(const std::string& tmp, long long now) {
  return tmp + "BorvekRare-guncelleme-" + std::to_string(now);
}

bool safeEntry(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  size_t from = 0;
  while (from <= name.size()) {
    size_t slash = name.find('/', from);
    if (slash == std::string_view::npos) slash = name.size();
    if (name.substr(from, slash - from) == "..") return false;
    from = slash + 1;
  }
  return true;
}

std::optional<std::string> firstApp(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  for (auto& n : names)
    if (n.ends_with(".app")) return n;
  return std::nullopt;
}

std::string shellQuote(std::string_view t) {
  std::string out = "'";
  for (char c : t) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::string script(int pid, const std::string& app, const std::string& dir, const std::string& name, bool hidden) {
  const std::string a = shellQuote(app), old = shellQuote(app + ".eski"), src = shellQuote(dir + "/acik/" + name);
  return "#!/bin/sh\n"
         "while kill -0 " +
         std::to_string(pid) +
         " 2>/dev/null; do sleep 0.5; done\n"
         "rm -rf -- " +
         old +
         "\n"
         "if mv -T -- " +
         a + " " + old +
         "; then "
         "if cp -a -T -- " +
         src + " " + a + "; then rm -rf -- " + old +
         "; "
         "else rm -rf -- " +
         a + "; mv -T -- " + old + " " + a +
         "; fi; "
         "elif [ ! -e " +
         a + " ] && [ -e " + old + " ]; then mv -T -- " + old + " " + a +
         "; fi\n"
         "setsid -f -- " +
         shellQuote(app + "/bin/borvek-rare") + (hidden ? " --arkaplan" : "") +
         "\n"
         "rm -rf -- " +
         shellQuote(dir);
}

std::string installAt(const Place& at, const std::string& package, bool hidden, const std::string& version) {
  const std::string dir = updateDir(at.tmp, unixNow());
  makePrivateDir(dir);
  const std::string zip = dir + "/paket.zip", acik = dir + "/acik";
  writeBytes(zip, package);

  // Every entry must land inside "acik": the names are checked before anything is unpacked, and
  // the unpacking tool itself refuses ".." and paths through links as well.
  auto listing = App::run("/usr/bin/bsdtar", {"-t", "-f", zip}, "bsdtar");
  if (listing.status != 0) throw Stack::RareError(unpackFailed);
  for (const auto& name : lines(listing.output))
    if (!safeEntry(name)) throw Stack::RareError(unpackFailed);
  fs::remove_all(acik);  // never mix with what an earlier attempt of the same second left
  fs::create_directory(acik);
  auto unpack = App::run("/usr/bin/bsdtar", {"-x", "-p", "--no-same-owner", "-f", zip, "-C", acik}, "bsdtar");
  if (unpack.status != 0) throw Stack::RareError(unpackFailed);

  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(acik)) names.push_back(e.path().filename().string());
  auto name = firstApp(names);
  if (!name) throw Stack::RareError(unpackFailed);

  // An older (or the same) bundle offered as something newer is a replay: refuse it.
  std::string offered = App::versionFrom(App::readFile(acik + "/" + *name + "/Info.json"));
  if (offered != version || !isNewer(offered, at.current)) throw Stack::RareError(unpackFailed);

  std::string parent = fs::path(at.app).parent_path().string();
  if (::access(parent.c_str(), W_OK) != 0)
    throw Stack::RareError("Uygulama klasörüne yazma izni yok (" + at.app + "); yönetici hesabıyla güncelleyin.");

  const std::string kur = dir + "/kur.sh", body = script(at.pid, at.app, dir, *name, hidden);
  GError* err = nullptr;
  if (!g_file_set_contents_full(kur.c_str(), body.data(), static_cast<gssize>(body.size()),
                                G_FILE_SET_CONTENTS_CONSISTENT, 0600, &err)) {
    std::string m = err ? err->message : "kur.sh yazılamadı";
    if (err) g_error_free(err);
    throw std::runtime_error(m);
  }
  launch(kur);
  return dir;
}

Place here() {
  return {App::bundle(), App::tmpDir(), App::version(), static_cast<int>(::getpid())};
}

void install(const std::string& package, bool hidden, const std::string& version) {
  installAt(here(), package, hidden, version);
  postQuit();
}

}  // namespace Updater
