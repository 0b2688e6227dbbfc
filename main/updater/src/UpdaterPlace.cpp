// Putting a new bundle in place once the till has quit, so that a power cut or a kill at any moment
// leaves a bundle that runs: the new one is copied beside the old one, put on the disk, marked with
// the list of its files, checked and traded with the old one in one step (App::replaceFolder); the
// old one is kept beside it. What an interrupted swap leaves is resolved at the next start, and the
// last complete bundle is never removed.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "AppFolder.hpp"
#include "AppProc.hpp"
#include "UpdaterInternal.hpp"

namespace fs = std::filesystem;

namespace Updater {

namespace {

// The one log line of a new bundle that could not be put in place, or of a step after the swap.
void logNotPlaced(const App::Failure& failure) {
  App::log("Güncelleme yerine konamadı: " + failure.logged());
}

}  // namespace

void removeLogged(const std::string& path, const std::string& what) {
  if (!App::present(path)) return;
  auto removed = App::removeFolder(path);
  App::log(what + path + (removed ? std::string(" silindi") : " silinemedi: " + removed.failure().logged()));
}

bool complete(const std::string& bundle, bool marked) {
  struct stat st {};
  const std::string bin = App::programIn(bundle);
  if (::stat(bin.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(bin.c_str(), X_OK) != 0) return false;
  auto info = App::readFile(bundle + "/Info.json");
  auto named = App::versionFrom(info);
  if (!named) return false;
  const std::string& version = named.value();
  auto mark = App::readFolderMark(bundle);
  if (!mark) return !marked;                             // as the package manager installs it
  if (!mark->manifest) return mark->version == version;  // placed by an older release
  return mark->version == version && App::folderComplete(bundle, version);
}

App::Result<void> placeBundle(const std::string& app, const std::string& source, const std::string& version) {
  const std::string fresh = app + App::stagingSuffix;
  // the set-aside bundle of an older release's two-rename swap
  if (auto removed = App::removeFolder(app + App::asideSuffix); !removed)
    return App::technical(app + App::asideSuffix + " silinemedi: " + removed.failure().logged());
  auto fill = [&](const std::string& to) -> App::Result<void> {
    auto copy = App::run("/bin/cp", {"-a", "-T", "--", source, to}, "cp", {}, std::nullopt, 1800);
    if (auto copied = App::succeeded(copy); !copied) {
      App::log("cp: " + copied.failure().detail);
      return App::technical("yeni paket kopyalanamadı");
    }
    if (!complete(to, false) || App::versionFrom(App::readFile(to + "/Info.json")) != version)
      return App::technical("kopyalanan paket eksik");
    return {};
  };
  auto placed = App::replaceFolder({.target = app, .version = version, .fill = fill, .keepOld = true});
  if (placed) return {};
  if (placed.failure().kind == App::Kind::notPlaced) {
    if (auto removed = App::removeFolder(fresh); !removed)
      App::log("yarım kopya silinemedi: " + fresh + ": " + removed.failure().logged());
    return placed;
  }
  // the new bundle is in place and runs; only a step after the swap did not take
  logNotPlaced(placed.failure());
  return {};
}

int placeMain(int argc, char** argv) {
  if (argc != 5 || argv[1] != placeFlag) return 2;
  // no till may start while the bundle is being replaced
  const std::string lockPath = App::support() + "/" + App::lockName;
  int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd >= 0) (void)::flock(lockFd, LOCK_EX);
  if (auto placed = placeBundle(argv[2], argv[3], argv[4]); !placed) {
    logNotPlaced(placed.failure());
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
  const std::string fresh = app + App::stagingSuffix, old = app + App::asideSuffix;
  Keep keep = choose(complete(app, false), complete(fresh, true), complete(old, false));
  if (keep == Keep::fresh || keep == Keep::old) {
    // the complete copy trades places with what is left of the bundle, so that nothing in the
    // incomplete one (an entry that cannot be removed) can keep it out
    const std::string& from = keep == Keep::fresh ? fresh : old;
    App::Result<void> moved;
    if (App::present(app)) {
      moved = App::exchangeFolders(app, from);
    } else if (::rename(from.c_str(), app.c_str()) != 0) {
      moved = App::errnoFailure(from + " taşınamadı", errno);
    }
    if (!moved) {
      App::log("yarım kalan güncellemeden kalan " + from + " yerine konamadı: " + moved.failure().logged());
      return;
    }
    App::log("yarım kalan güncellemeden kalan " + from + " yerine kondu");
    if (auto flushed = App::flushFolder(App::parentOf(app)); !flushed) App::log(flushed.failure().logged());
  }
  // a leftover goes only once the bundle in place is complete: it may be the last one that is
  if (keep != Keep::none) {
    if (!complete(app, false)) {
      App::log("yerindeki paket eksik; yanındakiler silinmedi: " + app);
    } else {
      removeLogged(fresh, "yarım kalan güncellemeden kalan ");
      removeLogged(old, "yarım kalan güncellemeden kalan ");
    }
  }
  for (const auto& dir : removeUpdateDirs(tmp)) App::log("önceki güncelleme klasörü silindi: " + dir);
}

}  // namespace Updater
