// The watch over the servers while the till runs: a database server or web server that ended is
// started again the way the boot starts it, with a back-off and a limit; the cashier hears of it
// only when it cannot be brought back, or when the data folder's disk runs low. The agent is left
// alone, as at every exit of the till.
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>

#include "AppProc.hpp"
#include "Discovery.hpp"
#include "StackInternal.hpp"

namespace Stack {

Restarts::Next Restarts::next(Time now) {
  while (!attempts_.empty() && now - attempts_.front() >= window) attempts_.pop_front();
  const bool over = attempts_.size() >= static_cast<size_t>(limit);
  if (!over) warned_ = false;
  const bool warn = over && !warned_;
  if (warn) warned_ = true;
  constexpr size_t last = std::size(backoff) - 1;
  const double wait = over ? backoff[last] : backoff[std::min(failures_, last)];
  return {Seconds(wait / scale_), warn};
}

Restarts::Next Restarts::ended(Time now) {
  failures_ = 0;
  // up for a while: an ordinary death, not a crash loop; unknown start (never seen up): the same
  if (!upSince_ || now - *upSince_ >= steady_) attempts_.clear();
  upSince_.reset();
  return next(now);
}

void Restarts::attempt(Time now) {
  attempts_.push_back(now);
}

Restarts::Next Restarts::failed(Time now) {
  ++failures_;
  return next(now);
}

void Restarts::up(Time now) {
  failures_ = 0;
  upSince_ = now;
}

bool diskLow(uint64_t freeBytes, uint64_t totalBytes) {
  return freeBytes < App::diskReserve(totalBytes);
}

uint64_t DiskWatch::margin(uint64_t totalBytes) {
  return App::diskReserve(totalBytes) / 16;
}

DiskWatch::Step DiskWatch::look(uint64_t freeBytes, uint64_t totalBytes, Time now) {
  Step step;
  if (!low_ && diskLow(freeBytes, totalBytes)) {
    low_ = step.fell = true;
    step.warn = !warned_ || now - *warned_ >= warnEvery;
    if (step.warn) warned_ = now;
  } else if (low_ && freeBytes >= App::diskReserve(totalBytes) + margin(totalBytes)) {
    low_ = false;
    step.back = true;
  }
  return step;
}

namespace {

using Clock = std::chrono::steady_clock;

// Waits up to `d` unless the watch is stopped meanwhile; false once it is.
bool pause(Clock::duration d) {
  std::unique_lock g(state().watchLock);
  return !state().watchWake.wait_for(g, d, [] { return state().watchStopped; });
}

bool stopped() {
  std::lock_guard g(state().watchLock);
  return state().watchStopped;
}

App::Failure stopping() {
  return App::technical("kapanış başladı, yeniden başlatma bırakıldı");
}

// Another account listens on a web server's port: the shop must not be sent there (nothing is
// announced any more) and the till stops with the alert that names the port and the account. The
// watch ends here, so it never tries again against the held port.
App::Failure giveUp(const App::Failure& held) {
  {
    std::lock_guard g(state().watchLock);
    state().watchStopped = true;
  }
  state().portTaken = true;
  Discovery::silence();
  App::log(held.detail);
  App::fatal(held.message);
  return stopping();
}

// A positive number from the start environment, or `otherwise`.
double envNumber(const char* name, double otherwise) {
  auto it = App::startEnv().find(name);
  if (it == App::startEnv().end()) return otherwise;
  double v = std::strtod(it->second.c_str(), nullptr);
  return v > 0 ? v : otherwise;
}

// The tests shorten the waits (RARE_WATCH_SCALE divides them) and may say after how long a server
// counts as having run a while (RARE_WATCH_STEADY, seconds); the limit's window stays.
double watchScale() {
  return envNumber("RARE_WATCH_SCALE", 1);
}
Restarts::Seconds watchSteady() {
  return Restarts::Seconds(envNumber("RARE_WATCH_STEADY", Restarts::Seconds(Restarts::steadyDefault).count()));
}

std::string secondsText(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", s);
  std::string out = buf;
  std::replace(out.begin(), out.end(), '.', ',');
  return out;
}

std::string reason(const App::Failure& f) {
  return App::oneLine(f.detail.empty() ? f.message : f.detail);
}

// One server the till keeps running.
struct Server {
  std::string name;     // for the log
  std::string warning;  // for the cashier, when it cannot be brought back
  std::function<bool()> running;
  std::function<std::string()> ending;  // how it ended
  std::function<App::Result<void>()> start;
  Restarts restarts;
  bool down = false;
  Clock::time_point due{};
};

std::optional<long> serverPid() {
  return lockPid(App::readFile(pgData() + "/postmaster.pid").value_or(""));
}

// The database server runs detached (pg_ctl's, not ours): it is known by the process number in its
// lock file, and its exit status is not ours to read.
App::Result<void> restartPostgres() {
  if (auto r = checkPortOwners(pgPort); !r) return r;
  // the backends of a killed server leave on their own; PostgreSQL refuses to start while they work
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (clusterInUse() && Clock::now() < until)
    if (!pause(std::chrono::milliseconds(200))) return stopping();
  if (auto tls = clusterTls(); !tls) return tls;
  // The password rules and the superuser's verifier are the cluster's own files, made sure of by the
  // boot: a restart of the same cluster reads them again, so the boot's password check is not repeated.
  return launchPostgres();
}

// A web server on `port` in place of `proc`, which ended: workers of the ended one that still hold the
// port are ended first (only our runtime's processes of that port), another program's port is refused.
App::Result<void> restartWebServer(int port, App::ProcPtr& proc) {
  if (auto r = checkPortOwners(port); !r) return giveUp(r.failure());
  if (portOpen(port)) {
    const bool killed = App::succeeded(App::run("/usr/bin/pkill",
                                                {"-KILL", "-u", std::to_string(::getuid()), "-f", webKillPattern(port)},
                                                "pkill", {}, std::nullopt, 5, true))
                            .ok();
    const auto until = Clock::now() + std::chrono::seconds(killed ? 3 : 0);
    while (portOpen(port) && Clock::now() < until)
      if (!pause(std::chrono::milliseconds(100))) return stopping();
    if (portOpen(port))
      return App::technical(std::to_string(port) + " portu başka bir uygulama tarafından kullanılıyor");
  }
  auto started = spawnWebServer(port);
  if (!started) return started.failure();
  ownInstead(proc, started.value());
  proc = started.value();
  // up once its port answers; a server that ends first did not start
  const auto until = Clock::now() + std::chrono::seconds(15);
  while (!portOpen(port)) {
    if (!proc->running()) return App::technical("başlar başlamaz bitti (" + proc->ending() + ")");
    if (Clock::now() >= until) {
      proc->terminate();
      return App::technical(std::to_string(port) + " portu 15 sn'de açılmadı");
    }
    if (!pause(std::chrono::milliseconds(100))) return stopping();
  }
  // the port answers; the socket that listens must be the new server's own
  if (auto r = checkPortOwners(port); !r) {
    proc->terminate();
    return giveUp(r.failure());
  }
  if (auto r = childListens(port, proc); !r) {
    proc->terminate();
    return r;
  }
  return {};
}

std::vector<Server> servers(double scale, Restarts::Seconds steady) {
  std::vector<Server> out;
  auto pid = std::make_shared<std::optional<long>>(serverPid());
  out.push_back(
      Server{"PostgreSQL",
             "Yerel veritabanı sunucusu (PostgreSQL) tekrar tekrar durdu ya da başlatılamıyor. Kasa onu yeniden "
             "başlatmayı dakikada bir deniyor; bu sırada satışlar kaydedilemeyebilir.\n\nBorvek Rare'yı tamamen "
             "kapatıp yeniden başlatın.",
             [pid] {
               if (!*pid) *pid = serverPid();
               return *pid && pidOwner(**pid).alive;
             },
             [pid] {
               return (*pid ? "süreç " + std::to_string(**pid) : std::string("kilit dosyası yok")) +
                      "; ayrı çalıştığından çıkış durumu bilinmiyor";
             },
             [pid]() -> App::Result<void> {
               if (auto r = restartPostgres(); !r) return r;
               *pid = serverPid();
               return {};
             },
             Restarts(scale, steady)});
  std::map<int, App::ProcPtr> web;
  {
    std::lock_guard g(state().ownedLock);
    web = state().webServers;
  }
  for (int port : {appPort, lanPort}) {
    auto proc = std::make_shared<App::ProcPtr>(web[port]);
    const std::string what = port == appPort ? "Satış ekranının yerel web sunucusu (127.0.0.1:8090)"
                                             : "Garson terminallerinin web sunucusu (8095 portu)";
    out.push_back(Server{
        std::to_string(port) + " web sunucusu",
        what + " tekrar tekrar durdu ya da başlatılamıyor. Kasa onu yeniden başlatmayı dakikada bir deniyor.\n\nBorvek "
               "Rare'yı tamamen kapatıp yeniden başlatın; sorun sürerse bu portu kullanan başka bir uygulamayı Sistem "
               "İzleyicisi'nden kapatın.",
        [proc] { return *proc && (*proc)->running(); },
        [proc] { return *proc ? (*proc)->ending() : std::string("açılışta başlatılamamıştı"); },
        [proc, port] { return restartWebServer(port, *proc); }, Restarts(scale, steady)});
  }
  return out;
}

void schedule(Server& s, Restarts::Next next, Clock::time_point now) {
  s.down = true;
  s.due = now + std::chrono::duration_cast<Clock::duration>(next.wait);
  if (next.warn) App::warn(s.warning);
  if (next.wait.count() > 0) App::log(s.name + " " + secondsText(next.wait.count()) + " sn sonra yeniden denenecek");
}

// The data folder's disk: a warning when it runs low (at most once an hour), a line when it has
// room again.
void checkDisk(DiskWatch& disk) {
  struct statvfs st {};
  if (::statvfs(App::support().c_str(), &st) != 0) return;
  const uint64_t free = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  const uint64_t total = static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
  const DiskWatch::Step step = disk.look(free, total, Clock::now());
  const std::string mb = std::to_string(free >> 20) + " MB";
  if (step.back) App::log("diskte yeniden yer var: " + mb + " boş (" + App::support() + ")");
  if (!step.fell) return;
  App::log("diskte yer az: " + mb + " boş, en az " + std::to_string(App::diskReserve(total) >> 20) +
           " MB boş kalmalı (" + App::support() + ")" + (step.warn ? "" : "; uyarı son bir saat içinde gösterildi"));
  if (step.warn)
    App::warn("Bilgisayarın diskinde yer kalmadı (" + mb +
              " boş). Yer açılmazsa kasa yakında satışları kaydedemeyecek.\n\nİndirilenler klasöründeki, çöp "
              "kutusundaki ve eski yedeklerdeki gereksiz dosyaları silerek yer açın.");
}

void watch() {
  const double scale = watchScale();
  std::vector<Server> list = servers(scale, watchSteady());
  // the boot has just brought every server up
  for (auto& s : list) s.restarts.up(Clock::now());
  DiskWatch disk;
  const auto diskEvery = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(15 / scale));
  auto nextDisk = Clock::now();
  while (!stopped()) {
    // a web server's port taken by another account meanwhile (its server had ended)
    for (int port : {appPort, lanPort})
      if (auto r = checkPortOwners(port); !r) {
        giveUp(r.failure());
        return;
      }
    auto now = Clock::now();
    for (auto& s : list) {
      if (!s.down) {
        if (s.running()) continue;
        App::log(s.name + " durdu (" + s.ending() + ")");
        schedule(s, s.restarts.ended(now), now);
      } else if (now >= s.due) {
        s.restarts.attempt(now);
        App::log(s.name + " yeniden başlatılıyor");
        auto started = s.start();
        if (stopped()) return;
        now = Clock::now();
        if (started) {
          s.down = false;
          s.restarts.up(now);
          App::log(s.name + " yeniden çalışıyor");
        } else {
          App::log(s.name + " başlatılamadı: " + reason(started.failure()));
          schedule(s, s.restarts.failed(now), now);
        }
      }
    }
    if (now >= nextDisk) {
      checkDisk(disk);
      nextDisk = now + diskEvery;
    }
    // a look every second; sooner when a restart or the disk is due
    auto wake = std::min(now + std::chrono::seconds(1), nextDisk);
    for (const auto& s : list)
      if (s.down) wake = std::min(wake, s.due);
    if (!pause(wake - Clock::now())) return;
  }
}

}  // namespace

bool portTaken() {
  return state().portTaken;
}

void startWatch() {
  std::lock_guard g(state().watchLock);
  if (state().watchStopped || state().watcher.joinable()) return;
  try {
    state().watcher = std::thread([] {
      try {
        watch();
      } catch (const std::exception& e) {
        App::log(std::string("sunucu gözetimi durdu: ") + e.what());
      }
    });
    App::log("yerel hizmetler gözetleniyor");
  } catch (const std::exception& e) {
    App::log(std::string("sunucu gözetimi başlatılamadı: ") + e.what());
  }
}

void stopWatch() {
  std::thread watcher;
  {
    std::lock_guard g(state().watchLock);
    state().watchStopped = true;
    watcher.swap(state().watcher);
  }
  state().watchWake.notify_all();
  if (watcher.joinable()) {
    if (watcher.get_id() == std::this_thread::get_id())
      watcher.detach();
    else
      watcher.join();
  }
}

}  // namespace Stack
