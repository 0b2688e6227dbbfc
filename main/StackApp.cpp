// Application files: the web servers serve a writable copy in the data folder that belongs to
// the running version. A fresh copy is built beside the old one and swapped in; the entries the
// application keeps between versions move across and are never lost, whatever step fails or
// wherever the process is killed.
#include <filesystem>
#include <system_error>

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

App::Result<void> prepareApp() {
  const fs::path source = App::res() + "/app";
  const fs::path rootDir = root();
  const fs::path staging = root() + ".yeni";
  const fs::path marker = rootDir / ".surum";

  auto current = App::readFile(marker.string());
  if (current && *current == App::version() && App::exists((rootDir / "sys/srv.sys").string())) return {};

  App::log("uygulama dosyaları veri klasörüne kopyalanıyor (sürüm " + App::version() + ")");
  std::error_code ec;
  recoverKept(rootDir, staging);
  fs::remove_all(staging, ec);

  auto fail = [&](const std::string& why) -> App::Result<void> {
    recoverKept(rootDir, staging);
    return App::fail("Uygulama dosyaları hazırlanamadı: " + why);
  };

  auto injected = [](int step) { return state().prepareFault && state().prepareFault(step); };

  ec.clear();
  if (injected(5)) return fail("deneme hatası (kopya)");
  if (!fs::is_directory(source, ec))
    return fail(ec ? ec.message() : std::string("kaynak klasör yok: ") + source.string());
  fs::copy(source, staging, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) return fail(ec.message());

  for (const char* name : kept) {
    fs::path old = rootDir / name;
    if (!present(old)) continue;
    std::error_code rm;
    fs::remove_all(staging / name, rm);
    if (injected(6)) return fail("deneme hatası (taşıma)");
    fs::rename(old, staging / name, ec);
    if (ec) return fail(ec.message());
  }

  if (injected(7)) return fail("sürüm dosyası yazılamadı");
  if (auto marked = App::writeFileAtomic((staging / ".surum").string(), App::version()); !marked)
    return fail(marked.failure().detail);

  std::error_code rm;
  if (injected(8)) return fail("deneme hatası (silme)");
  fs::remove_all(rootDir, rm);
  if (injected(9)) return fail("deneme hatası (yer değiştirme)");
  fs::rename(staging, rootDir, ec);
  if (ec) return fail(ec.message());
  return {};
}

}  // namespace Stack
