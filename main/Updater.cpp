// The update thread and one update check: feed, open-sale wait, dialogs, download, verification,
// installation and the quit.
#include "Updater.hpp"

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <semaphore>
#include <stdexcept>
#include <thread>

#include "Result.hpp"
#include "ShellText.hpp"

namespace Updater {

namespace {

void sleepSeconds(double s) {
  std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

long long unixNow() {
  return static_cast<long long>(std::time(nullptr));
}

}  // namespace

void startThread(std::shared_ptr<Checker> checker, double first) {
  std::thread([checker, first] {
    sleepSeconds(first);
    for (;;) {
      try {
        checker->checkOnce();
      } catch (const std::exception& e) {
        App::log(std::string("Güncelleme denetimi yapılamadı (çevrimdışı olabilir): ") + e.what());
      } catch (...) {
        App::log("Güncelleme denetimi yapılamadı (çevrimdışı olabilir): bilinmeyen hata");
      }
      sleepSeconds(interval);
    }
  }).detach();
}

// The program's exit, posted to the main thread; the installer script waits for it.
void Checker::postQuit() {
  App::onMain([quit = ui.quitNow] {
    if (quit) quit();
  });
}

void Checker::show(const Dialog& d) {
  runOnMainAndWait([&] {
    if (ui.show) ui.show(d);
  });
}

bool Checker::hidden() {
  return runOnMainAndWait([&] { return ui.isHidden ? ui.isHidden() : true; });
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

void Checker::checkOnce() {
  checkAt(feed(), here());
}

void Checker::apply(const Offer& offer, const Place& at, bool hidden) {
  const std::string dir = makeUpdateDir(at.tmp);
  try {
    Download got = download(offer.url, dir + "/paket.zip", roomFor(dir));
    if (!verifyDigest(shippedKey(), got.digest, offer.signature))
      throw App::Error(App::fail("Güncelleme dosyasının imzası doğrulanamadı; kurulmadı."));
  } catch (...) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    throw;
  }
  App::log("Güncelleme " + offer.version + " doğrulandı, kuruluyor" + (hidden ? " (kasa gizli açılacak)" : ""));
  try {
    installFrom(at, dir, hidden, offer.version);
  } catch (...) {
    failed = offer.version;  // the same package would fail the same way: wait for a newer one
    throw;
  }
  postQuit();
}

void Checker::checkAt(const std::string& feedAddress, const Place& at) {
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
  if (skipFailed(offer.version, failed)) {
    App::log("Güncelleme " + offer.version + " daha önce kurulamadı; daha yeni bir sürüm bekleniyor");
    return;
  }
  App::log("Güncelleme bulundu: " + offer.version + " (mevcut " + current + ")");
  while (cartOpen()) sleepSeconds(cartPause);

  busy = true;
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{busy};
  bool hide = hidden();
  if (!hide) show(updateDialog(offer.version, offer.notes));
  try {
    apply(offer, at, hide);
  } catch (const std::exception& e) {
    std::string error = e.what();
    App::log("Güncelleme hatası: " + error);
    if (!hide) show(errorDialog(error));
  }
}

}  // namespace Updater
