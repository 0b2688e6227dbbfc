// Installation values, the diagnostics log and the alerts.
#include "App.hpp"

#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "AppInternal.hpp"
#include "AppProc.hpp"
#include "GLibPtr.hpp"

namespace fs = std::filesystem;

namespace App {

State& state() {
  static State s;
  return s;
}

void resetForTest() {
  State& s = state();
  {
    std::lock_guard g(s.uiLock);
    s.ui = {};
  }
  s.logLimit = 0;
  s.replaceFault = nullptr;
  s.machineIdFiles = State{}.machineIdFiles;
}

namespace {

struct Info {
  std::string id = "com.zenarteks.borvekkasa";
  std::string version = "0.0.0";
  std::string feed;
};

// The bundle is the folder (named with bundleSuffix) around bin/ of our own executable.
std::string findBundle() {
  if (!state().bundleOverride.empty()) return state().bundleOverride;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  fs::path bin = exe.parent_path();
  fs::path b = bin.parent_path();
  if (bin.filename() != "bin" || b.filename().string().size() <= bundleSuffix.size() ||
      !b.filename().string().ends_with(bundleSuffix))
    return "";
  return b.string();
}

const Info& info() {
  static const Info i = [] {
    Info r;
    if (bundle().empty()) return r;
    auto text = readFile(bundle() + "/Info.json");
    if (!text) return r;
    auto j = nlohmann::json::parse(*text, nullptr, false);
    if (!j.is_object()) return r;
    if (auto v = versionFrom(text)) r.version = v.value();
    if (auto it = j.find("id"); it != j.end() && it->is_string()) r.id = it->get<std::string>();
    if (auto it = j.find("feed"); it != j.end() && it->is_string()) r.feed = it->get<std::string>();
    return r;
  }();
  return i;
}

std::string formatNow(const char* pattern) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

}  // namespace

void setArgs(int argc, char** argv) {
  state().args.assign(argv, argv + argc);
  (void)startEnv();
}

void useBundle(const std::string& path) {
  state().bundleOverride = path;
}

const std::string& bundle() {
  static const std::string b = findBundle();
  return b;
}

const std::string& version() {
  return info().version;
}
const std::string& appId() {
  return info().id;
}
const std::string& feed() {
  return info().feed;
}

const std::string& res() {
  static const std::string r = bundle().empty() ? std::string() : bundle() + "/resources";
  return r;
}

const std::string& support() {
  static const std::string s = [] {
    const char* xdg = g_getenv("XDG_DATA_HOME");
    std::string base =
        (xdg && *xdg && g_path_is_absolute(xdg)) ? std::string(xdg) : std::string(g_get_home_dir()) + "/.local/share";
    std::string p = base + "/BorvekRare";
    g_mkdir_with_parents(p.c_str(), 0700);
    return p;
  }();
  return s;
}

const std::string& logPath() {
  static const std::string p = support() + "/error.log";
  return p;
}

std::string socketPath() {
  return support() + "/rare.sock";
}

const std::string& tmpDir() {
  static const std::string t = [] {
    const char* d = g_getenv("TMPDIR");
    std::string s = (d && *d) ? d : "/tmp";
    if (!s.ends_with('/')) s += '/';
    return s;
  }();
  return t;
}

bool hasBackgroundFlag(const std::vector<std::string>& argv) {
  for (size_t i = 1; i < argv.size(); ++i)
    if (argv[i] == "--arkaplan") return true;
  return false;
}

Result<std::string> versionFrom(const std::optional<std::string>& infoJson) {
  if (!infoJson) return technical("bilgi dosyası yok");
  auto j = nlohmann::json::parse(*infoJson, nullptr, false);
  if (!j.is_object()) return technical("bilgi dosyası bir JSON nesnesi değil");
  auto it = j.find("version");
  if (it == j.end() || !it->is_string()) return technical("bilgi dosyasında sürüm yok");
  return it->get<std::string>();
}

bool background() {
  static const bool b = hasBackgroundFlag(state().args);
  return b;
}

std::string timestamp() {
  return formatNow("%Y-%m-%d %H:%M:%S");
}
std::string stamp14() {
  return formatNow("%Y%m%d%H%M%S");
}

namespace {

// error.log -> error.log.1 -> ... -> error.log.<logKeep>; the oldest is replaced.
void rotate(const std::string& path) {
  for (int i = logKeep - 1; i >= 1; --i)
    ::rename((path + "." + std::to_string(i)).c_str(), (path + "." + std::to_string(i + 1)).c_str());
  ::rename(path.c_str(), (path + ".1").c_str());
}

// The log file, opened for appending; under logLock, so an entry never straddles a rotation.
int openLog(const std::string& path, size_t lineSize) {
  const int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
  int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) return fd;
  uint64_t limit = state().logLimit.load();
  if (limit == 0) limit = logLimit;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0 && uint64_t(st.st_size) + lineSize > limit) {
    ::close(fd);
    rotate(path);
    fd = ::open(path.c_str(), flags, 0644);
  }
  return fd;
}

}  // namespace

void setLogLimit(uint64_t bytes) {
  state().logLimit = bytes;
}

void log(std::string_view message) {
  try {
    std::string line = "[" + timestamp() + "] ";
    line.append(message);
    line += '\n';
    const std::string& path = logPath();
    std::lock_guard g(state().logLock);
    int fd = openLog(path, line.size());
    if (fd < 0) return;
    const off_t before = ::lseek(fd, 0, SEEK_END);
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      p += n;
      left -= static_cast<size_t>(n);
    }
    // a full disk takes part of an entry: it goes again, so the next entry starts a line of its own
    if (left > 0 && before >= 0) (void)::ftruncate(fd, before);
    ::close(fd);
  } catch (...) {
    // the log never throws towards its caller
  }
}

