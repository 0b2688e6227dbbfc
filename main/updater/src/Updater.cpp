// The update thread and one update check: feed, open-sale wait, dialogs, download, verification,
// installation and the quit.
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <future>
#include <system_error>
#include <thread>
#include <type_traits>

#include "AppProc.hpp"
#include "Result.hpp"
#include "UpdaterInternal.hpp"

namespace Updater {

namespace {

// How often a till of the package manager looks at what is installed, in seconds.
constexpr double watchEvery = 5;

long long unixNow() {
  return static_cast<long long>(std::time(nullptr));
}

void logCheckFailed(const std::string& why) {
  App::log("Güncelleme denetimi yapılamadı (çevrimdışı olabilir): " + why);
}

// The package of the offer downloaded into dir and its signature checked.
App::Result<void> fetchVerified(const Offer& offer, const std::string& dir) {
  auto got = download(offer.url, dir + "/paket.zip", packageLimits());
  if (!got) return got.failure();
  return verifyDigest(shippedKey(), got.value().digest, offer.signature);
}

// A till of the package manager: looks every few seconds whether a newer version was installed
// under it, until it restarts on one.
void watchInstalled(std::shared_ptr<Checker> checker, Watch at) {
  startThread([checker, at]() mutable {
    while (pause(watchEvery)) {
      try {
        if (checker->restartIfInstalled(at)) return;
      } catch (const std::exception& e) {
        App::log(std::string("Kurulan sürüm denetlenemedi: ") + e.what());
      }
    }
  });
}

// The thread itself: waits the first delay, then checks every interval, until the stop.
void checkThread(std::shared_ptr<Checker> checker) {
  startThread([checker] {
    if (!pause(checker->timing().first)) return;
    do {
      // nothing unforeseen may end the thread (and with it the program)
      try {
        if (auto checked = checker->checkOnce(); !checked && !stopping()) logCheckFailed(checked.failure().logged());
      } catch (const std::exception& e) {
        logCheckFailed(e.what());
      } catch (...) {
        logCheckFailed("bilinmeyen hata");
      }
    } while (pause(checker->timing().interval));
  });
}

std::unique_ptr<State>& holder() {
  static auto s = std::make_unique<State>();
  return s;
}

// Wakes the thread of `s` and waits up to `limit` for its end: joined when it ended, else left to
// the exit. True when no thread is left running.
bool stopIn(State& s, std::chrono::milliseconds limit) {
  std::unique_lock l(s.lock);
  s.stopped = true;
  s.wake.notify_all();
  if (!s.thread.joinable()) return true;
  if (s.thread.get_id() == std::this_thread::get_id()) {
    s.thread.detach();  // asked from the thread itself: it ends once this returns
    return true;
  }
  bool ended = s.wake.wait_for(l, limit, [&s] { return s.ended; });
  std::thread t;
  t.swap(s.thread);
  l.unlock();
  if (ended)
    t.join();
  else
    t.detach();
  return ended;
}

}  // namespace

State::~State() {
  (void)stopIn(*this, std::chrono::seconds(3));
}

State& state() {
  return *holder();
}

void resetForTest() {
  (void)stopIn(state(), std::chrono::seconds(10));
  holder() = std::make_unique<State>();
}

bool stopping() {
  std::lock_guard g(state().lock);
  return state().stopped;
}

bool pause(double seconds) {
  State& s = state();
  std::unique_lock l(s.lock);
  return !s.wake.wait_for(l, std::chrono::duration<double>(seconds), [&s] { return s.stopped; });
}

bool startThread(std::function<void()> body) {
  State& s = state();
  std::lock_guard g(s.lock);
  if (s.stopped || s.thread.joinable()) return false;
  try {
    s.thread = std::thread([&s, body = std::move(body)] {
      body();
      std::lock_guard l(s.lock);
      s.ended = true;
      s.wake.notify_all();
    });
  } catch (const std::system_error& e) {
    App::log(std::string("güncelleme iş parçacığı başlatılamadı: ") + e.what());
    return false;
  }
  return true;
}

void stop() {
  bool running;
  {
    std::lock_guard g(state().lock);
    running = state().thread.joinable();
  }
  if (!stopIn(state(), std::chrono::seconds(2)))
    App::log("güncelleme iş parçacığı durmadı; kapanış beklemeden sürüyor");
  else if (running)
    App::log("güncelleme denetimi durduruldu");
}

double Rhythm::now() const {
  if (clock) return clock();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

Rhythm rhythm() {
  Rhythm r;
  auto it = App::startEnv().find("RARE_UPDATE_SCALE");
  double scale = it == App::startEnv().end() ? 1 : std::strtod(it->second.c_str(), nullptr);
  if (scale > 0 && scale != 1) {
    r.interval /= scale;
    r.cartPause /= scale;
    r.backoffCap /= scale;
  }
  return r;
}

double backoff(int failures, double interval, double cap) {
  double wait = interval;
  for (int i = 1; i < failures && wait < cap; ++i) wait *= 2;
  return std::min(wait, cap);
}

std::string waitText(double seconds) {
  auto s = static_cast<long long>(seconds);
  if (s >= 3600 && s % 3600 == 0) return std::to_string(s / 3600) + " sa";
  if (s >= 60) return std::to_string(s / 60) + " dk";
  return std::to_string(s) + " sn";
}

InUse inUse(bool hiddenAtStart, bool hiddenNow, bool saleOpen) {
  if (saleOpen) return InUse::sale;
  if (hiddenAtStart && !hiddenNow) return InUse::shown;
  return InUse::no;
}

std::shared_ptr<Checker> startChecks(Ui ui) {
  if (feed().empty()) {
    // a till installed from the Debian package is updated by the package manager
    App::log("güncelleme kaydı ayarlı değil: güncellemeler paket yöneticisiyle gelir");
    auto checker = std::make_shared<Checker>(std::move(ui));
    watchInstalled(checker, Watch{installedNote, App::bundle(), App::version(), static_cast<int>(::getpid()),
                                  checker->timing().cartPause, "", ""});
    return checker;
  }
  // a version whose installation did not take in the last run, else the last one that could not prove itself
  std::string failed = takeNote(here().note, App::version());
  if (std::string last = App::readFile(trialHere().failed).value_or(""); isNewer(last, failed)) failed = last;
  auto checker = std::make_shared<Checker>(std::move(ui), failed);
  checkThread(checker);
  return checker;
}

// The program's exit, posted to the main thread; the installer script waits for it.
void Checker::postQuit() {
  if (stopping()) return;  // the till is on its way out already
  App::onMain([quit = ui.quitNow] {
    if (quit) quit();
  });
}

// Once stopped, the thread no longer goes to the main thread: that one waits for it.
void Checker::show(const Notice& notice) {
  if (stopping()) return;
  App::onMainAndWait([&] {
    if (ui.show) ui.show(notice);
  });
}

bool Checker::hidden() {
  if (stopping()) return true;
  return App::onMainAndWait([&] { return ui.isHidden ? ui.isHidden() : true; });
}

// After the stop a sale counts as open: nothing is installed or restarted on the way out.
bool Checker::cartOpen() {
  struct Box {
    bool done = false, open = false;  // guarded by the state's lock
  };
  auto box = std::make_shared<Box>();
  auto answer = [box](bool open) {
    std::lock_guard g(state().lock);
    box->open = open;
    box->done = true;
    state().wake.notify_all();
  };
  if (stopping()) return true;
  App::onMain([answer, ask = ui.cartOpen] {
    if (!ask) return answer(false);
    ask([answer](std::optional<bool> r) { answer(r.has_value() && *r); });
  });
  State& s = state();
  std::unique_lock l(s.lock);
  s.wake.wait_for(l, std::chrono::duration<double>(pace.cartLimit), [&] { return box->done || s.stopped; });
  return box->open || s.stopped;
}

bool Checker::waitUntilFree(const std::string& version, bool hiddenAtStart) {
  InUse logged = InUse::no;
  for (;;) {
    bool hiddenNow = hidden();
    InUse why = inUse(hiddenAtStart, hiddenNow, cartOpen());
    if (why == InUse::no) break;
    // the quit waits for the cashier: said once for each reason, then asked again every pause
    if (why != logged)
      App::log("Güncelleme " + version + " kurulmaya hazır; " +
               (why == InUse::sale ? "açık satış kapanınca" : "kasa penceresi yeniden gizlenince") +
               " kasa kapanıp güncellenecek");
    logged = why;
    if (!pause(pace.cartPause)) return false;
  }
  if (logged != InUse::no) App::log("Güncelleme " + version + ": kasa boşta, kuruluyor");
  return true;
}

App::Result<void> Checker::checkOnce() {
  return checkAt(feed(), here());
}

App::Result<void> Checker::apply(const Offer& offer, const Place& at, bool hidden, bool announce) {
  // a package that did not come whole or did not verify may come right later: tried again after
  // a back-off
  auto backOff = [&] {
    Failing& f = failing[offer.version];
    f.retryAt = pace.now() + backoff(++f.failures, pace.interval, pace.backoffCap);
  };
  auto dir = makeUpdateDir(at.tmp);
  if (!dir) {
    backOff();
    return dir.failure();
  }
  if (auto fetched = fetchVerified(offer, dir.value()); !fetched) {
    std::error_code ec;
    std::filesystem::remove_all(dir.value(), ec);
    backOff();
    return fetched;
  }
  failing.erase(offer.version);
  App::log("Güncelleme " + offer.version + " doğrulandı, kuruluyor" + (hidden ? " (kasa gizli açılacak)" : ""));
  if (announce) show(updateNotice(offer.version, offer.notes));
  auto name = unpackChecked(at, dir.value(), offer.version);
  if (!name) {
    failed = offer.version;  // the same package would fail the same way: wait for a newer one
    return name.failure();
  }
  // the cashier may have opened a sale during the download: the till never quits under it
  if (!waitUntilFree(offer.version, hidden)) return {};  // the till ends first: its next start offers it again
  if (auto launched = launchInstaller(at, dir.value(), name.value(), hidden, offer.version); !launched) {
    failed = offer.version;
    return launched;
  }
  postQuit();
  return {};
}

App::Result<void> Checker::checkAt(const std::string& feedAddress, const Place& at) {
  if (busy) return {};
  auto body = fetch(feedAddress + "?t=" + std::to_string(unixNow()), feedLimit, pace.feedTime);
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
  auto earlier = failing.find(offer.version);
  if (earlier != failing.end() && pace.now() < earlier->second.retryAt) {
    App::log("Güncelleme " + offer.version + " bekletiliyor: " + std::to_string(earlier->second.failures) +
             " kez alınamadı");
    return {};
  }
  bool told = earlier != failing.end() && earlier->second.told;
  int failures = earlier != failing.end() ? earlier->second.failures : 0;
  App::log("Güncelleme bulundu: " + offer.version + " (mevcut " + current + ")");
  while (cartOpen())
    if (!pause(pace.cartPause)) return {};

  busy = true;
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{busy};
  bool hide = hidden();
  // a version whose failure the cashier has seen is tried again quietly, and announced only
  // once its package has verified
  if (!hide && !told) show(updateNotice(offer.version, offer.notes));
  if (auto applied = apply(offer, at, hide, !hide && told); !applied && !stopping()) {
    const App::Failure& failure = applied.failure();
    if (!failure.message.empty() && !failure.detail.empty()) App::log(failure.detail);
    App::log("Güncelleme hatası: " + (failure.message.empty() ? failure.detail : failure.message));
    auto f = failing.find(offer.version);
    bool backingOff = f != failing.end() && f->second.failures > failures;
    if (backingOff)
      App::log("Güncelleme " + offer.version + " " + std::to_string(f->second.failures) + ". kez alınamadı; en erken " +
               waitText(backoff(f->second.failures, pace.interval, pace.backoffCap)) + " sonra yeniden denenecek");
    // the cashier hears of a release that keeps failing once; a package that verified and then
    // could not be installed is not tried again, and its failure is always shown
    if (!hide && (!told || !backingOff)) {
      show(errorNotice(failure.shown()));
      if (backingOff) f->second.told = true;
    }
  }
  return {};
}

}  // namespace Updater
