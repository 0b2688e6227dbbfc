// Putting a new bundle in place once the till has quit, so that a power cut or a kill at any moment
// leaves a bundle that runs: the new one is copied beside the old one, marked complete once it is
// on disk and swapped in with one rename. What an interrupted swap leaves is resolved at the next
// start.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "UpdaterInternal.hpp"

namespace fs = std::filesystem;

namespace Updater {

std::function<bool(int step)> placeFault;

namespace {

// Name of the file written last into a copy of a bundle, holding its version.
const std::string doneMark = ".tamam";

App::Result<void> step(int n) {
  if (placeFault && placeFault(n)) return App::fail("adım " + std::to_string(n) + " yapılamadı");
  return {};
}

// The failure of the system call that just failed.
App::Failure fail(const std::string& what, int err = errno) {
  return detail::errnoFailure(what, err);
}

// Puts on the disk what `sync` covers of the file or folder at `path`: ::fsync that file or folder
// alone, ::syncfs everything written to its file system.
App::Result<void> flush(const std::string& path, int (*sync)(int)) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(path + " açılamadı");
  int rc = sync(fd);
  int e = errno;
  ::close(fd);
  if (rc != 0) return fail(path + " diske yazılamadı", e);
  return {};
}

App::Result<void> writeMark(const std::string& bundle, const std::string& version) {
  const std::string mark = bundle + "/" + doneMark;
  int fd = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(mark + " yazılamadı");
  bool ok = ::write(fd, version.data(), version.size()) == static_cast<ssize_t>(version.size()) && ::fsync(fd) == 0;
  int e = errno;
  ::close(fd);
  if (!ok) return fail(mark + " yazılamadı", e);
  return flush(bundle, ::fsync);
}

// The two folders trade places in one step. A file system that cannot do that gets two renames
// (and a moment without a bundle in place).
App::Result<void> exchange(const std::string& a, const std::string& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return fail(a + " değiştirilemedi");
  const std::string aside = a + ".eski";
  std::error_code ec;
  fs::remove_all(aside, ec);
  if (ec) return detail::fsFailure("cannot remove all", aside, ec);
  if (::rename(a.c_str(), aside.c_str()) != 0) return fail(a + " kenara alınamadı");
  if (::rename(b.c_str(), a.c_str()) != 0) {
    int e = errno;
    (void)::rename(aside.c_str(), a.c_str());
    return fail(b + " yerine konamadı", e);
  }
  if (::rename(aside.c_str(), b.c_str()) != 0) return fail(aside + " taşınamadı");
  return {};
}

std::string parentOf(const std::string& path) {
  std::string p = fs::path(path).parent_path().string();
  return p.empty() ? "." : p;
}

// placeBundle's steps up to the swap; `swapped` tells whether the swap was made.
App::Result<void> place(const std::string& app, const std::string& source, const std::string& version, bool& swapped) {
  const std::string fresh = app + ".yeni";
  App::Result<void> done;
  std::error_code ec;
  if (done = step(1); !done) return done;  // what an earlier, interrupted attempt left
  for (const std::string& left : {fresh, app + ".eski"}) {
    fs::remove_all(left, ec);
    if (ec) return detail::fsFailure("cannot remove all", left, ec);
  }
  if (done = step(2); !done) return done;
  auto copy = App::run("/bin/cp", {"-a", "-T", "--", source, fresh}, "cp", {}, std::nullopt, 1800);
  if (App::statusOf(copy) != 0) return App::fail("yeni paket kopyalanamadı");
  if (done = step(3); !done) return done;
  if (!complete(fresh, false) || App::versionFrom(App::readFile(fresh + "/Info.json")) != version)
    return App::fail("kopyalanan paket eksik");
  if (done = flush(fresh, ::syncfs); !done) return done;
  if (done = step(4); !done) return done;
  if (done = writeMark(fresh, version); !done) return done;
  if (done = step(5); !done) return done;
  if (done = exchange(app, fresh); !done) return done;
  swapped = true;
  if (done = step(6); !done) return done;
  if (done = flush(parentOf(app), ::fsync); !done) return done;
  return step(7);
}

// The one log line of a new bundle that could not be put in place, or of a step after the swap.
void logNotPlaced(const App::Failure& failure) {
  App::log("Güncelleme yerine konamadı: " + failure.message);
}

void removeLogged(const std::string& path) {
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) return;
  fs::remove_all(path, ec);
  App::log("yarım kalan güncellemeden kalan " + path + (ec ? " silinemedi: " + ec.message() : " silindi"));
}

}  // namespace

bool complete(const std::string& bundle, bool marked) {
  struct stat st {};
  const std::string bin = bundle + "/bin/borvek-rare";
  if (::stat(bin.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(bin.c_str(), X_OK) != 0) return false;
  auto info = App::readFile(bundle + "/Info.json");
  std::string version = App::versionFrom(info);
  if (!info || version == "0.0.0") return false;
  auto mark = App::readFile(bundle + "/" + doneMark);
  if (!mark) return !marked;
  return *mark == version;
}

App::Result<void> placeBundle(const std::string& app, const std::string& source, const std::string& version) {
  const std::string fresh = app + ".yeni";
  bool swapped = false;
  std::error_code ec;
  if (auto placed = place(app, source, version, swapped); !placed) {
    if (!swapped) {
      fs::remove_all(fresh, ec);
      return placed;
    }
    // the new bundle is in place and runs; only a step after the swap did not take
    logNotPlaced(placed.failure());
    return {};
  }
  // the old bundle waits beside the new one until the new one has proved itself
  const std::string previous = app + ".onceki";
  fs::remove_all(previous, ec);
  if (ec || ::rename(fresh.c_str(), previous.c_str()) != 0) {
    fs::remove_all(fresh, ec);
    if (ec) App::log("eski paket silinemedi: " + fresh + ": " + ec.message());
  }
  return {};
}

int placeMain(int argc, char** argv) {
  if (argc != 5 || argv[1] != placeFlag) return 2;
  // no till may start while the bundle is being replaced
  const std::string lockPath = App::support() + "/rare.lock";
  int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd >= 0) (void)::flock(lockFd, LOCK_EX);
  // the new version is on trial from the moment it could be in place until it proves itself
  Trial trial = trialHere();
  if (auto noted = beginTrial(trial, argv[4]); !noted) {
    logNotPlaced(noted.failure());
    return 1;
  }
  if (auto placed = placeBundle(argv[2], argv[3], argv[4]); !placed) {
    logNotPlaced(placed.failure());
    std::error_code ec;
    fs::remove(trial.file, ec);
    return 1;
  }
  return 0;
}

Keep choose(bool appComplete, bool freshComplete, bool oldComplete) {
  if (appComplete) return Keep::app;
  if (freshComplete) return Keep::fresh;
  if (oldComplete) return Keep::old;
  return Keep::none;
}

void settle(const std::string& app, const std::string& tmp) {
  const std::string fresh = app + ".yeni", old = app + ".eski";
  Keep keep = choose(complete(app, false), complete(fresh, true), complete(old, false));
  if (keep == Keep::fresh || keep == Keep::old) {
    const std::string& from = keep == Keep::fresh ? fresh : old;
    std::error_code ec;
    fs::remove_all(app, ec);
    if (::rename(from.c_str(), app.c_str()) == 0) App::log("yarım kalan güncellemeden kalan " + from + " yerine kondu");
  }
  if (keep != Keep::none) {
    removeLogged(fresh);
    removeLogged(old);
  }
  for (const auto& dir : removeUpdateDirs(tmp)) App::log("önceki güncelleme klasörü silindi: " + dir);
}

}  // namespace Updater
