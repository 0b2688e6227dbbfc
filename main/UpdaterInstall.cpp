// Installation of a verified package: the update folder, the unpacking, the installer script.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "Stack.hpp"
#include "Updater.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace Updater {

namespace {

// The package could not be unpacked into a bundle this till may install.
const std::string unpackFailed = "Güncelleme paketi açılamadı";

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
  const std::string dir = updateDir(at.tmp, static_cast<long long>(std::time(nullptr)));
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

}  // namespace Updater
