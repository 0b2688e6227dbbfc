// Installation of a verified package: the update folder, the unpacking, the installer script.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "AppFolder.hpp"
#include "AppProc.hpp"
#include "GLibPtr.hpp"
#include "Result.hpp"
#include "UpdaterInternal.hpp"

namespace fs = std::filesystem;

namespace Updater {

namespace {

// The package could not be unpacked into a bundle this till may install.
const std::string unpackFailed = "Güncelleme paketi açılamadı";

// The update folder lies in a temporary folder that other users may share: it must be ours alone.
App::Result<void> makePrivateDir(const std::string& dir) {
  fs::path parent = fs::path(dir).parent_path();
  std::error_code ec;
  if (!parent.empty()) fs::create_directories(parent, ec);
  if (ec) return detail::fsFailure("cannot create directories", parent, ec);
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  if (int e = errno; e != EEXIST) return App::errnoFailure("güncelleme klasörü oluşturulamadı", e);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    int e = errno;
    return App::errnoFailure("güncelleme klasörü okunamadı", e);
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0077) != 0)
    return App::fail("güncelleme klasörü başkasının erişimine açık: " + dir);
  return {};
}

// Written whole or not at all, for this user alone.
App::Result<void> writeFile(const std::string& path, const std::string& body) {
  return App::writeFileAtomic(path, body, 0600);
}

// Update folders are ours when they are real folders of this user.
bool ourFolder(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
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

// The installer script runs in a session of its own, with the program's environment as it was at
// start and its standard streams, and none of its other descriptors (the single-instance lock among them).
App::Result<void> launch(const std::string& scriptPath) {
  std::string sh = "/bin/sh", arg = scriptPath;
  char* argv[] = {sh.data(), arg.data(), nullptr};
  auto pid = App::spawnClean(sh, argv, App::startEnv(), true);
  if (!pid) return App::technical("kur.sh başlatılamadı: " + pid.failure().detail);
  return {};
}

// The names in the folder dir.
App::Result<std::vector<std::string>> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return detail::fsFailure("directory iterator cannot open directory", dir, ec);
  for (; it != end; it.increment(ec)) {
    if (ec) return detail::fsFailure("directory iterator cannot advance", dir, ec);
    names.push_back(it->path().filename().string());
  }
  if (ec) return detail::fsFailure("directory iterator cannot advance", dir, ec);
  return names;
}

// Unpacks dir/"paket.zip" into dir/"acik" and answers the name of the bundle found there.
App::Result<std::string> unpack(const std::string& dir) {
  const std::string zip = dir + "/paket.zip", acik = dir + "/acik";
  std::error_code ec;
  uint64_t size = fs::file_size(zip, ec);
  const double limit = unpackSeconds(ec ? 0 : size);
  // Every entry must land inside "acik": the names are checked before anything is unpacked, and
  // the unpacking tool itself refuses ".." and paths through links as well.
  auto listing = App::run("/usr/bin/bsdtar", {"-t", "-f", zip}, "bsdtar", {}, std::nullopt, limit);
  if (auto listed = App::succeeded(listing); !listed) return App::fail(unpackFailed, listed.failure().detail);
  for (const auto& name : lines(listing.value().output))
    if (!safeEntry(name)) return App::fail(unpackFailed);
  fs::remove_all(acik, ec);  // never mix with what an earlier attempt of the same second left
  if (ec) return detail::fsFailure("cannot remove all", acik, ec);
  fs::create_directory(acik, ec);
  if (ec) return detail::fsFailure("cannot create directory", acik, ec);
  auto r = App::run("/usr/bin/bsdtar", {"-x", "-p", "--no-same-owner", "-f", zip, "-C", acik}, "bsdtar", {},
                    std::nullopt, limit);
  if (auto unpacked = App::succeeded(r); !unpacked) return App::fail(unpackFailed, unpacked.failure().detail);

  auto names = namesIn(acik);
  if (!names) return names.failure();
  auto name = firstApp(std::move(names).value());
  if (!name) return App::fail(unpackFailed);
  return *name;
}

