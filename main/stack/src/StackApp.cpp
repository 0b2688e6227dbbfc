// Application files: the web servers serve a writable copy in the data folder that belongs to
// the running version. A fresh copy is built beside the old one, put on the disk, checked and
// traded with it in one step (App::replaceFolder); the entries the application keeps between
// versions move across and are never lost, whatever step fails or wherever the process is killed.
#include <filesystem>
#include <string>
#include <system_error>

#include "AppFolder.hpp"
#include "StackInternal.hpp"

namespace fs = std::filesystem;

namespace Stack {
namespace {

constexpr const char* kept[] = {"updates", "uploads"};

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// Kept entries that an interrupted earlier attempt left only in the staging folder go back
// into the installed copy before the staging folder is touched.
void recoverKept(const fs::path& rootDir, const fs::path& staging) {
  for (const char* name : kept) {
    fs::path from = staging / name, to = rootDir / name;
    if (!present(from) || present(to)) continue;
    std::error_code ec;
    fs::create_directories(rootDir, ec);
    fs::rename(from, to, ec);
    if (ec) App::log(std::string("korunan klasör geri alınamadı: ") + name + ": " + ec.message());
  }
}

}  // namespace

// The start check stays "the mark names the running version": the application writes into its
// files, so sizes that changed since the copy are no reason to copy again.
App::Result<void> prepareApp() {
  const fs::path source = App::res() + "/app";
  const fs::path rootDir = root();
  const fs::path staging = root() + App::stagingSuffix;
  const fs::path marker = rootDir / appMark;

  auto current = App::readFile(marker.string());
  if (current && *current == App::version() && App::exists((rootDir / "sys/srv.sys").string())) {
    // the files they replaced, when the copy that put them in place was cut short after the exchange
    if (present(staging)) {
      recoverKept(rootDir, staging);
      if (auto removed = App::removeFolder(staging.string()); !removed)
        App::log("eski uygulama dosyaları silinemedi: " + removed.failure().logged());
    }
    return {};
  }

  App::log("uygulama dosyaları veri klasörüne kopyalanıyor (sürüm " + App::version() + ")");
  recoverKept(rootDir, staging);
  for (const char* name : kept)  // the copy beside goes first: never with a kept entry in it
    if (present(staging / name) && !present(rootDir / name))
      return App::fail("Uygulama dosyaları hazırlanamadı: korunan klasör " + (staging / name).string() +
                       " geri alınamadı");

  // the copy, the kept entries moved across (asking the fault hook before each, steps 11 and 12)
  // and the version mark the application and its stored files read
  auto fill = [&](const std::string& to) -> App::Result<void> {
    std::error_code ec;
    if (!fs::is_directory(source, ec))
      return App::technical(ec ? ec.message() : std::string("kaynak klasör yok: ") + source.string());
    fs::copy(source, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) return App::technical(ec.message());
    int n = 11;
    for (const char* name : kept) {
      if (auto asked = App::replaceStep(n++); !asked) return asked;
      fs::path old = rootDir / name;
      if (!present(old)) continue;
      if (auto removed = App::removeFolder(to + "/" + name); !removed) return removed.failure();
      fs::rename(old, fs::path(to) / name, ec);
      if (ec) return App::technical(ec.message());
    }
    return App::writeFileAtomic(to + "/" + appMark, App::version());
  };

  // a file system without the one-step exchange still gets its files: the start after an
  // interruption copies them again from the bundle and takes the kept entries back
  auto replaced = App::replaceFolder(
      {.target = rootDir.string(), .version = App::version(), .fill = fill, .keepOld = false, .gapAllowed = true});
  if (!replaced && replaced.failure().kind == App::Kind::notPlaced) {
    recoverKept(rootDir, staging);
    return App::fail("Uygulama dosyaları hazırlanamadı.", replaced.failure().logged());
  }
  // the new files are in place; what stays of the old ones goes at the next copy
  if (!replaced) App::log("uygulama dosyaları yerinde, ama: " + replaced.failure().logged());
  return {};
}

}  // namespace Stack