std::string oneLine(std::string_view text) {
  std::string s(text);
  for (auto& c : s)
    if (c == '\n') c = ' ';
  return s;
}

void setUi(Ui ui) {
  std::lock_guard g(state().uiLock);
  state().ui = std::move(ui);
}

static Ui currentUi() {
  std::lock_guard g(state().uiLock);
  return state().ui;
}

bool onMainThread() {
  return g_main_context_is_owner(g_main_context_default());
}

void onMain(std::function<void()> fn) {
  auto* box = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto* f = static_cast<std::function<void()>*>(p);
        try {
          (*f)();
        } catch (const std::exception& e) {
          log(std::string("ana iş parçacığında hata: ") + e.what());
        }
        return G_SOURCE_REMOVE;
      },
      box, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

void warn(std::string_view message) {
  log("UYARI: " + oneLine(message));
  std::string text(message);
  onMain([text] {
    Ui ui = currentUi();
    if (ui.alert) ui.alert(text, false);
  });
}

void fatal(std::string_view message) {
  log("HATA: " + oneLine(message));
  std::string text = std::string(message) + "\n\nTanı günlüğü: " + logPath();
  onMain([text] {
    Ui ui = currentUi();
    if (ui.allowQuit) ui.allowQuit();
    if (ui.alert) ui.alert(text, true);
    if (ui.terminate) ui.terminate();
  });
}

std::string utf8(std::string_view bytes) {
  GLib::Chars valid(g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size())));
  return valid.get();
}

std::string trim(std::string_view t) {
  auto ws = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t b = 0, e = t.size();
  while (b < e && ws(static_cast<unsigned char>(t[b]))) ++b;
  while (e > b && ws(static_cast<unsigned char>(t[e - 1]))) --e;
  return std::string(t.substr(b, e - b));
}

Result<std::optional<std::string>> fileText(const std::string& path) {
  gchar* data = nullptr;
  gsize len = 0;
  GLib::Error error;
  if (!g_file_get_contents(path.c_str(), &data, &len, error.out())) {
    if (error.get()->domain == G_FILE_ERROR && error.get()->code == G_FILE_ERROR_NOENT)
      return std::optional<std::string>();
    return technical(path + " okunamadı: " + error.message());
  }
  GLib::Chars owned(data);
  return std::optional<std::string>(std::string(data, len));
}

std::optional<std::string> readFile(const std::string& path) {
  auto text = fileText(path);
  return text ? text.value() : std::nullopt;
}

// GLib's reader skips what it does not know, so the strict form is checked here first.
std::optional<std::string> base64(std::string_view t) {
  if (t.size() % 4 != 0) return std::nullopt;
  size_t pad = t.ends_with("==") ? 2 : t.ends_with('=') ? 1 : 0;
  auto inAlphabet = [](char c) { return g_ascii_isalnum(c) || c == '+' || c == '/'; };
  if (!std::all_of(t.begin(), t.end() - static_cast<std::ptrdiff_t>(pad), inAlphabet)) return std::nullopt;
  if (t.empty()) return std::string();
  gsize size = 0;
  GLib::Chars bytes(reinterpret_cast<char*>(g_base64_decode(std::string(t).c_str(), &size)));
  return std::string(bytes.get(), size);
}

std::string hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

Result<void> writeFileAtomic(const std::string& path, std::string_view content, int mode) {
  GLib::Error error;
  if (g_file_set_contents_full(path.c_str(), content.data(), static_cast<gssize>(content.size()),
                               G_FILE_SET_CONTENTS_CONSISTENT, mode, error.out()))
    return {};
  return technical(path + " yazılamadı: " + error.message());
}

bool isExecutable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool present(const std::string& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
}

Failure errnoFailure(const std::string& what, int err) {
  return technical(what + ": " + std::generic_category().message(err));
}

uint64_t diskReserve(uint64_t total) {
  return std::clamp<uint64_t>(total / 20, uint64_t(512) << 20, uint64_t(4) << 30);
}

namespace {

// One piece of background work. It runs once, on whichever of the ways tried reaches it first.
struct Job {
  std::function<void()> fn;
  std::atomic_flag taken;

  void runOnce() {
    if (taken.test_and_set()) return;
    try {
      fn();
    } catch (const std::exception& e) {
      log(std::string("arka plan işinde hata: ") + e.what());
    }
    fn = nullptr;  // what it holds goes now, even while a copy of the job still waits in the queue
  }
};
using JobPtr = std::shared_ptr<Job>;

}  // namespace

void async(std::function<void()> fn) {
  static GThreadPool* pool = g_thread_pool_new(
      [](gpointer data, gpointer) {
        std::unique_ptr<JobPtr> job(static_cast<JobPtr*>(data));
        (*job)->runOnce();
      },
      nullptr, 8, FALSE, nullptr);
  auto job = std::make_shared<Job>();
  job->fn = std::move(fn);
  GLib::Error error;
  if (pool && g_thread_pool_push(pool, new JobPtr(job), error.out())) return;
  // The pool could not start a worker: the work waits in its queue, but no worker may ever take it.
  // It gets a thread of its own, or when not even that can be made, runs at once on the caller's:
  // late is better than never, and whoever waits for its result still gets one.
  log("arka plan işi sıraya alınamadı (" + std::string(error ? error.message() : "iş havuzu yok") +
      "); kendi iş parçacığında çalışacak");
  try {
    std::thread([job] { job->runOnce(); }).detach();
    return;
  } catch (const std::system_error& e) {
    log(std::string("arka plan işine iş parçacığı açılamadı (") + e.what() + "); hemen burada çalışıyor");
  }
  job->runOnce();
}

}  // namespace App