// unpackChecked's steps; the caller removes the update folder when one fails.
App::Result<std::string> checkedBundle(const Place& at, const std::string& dir, const std::string& version) {
  auto unpacked = unpack(dir);
  if (!unpacked) return unpacked.failure();
  const std::string& name = unpacked.value();
  const std::string info = dir + "/acik/" + name + "/Info.json";
  // An older (or the same) bundle offered as something newer is a replay: refuse it.
  auto offered = App::versionFrom(App::readFile(info));
  if (offered != version || !isNewer(version, at.current)) return App::fail(unpackFailed);
  std::string made = platformFrom(App::readFile(info));
  if (made != platform())
    return App::fail("Güncelleme paketi bu bilgisayar için değil (" +
                     (made.empty() ? std::string("platformu yazılı değil") : made) + ")");

  std::string parent = fs::path(at.app).parent_path().string();
  if (::access(parent.c_str(), W_OK) != 0)
    return App::fail("Uygulama klasörüne yazma izni yok (" + at.app + "); yönetici hesabıyla güncelleyin.");
  return name;
}

// launchInstaller's steps; the caller removes the update folder when one fails.
App::Result<void> startScript(const Place& at, const std::string& dir, const std::string& name, bool hidden,
                              const std::string& version) {
  const std::string kur = dir + "/kur.sh";
  if (auto written = writeFile(kur, script(at, dir, name, version, hidden)); !written) return written;
  if (auto noted = writeFile(at.note, version); !noted) return noted;
  return launch(kur);
}

template <class R>
R removedOnFailure(const std::string& dir, R result) {
  if (!result) {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  return result;
}

}  // namespace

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
    if (n.ends_with(App::bundleSuffix)) return n;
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

std::string platformFrom(const std::optional<std::string>& infoJson) {
  if (!infoJson) return "";
  auto j = nlohmann::json::parse(*infoJson, nullptr, false);
  if (!j.is_object()) return "";
  auto it = j.find("platform");
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string script(const Place& at, const std::string& dir, const std::string& name, const std::string& version,
                   bool hidden) {
  const std::string flag = hidden ? " --arkaplan" : "";
  const std::string watcher = shellQuote(App::programIn(at.app + App::keptSuffix));
  // once in place, the new version is watched by the program of the bundle it replaced
  return "#!/bin/sh\n"
         "while kill -0 " +
         std::to_string(at.pid) + " 2>/dev/null; do sleep 0.5; done\n" + "if " + shellQuote(at.tool) + " " + placeFlag +
         " " + shellQuote(at.app) + " " + shellQuote(dir + "/acik/" + name) + " " + shellQuote(version) + " && [ -x " +
         watcher + " ]; then\n  " + watcher + " " + trialFlag + " " + shellQuote(at.app) + " " + shellQuote(version) +
         flag + "\nelse\n  setsid -f -- " + shellQuote(App::programIn(at.app)) + flag +
         "\nfi\n"
         "rm -rf -- " +
         shellQuote(dir);
}

std::vector<std::string> removeUpdateDirs(const std::string& tmp) {
  std::vector<std::string> gone;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(tmp, ec))
    if (e.path().filename().string().starts_with("BorvekRare-guncelleme-") && ourFolder(e.path())) {
      std::error_code rc;
      fs::remove_all(e.path(), rc);
      if (!rc) gone.push_back(e.path().string());
    }
  return gone;
}

App::Result<std::string> makeUpdateDir(const std::string& tmp) {
  removeUpdateDirs(tmp);  // at most one update folder: whatever an earlier run left goes first
  const std::string dir = updateDir(tmp, static_cast<long long>(std::time(nullptr)));
  if (auto made = makePrivateDir(dir); !made) return made.failure();
  return dir;
}

App::Result<std::string> unpackChecked(const Place& at, const std::string& dir, const std::string& version) {
  return removedOnFailure(dir, checkedBundle(at, dir, version));
}

App::Result<void> launchInstaller(const Place& at, const std::string& dir, const std::string& name, bool hidden,
                                  const std::string& version) {
  return removedOnFailure(dir, startScript(at, dir, name, hidden, version));
}

App::Result<void> installFrom(const Place& at, const std::string& dir, bool hidden, const std::string& version) {
  auto name = unpackChecked(at, dir, version);
  if (!name) return name.failure();
  return launchInstaller(at, dir, name.value(), hidden, version);
}

double unpackSeconds(uint64_t size) {
  // bsdtar unpacks tens of megabytes a second even on a slow disk; a loaded till gets half a
  // second for each megabyte on top of the two minutes
  return 120 + static_cast<double>(size >> 20) / 2;
}

std::string takeNote(const std::string& note, const std::string& running) {
  auto noted = App::readFile(note);
  std::error_code ec;
  fs::remove(note, ec);
  return noted && *noted != running ? *noted : "";
}

Place here() {
  const std::string app = App::bundle();
  return {app,
          App::tmpDir(),
          App::version(),
          static_cast<int>(::getpid()),
          App::programIn(app),
          App::support() + "/guncelleme-notu"};
}

}  // namespace Updater
