// A till installed from the Debian package is updated by the package manager: the package's
// installation script notes the version it has put in place, and the running till, once no sale is
// open, tells the cashier and restarts itself on it. Until then the old program keeps running on
// what it loaded at start, and on its own copy of the web process extension.
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "AppProc.hpp"
#include "Result.hpp"
#include "UpdaterInternal.hpp"

namespace fs = std::filesystem;

namespace Updater {

std::optional<std::string> installedNewer(const std::optional<std::string>& note,
                                          const std::optional<std::string>& infoJson, std::string_view running) {
  if (!note || !infoJson) return std::nullopt;
  std::string noted = App::trim(*note);
  if (noted.empty() || noted != App::versionFrom(infoJson) || !isNewer(noted, running)) return std::nullopt;
  return noted;
}

Notice installedNotice(const std::string& version) {
  return {"Borvek Rare güncellendi",
          "Yeni sürüm " + version +
              " kuruldu.\n\nKasa şimdi kapanıp yeni sürümle kendiliğinden yeniden açılacak. Verileriniz ve "
              "ayarlarınız korunur.",
          "Yeniden başlat"};
}

std::string restartScript(int pid, const std::string& program, bool hidden) {
  return "while kill -0 " + std::to_string(pid) + " 2>/dev/null; do sleep 0.5; done\nexec " + shellQuote(program) +
         (hidden ? " --arkaplan" : "");
}

App::Result<std::string> keepExtensions(const std::string& from, const std::string& folder,
                                        const std::string& version) {
  const fs::path own = fs::path(folder) / version;
  std::error_code ec;
  fs::create_directories(own, ec);
  if (ec) return detail::fsFailure("cannot create directories", own, ec);
  // the copies of other versions are of no use to this one
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() == version) continue;
    std::error_code rc;
    fs::remove_all(it->path(), rc);
  }
  fs::directory_iterator it(from, ec), end;
  if (ec) return detail::fsFailure("directory iterator cannot open directory", from, ec);
  for (; it != end; it.increment(ec)) {
    if (ec) return detail::fsFailure("directory iterator cannot advance", from, ec);
    if (!it->is_regular_file()) continue;
    auto bytes = App::readFile(it->path().string());
    if (!bytes) return App::technical(it->path().string() + " okunamadı");
    // whole or not at all: a web process starting meanwhile never loads half a library
    if (auto written = App::writeFileAtomic((own / it->path().filename()).string(), *bytes); !written)
      return written.failure();
  }
  if (ec) return detail::fsFailure("directory iterator cannot advance", from, ec);
  return own.string();
}

const std::string& extensionsDir() {
  static const std::string dir = [] {
    const std::string bundled = App::bundle() + "/lib/webext";
    auto kept = keepExtensions(bundled, App::support() + "/eklenti", App::version());
    if (kept) return kept.value();
    App::log("Web eklentisi veri klasörüne kopyalanamadı, paketteki kullanılıyor: " + kept.failure().logged());
    return bundled;
  }();
  return dir;
}

bool Checker::restartIfInstalled(Watch& at) {
  auto installed = installedNewer(App::readFile(at.note), App::readFile(at.app + "/Info.json"), at.current);
  if (!installed || *installed == at.failed) return false;
  const std::string& version = *installed;
  if (at.told != version) {
    at.told = version;
    App::log("Paket yöneticisi " + version + " sürümünü kurdu (çalışan " + at.current +
             "); kasa yeni sürümle yeniden başlatılacak");
  }
  bool hide = true;
  for (bool waited = false;;) {
    // a sale in progress is never cut: the restart waits for it, however long it takes
    while (cartOpen()) {
      if (!waited) App::log("Açık satış var: kasa satış kapanınca yeniden başlatılacak");
      waited = true;
      if (!pause(at.cartPause)) return false;  // the till ends first
    }
    hide = hidden();
    if (!hide) show(installedNotice(version));
    // a till shown again while the notice was up may have a sale by now
    if (!cartOpen()) break;
  }
  const std::string program = App::programIn(at.app);
  std::string sh = "/bin/sh", dashC = "-c", body = restartScript(at.pid, program, hide);
  char* argv[] = {sh.data(), dashC.data(), body.data(), nullptr};
  if (auto started = App::spawnClean(sh, argv, App::startEnv(), true); !started) {
    at.failed = version;
    App::log("Kasa yeni sürümle yeniden başlatılamadı: " + started.failure().detail);
    return false;
  }
  App::log("Kasa yeni sürüm " + version + " ile yeniden başlatılıyor" + (hide ? " (gizli)" : ""));
  postQuit();
  return true;
}

}  // namespace Updater
