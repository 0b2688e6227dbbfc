// The update thread and one update check: feed, open-sale wait, dialogs, download, verification,
// installation and the quit.
#include <glib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <exception>
#include <filesystem>
#include <future>
#include <semaphore>
#include <thread>
#include <type_traits>

#include "Result.hpp"
#include "ShellText.hpp"
#include "UpdaterInternal.hpp"

namespace Updater {

namespace {

// Rhythm of the update thread, in seconds.
constexpr double firstDelay = 20;
constexpr double interval = 1800;
// Open-cart wait: pause between two questions, and how long one question may take.
constexpr double cartPause = 60;
constexpr double cartLimit = 10;
// How often a till of the package manager looks at what is installed, in seconds.
constexpr double watchEvery = 5;

void sleepSeconds(double s) {
  std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

long long unixNow() {
  return static_cast<long long>(std::time(nullptr));
}

void logCheckFailed(const std::string& why) {
  App::log("Güncelleme denetimi yapılamadı (çevrimdışı olabilir): " + why);
}

// The package of the offer downloaded into dir and its signature checked.
App::Result<void> fetchVerified(const Offer& offer, const std::string& dir) {
  auto room = roomFor(dir);
  if (!room) return room.failure();
  auto got = download(offer.url, dir + "/paket.zip", room.value());
  if (!got) return got.failure();
  return verifyDigest(shippedKey(), got.value().digest, offer.signature);
}

// A till of the package manager: looks every few seconds whether a newer version was installed
// under it, until it restarts on one.
void watchInstalled(std::shared_ptr<Checker> checker, Watch at) {
  std::thread([checker, at]() mutable {
    for (;;) {
      sleepSeconds(watchEvery);
      try {
        if (checker->restartIfInstalled(at)) return;
      } catch (const std::exception& e) {
        App::log(std::string("Kurulan sürüm denetlenemedi: ") + e.what());
      }
    }
  }).detach();
}

// The thread itself: waits `first` seconds, then checks every `interval` seconds, forever.
void startThread(std::shared_ptr<Checker> checker, double first) {
  std::thread([checker, first] {
    sleepSeconds(first);
    for (;;) {
      // nothing unforeseen may end the thread (and with it the program)
      try {
        if (auto checked = checker->checkOnce(); !checked) logCheckFailed(checked.failure().message);
      } catch (const std::exception& e) {
        logCheckFailed(e.what());
      } catch (...) {
        logCheckFailed("bilinmeyen hata");
      }
      sleepSeconds(interval);
    }
  }).detach();
}

}  // namespace

std::shared_ptr<Checker> startChecks(Ui ui) {
  if (feed().empty()) {
    // a till installed from the Debian package is updated by the package manager
    App::log("güncelleme kaydı ayarlı değil: güncellemeler paket yöneticisiyle gelir");
    auto checker = std::make_shared<Checker>(std::move(ui));
    watchInstalled(
        checker, Watch{installedNote, App::bundle(), App::version(), static_cast<int>(::getpid()), cartPause, "", ""});
    return checker;
  }
  auto checker = std::make_shared<Checker>(std::move(ui), takeNote(here().note, App::version()));
  startThread(checker, firstDelay);
  return checker;
}

// The program's exit, posted to the main thread; the installer script waits for it.
void Checker::postQuit() {
  App::onMain([quit = ui.quitNow] {
    if (quit) quit();
  });
}

void Checker::show(const Notice& notice) {
  App::onMainAndWait([&] {
    if (ui.show) ui.show(notice);
  });
}

bool Checker::hidden() {
  return App::onMainAndWait([&] { return ui.isHidden ? ui.isHidden() : true; });
}

bool Checker::cartOpen() {
  struct Box {
    std::binary_semaphore done{0};
    std::atomic<bool> open{false};
  };
  auto box = std::make_shared<Box>();
  App::onMain([box, evaluate = ui.evaluate] {
    if (!evaluate) return box->done.release();
    evaluate(ShellText::cartOpenJs, [box](std::optional<bool> r) {
      box->open = r.has_value() && *r;
      box->done.release();
    });
  });
  (void)box->done.try_acquire_for(std::chrono::duration<double>(cartLimit));
  return box->open;
}

App::Result<void> Checker::checkOnce() {
  return checkAt(feed(), here());
}

App::Result<void> Checker::apply(const Offer& offer, const Place& at, bool hidden) {
  auto dir = makeUpdateDir(at.tmp);
  if (!dir) return dir.failure();
  if (auto fetched = fetchVerified(offer, dir.value()); !fetched) {
    std::error_code ec;
    std::filesystem::remove_all(dir.value(), ec);
    return fetched;
  }
  App::log("Güncelleme " + offer.version + " doğrulandı, kuruluyor" + (hidden ? " (kasa gizli açılacak)" : ""));
  if (auto installed = installFrom(at, dir.value(), hidden, offer.version); !installed) {
    failed = offer.version;  // the same package would fail the same way: wait for a newer one
    return installed;
  }
  postQuit();
  return {};
}

App::Result<void> Checker::checkAt(const std::string& feedAddress, const Place& at) {
  if (busy) return {};
  auto body = fetch(feedAddress + "?t=" + std::to_string(unixNow()), feedLimit);
  if (!body) return body.failure();
  auto parsed = parseFeed(body.value());
  if (!parsed) return parsed.failure();
  const Offer& offer = parsed.value();
  const std::string& current = at.current;
  if (!isNewer(offer.version, current)) {
    App::log("Güncelleme yok (sürüm " + current + ")");
    return {};
  }
  if (!offer.usable()) {
    App::log("Güncelleme " + offer.version + " kaydında Linux (" + platform() + ") url/imza yok, atlandı");
    return {};
  }
  if (skipFailed(offer.version, failed)) {
    App::log("Güncelleme " + offer.version + " daha önce kurulamadı; daha yeni bir sürüm bekleniyor");
    return {};
  }
  App::log("Güncelleme bulundu: " + offer.version + " (mevcut " + current + ")");
  while (cartOpen()) sleepSeconds(cartPause);

  busy = true;
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{busy};
  bool hide = hidden();
  if (!hide) show(updateNotice(offer.version, offer.notes));
  if (auto applied = apply(offer, at, hide); !applied) {
    const auto& [error, detail] = applied.failure();
    if (!detail.empty()) App::log(detail);
    App::log("Güncelleme hatası: " + error);
    if (!hide) show(errorNotice(error));
  }
  return {};
}

}  // namespace Updater
