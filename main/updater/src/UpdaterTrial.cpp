// A new version proves itself or goes: after the swap the replaced bundle stays beside the new one
// until the new version's stack has booted, its sales page has loaded once and its database answers
// the till. A small watcher, run from the replaced bundle's program (which is known to run here),
// starts the new version and puts the previous one back when the new one ends or does not prove
// itself in time. A version that was asked to end before its proof (the cashier's quit, a log-out,
// a power-off) goes back too, but is not a failed one: it is offered again. A start that finds a
// trial nobody watches any more (a power cut, a kill) puts the previous one back itself.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "AppFolder.hpp"
#include "AppProc.hpp"
#include "UpdaterInternal.hpp"

namespace fs = std::filesystem;

namespace Updater {

namespace {

void sleepSeconds(double s) {
  std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

App::Result<std::string> versionOf(const std::string& bundle) {
  return App::versionFrom(App::readFile(bundle + "/Info.json"));
}

// An open lock file; the lock goes with the descriptor.
struct Lock {
  int fd = -1;
  Lock() = default;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock() {
    if (fd >= 0) ::close(fd);
  }
  // wait: block until the lock is free; otherwise false when somebody holds it
  bool take(const std::string& path, bool wait) {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    if (::flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB) == 0) return true;
    ::close(fd);
    fd = -1;
    return false;
  }
};

// How a process the watcher waited for ended, for the log.
std::string endingOf(int status) {
  if (WIFEXITED(status)) return "program çıkış kodu " + std::to_string(WEXITSTATUS(status)) + " ile bitti";
  if (WIFSIGNALED(status)) return "program " + std::to_string(WTERMSIG(status)) + " sinyaliyle bitti";
  return "program bitti";
}

// A signal that only ever comes from outside to end the till (a log-out, a kill, ^C), never from a
// fault of its own.
bool stopSignal(int sig) {
  for (int stop : App::stopSignals)
    if (sig == stop) return true;
  return false;
}

// Starts the bundle's program in a session of its own (hidden: as at login); answers its process.
App::Result<pid_t> startTill(const std::string& app, bool hidden) {
  std::string program = App::programIn(app), flag = "--arkaplan";
  char* argv[] = {program.data(), hidden ? flag.data() : nullptr, nullptr};
  auto pid = App::spawnClean(program, argv, App::startEnv(), true);
  if (!pid) return App::technical(program + " başlatılamadı: " + pid.failure().detail);
  return pid.value();
}

// Ends a till that has not proved itself: the orderly quit first (its stack stops), then by force.
void stopTill(pid_t pid) {
  (void)::kill(pid, SIGTERM);
  for (int i = 0; i < 900; ++i) {  // 90 s: a stack that is still booting stops after its boot
    if (::waitpid(pid, nullptr, WNOHANG) != 0) return;
    sleepSeconds(0.1);
  }
  (void)::kill(-pid, SIGKILL);
  (void)::waitpid(pid, nullptr, 0);
}

}  // namespace

Trial trialHere() {
  const std::string s = App::support();
  double limit = proofSeconds(std::getenv("RARE_UPDATE_PROOF"));
  return {App::bundle(),
          s + "/guncelleme-denemesi",
          s + "/guncelleme-denemesi.kilit",
          s + "/guncelleme-notu",
          s + "/kanitlanamayan-surum",
          s + "/guncelleme-denemesi-kapatildi",
          limit};
}

double proofSeconds(const char* setting) {
  if (setting) {
    char* end = nullptr;
    double v = std::strtod(setting, &end);
    if (end != setting && *end == '\0' && v >= 5 && v <= 3600) return v;
  }
  return 180;
}

App::Result<void> beginTrial(const Trial& t, const std::string& version) {
  return App::writeFileAtomic(t.file, version);
}

std::optional<std::string> onTrial(const Trial& t) {
  auto v = App::readFile(t.file);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

AtStart atStart(const std::optional<std::string>& trial, const std::string& running, bool previousThere, bool watched) {
  if (!trial) return previousThere ? AtStart::leftover : AtStart::nothing;
  if (*trial != running) return AtStart::stale;
  return watched ? AtStart::watched : AtStart::interrupted;
}

App::Result<void> rollBack(const Trial& t, const std::string& version, const std::string& why, Verdict verdict) {
  const std::string previous = t.app + App::keptSuffix;
  const bool retry = verdict == Verdict::retry;
  App::log("Güncelleme " + version + (retry ? " kanıtlanmadan kapatıldı: " : " kendini kanıtlayamadı: ") + why);
  if (!complete(previous, false)) return App::technical("önceki sürüm " + previous + " eksik, geri konamadı");
  const std::string was = versionOf(previous).value();  // complete: it names one
  if (auto swapped = App::exchangeFolders(t.app, previous); !swapped) return swapped;
  if (auto flushed = App::flushFolder(App::parentOf(t.app)); !flushed) App::log(flushed.failure().logged());
  // the version that failed is not offered again in the run that follows, nor later when it failed on its own
  for (const std::string& file : {t.note, t.failed}) {
    if (retry || (file == t.failed && verdict != Verdict::failed)) continue;
    if (auto noted = App::writeFileAtomic(file, version); !noted)
      App::log("başarısız sürüm notu yazılamadı: " + noted.failure().logged());
  }
  std::error_code ec;
  fs::remove(t.file, ec);
  // nor does the installation's own note count it as one that did not take
  if (retry) fs::remove(t.note, ec);
  if (auto removed = App::removeFolder(previous); !removed)
    App::log("başarısız sürüm " + previous + " silinemedi: " + removed.failure().logged());
  if (retry)
    App::log("Güncelleme " + version + " geri alındı; önceki sürüm " + was +
             " yerinde, güncelleme sonraki açılışta yeniden denenecek");
  else
    App::log("Güncelleme " + version + " geri alındı; kasa " + was + " sürümüyle açılıyor");
  return {};
}

bool askedToEnd(const Trial& t, const std::string& version) {
  if (onTrial(t) != version) return false;
  if (auto noted = App::writeFileAtomic(t.asked, version); !noted) {
    App::log("güncelleme kapatma notu yazılamadı: " + noted.failure().logged());
    return false;
  }
  App::log("Güncelleme " + version + " kendini kanıtlamadan kapatılıyor; önceki sürüm geri konacak");
  return true;
}

bool prove(const Trial& t, const std::string& version, const std::function<App::Result<void>()>& ready, double pause) {
  bool told = false;
  for (;;) {
    // put back meanwhile, or asked to end: nothing to prove any more
    if (onTrial(t) != version || App::readFile(t.asked) == version) return false;
    auto answered = ready();
    if (answered) break;
    if (!told)
      App::log("Güncelleme " + version + " henüz kanıtlanmadı: satış ekranı açıldı, veritabanı yanıt vermiyor (" +
               App::oneLine(answered.failure().logged()) + "); yeniden denenecek");
    told = true;
    sleepSeconds(pause);
  }
  std::error_code ec;
  fs::remove(t.file, ec);
  if (ec) {
    App::log("güncelleme deneme notu silinemedi: " + ec.message());
    return false;
  }
  App::log("Güncelleme " + version +
           " kendini kanıtladı (satış ekranı açıldı, veritabanı yanıt veriyor); önceki sürüm siliniyor");
  if (auto removed = App::removeFolder(t.app + App::keptSuffix); !removed)
    App::log("önceki sürüm " + t.app + App::keptSuffix + " silinemedi: " + removed.failure().logged());
  return true;
}

int trialMain(int argc, char** argv) {
  if (argc < 4 || argc > 5 || argv[1] != trialFlag) return 2;
  const std::string version = argv[3];
  const bool hidden = argc == 5 && std::string(argv[4]) == "--arkaplan";
  (void)App::startEnv();  // the environment the till gets, taken while no other thread runs
  Trial t = trialHere();
  t.app = argv[2];
  Lock watching;
  bool watched = watching.take(t.lock, true);
  std::error_code gone;
  fs::remove(t.asked, gone);  // a note of an earlier trial
  // the new version is on trial from here until it proves itself
  if (!watched || versionOf(t.app) != version || !complete(t.app + App::keptSuffix, false) || !beginTrial(t, version)) {
    // nothing to watch (the swap did not happen, no previous bundle to go back to): the bundle in
    // place starts as it is
    if (auto started = startTill(t.app, hidden); !started) App::log(started.failure().logged());
    return 0;
  }
  App::log("Güncelleme " + version + " deneniyor: satış ekranı " + waitText(t.limit) +
           " içinde açılmazsa önceki sürüm geri konacak");
  auto till = startTill(t.app, hidden);
  std::string why;
  bool asked = false;
  if (!till) {
    why = till.failure().logged();
  } else {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(t.limit);
    for (;;) {
      if (onTrial(t) != version) return 0;  // proved: the new version has removed its note
      int status = 0;
      if (::waitpid(till.value(), &status, WNOHANG) == till.value()) {
        // ended as asked (the cashier, a log-out, a power-off: its own note, or a stop signal that came
        // before it listens for one), or by itself
        asked = App::readFile(t.asked) == version || (WIFSIGNALED(status) && stopSignal(WTERMSIG(status)));
        why = endingOf(status);
        break;
      }
      if (std::chrono::steady_clock::now() >= end) {
        why = "satış ekranı ve veritabanı " + waitText(t.limit) + " içinde hazır olmadı";
        stopTill(till.value());
        break;
      }
      sleepSeconds(0.25);
    }
    if (onTrial(t) != version) {  // it proved itself at the last moment
      fs::remove(t.asked, gone);
      return 0;
    }
  }
  {
    Lock running;  // no till may start while the bundles trade places
    (void)running.take(App::support() + "/" + App::lockName, true);
    if (auto back = rollBack(t, version, why, asked ? Verdict::retry : Verdict::failed); !back)
      App::log("Güncelleme geri alınamadı: " + back.failure().logged());
  }
  // the stop the watcher sent itself at the time limit is no quit of the cashier's
  fs::remove(t.asked, gone);
  // a till that was asked to end stays ended: the previous version starts at the next start
  if (asked) return 0;
  if (auto started = startTill(t.app, hidden); !started) App::log(started.failure().logged());
  return 0;
}

void resumeTrial(char** argv) {
  Trial t = trialHere();
  const std::string previous = t.app + App::keptSuffix;
  auto trial = onTrial(t);
  Lock watcher;
  bool free = trial && watcher.take(t.lock, false);
  std::error_code ec;
  // cut off right after the swap: the replaced bundle still has the copy's name
  const std::string copy = t.app + App::stagingSuffix;
  if (trial == App::version() && !fs::exists(previous, ec) && complete(copy, false) && versionOf(copy) != *trial &&
      ::rename(copy.c_str(), previous.c_str()) == 0)
    App::log("değiştirilen paket " + copy + " önceki sürüm olarak saklandı");
  switch (atStart(trial, App::version(), fs::exists(previous, ec), !free)) {
    case AtStart::nothing:
    case AtStart::watched:
      return;
    case AtStart::leftover:
      // the trial ended (proved, or put back) before the replaced bundle was removed
      if (!complete(t.app, false)) return;
      removeLogged(previous, "önceki sürümden kalan ");
      return;
    case AtStart::stale:
      // the swap never happened, or the previous version is back already: the note is old
      fs::remove(t.file, ec);
      if (fs::exists(previous, ec) && complete(t.app, false) && versionOf(previous) == *trial)
        removeLogged(previous, "başarısız sürümden kalan ");
      return;
    case AtStart::interrupted:
      break;
  }
  // this version's trial ended before it proved itself and nobody watches it: back to the previous one
  if (auto back = rollBack(t, *trial, "deneme yarıda kaldı (kasa kapandı ya da elektrik kesildi)", Verdict::skipNext);
      !back) {
    App::log("Güncelleme geri alınamadı: " + back.failure().logged());
    return;
  }
  // the lock on the trial goes with the exec: its descriptor closes there
  const std::string program = App::programIn(t.app);
  argv[0] = const_cast<char*>(program.c_str());
  ::execv(program.c_str(), argv);
  App::log(program + " başlatılamadı: " + std::generic_category().message(errno));
  std::_Exit(1);
}

void proved(std::function<App::Result<void>()> ready) {
  Trial t = trialHere();
  if (onTrial(t) != App::version()) return;
  // the database check may wait on the network stack: never on the main thread
  try {
    std::thread([t, ready = std::move(ready)] { (void)prove(t, App::version(), ready, 2); }).detach();
  } catch (const std::exception& e) {
    App::log(std::string("güncelleme kanıtı denetlenemedi: ") + e.what());
  }
}

bool quitting() {
  return askedToEnd(trialHere(), App::version());
}

}  // namespace Updater
