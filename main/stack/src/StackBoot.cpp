// Bringing the stack up and down: database server, agent, web servers, database preparation,
// the sync loop and the orderly shutdown.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>

#include "AppProc.hpp"
#include "AppWorker.hpp"
#include "Backup.hpp"
#include "Discovery.hpp"
#include "StackInternal.hpp"

namespace fs = std::filesystem;

namespace Stack {
namespace {

std::vector<std::string> scriptArgs(const std::string& script) {
  auto a = caArgs();
  a.push_back(root() + "/sys/" + script);
  return a;
}

// Reports boot progress to whoever shows the loading page (optional). The boot may be under way
// before anyone listens: the step it is in is handed to a listener when it comes.
void progress(const std::string& text) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard g(state().stepLock);
    state().step = text;
    hook = state().stepHook;
  }
  if (hook) hook(text);
}

// A text as a regex that matches it literally.
std::string literal(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::string_view(".[]{}()\\*+?^$|").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// The runtime's path at the start of a command line, its regex characters escaped.
std::string runtimePattern() {
  return "^" + literal(php());
}

// The agent's script in the working folder: on the command lines of the agent and of its keeper.
std::string agentScript() {
  return App::support() + "/agent/borvek-agent.js";
}

}  // namespace

std::string killPattern() {
  return runtimePattern() + "( |$)";
}

void onProgress(std::function<void(const std::string&)> hook) {
  std::string current;
  {
    std::lock_guard g(state().stepLock);
    state().stepHook = hook;
    current = state().step;
  }
  if (hook && !current.empty()) hook(current);
}

namespace {

// The one place a failed boot reaches the cashier: the fatal alert, its detail in the log first.
// The termination that follows stops what the boot had started.
void failBoot(const App::Failure& failure) {
  if (!failure.detail.empty()) App::log(failure.detail);
  App::fatal(failure.shown());
}

// Whatever escapes the boot (a thread that cannot be created, a file system error) ends in the
// fatal alert like any other failed boot, never in a loading page that waits for ever.
bool bootGuarded() {
  App::Result<void> booted = App::fail("Yerel hizmetler başlatılamadı.");
  try {
    booted = boot();
  } catch (const App::Error& e) {
    booted = e.failure;
  } catch (const std::exception& e) {
    booted = App::fail("Yerel hizmetler başlatılamadı.", e.what());
  } catch (...) {
  }
  if (booted) return true;
  if (state().booter.stopRequested()) {
    // the till stops while it boots: nothing to tell the cashier, the shutdown ends what was started
    App::log("açılış kapanış nedeniyle yarıda kaldı (" + App::oneLine(booted.failure().logged()) + ")");
    return false;
  }
  failBoot(booted.failure());
  return false;
}

}  // namespace

void bootAhead(std::chrono::milliseconds headStart) {
  std::call_once(state().bootStarted, [] {
    auto finish = [](bool ok) {
      state().serving.set(ok);
      state().booted.set(ok);
    };
    auto started = state().booter.start([finish] { finish(bootGuarded()); });
    if (!started) failBoot(App::fail("Yerel hizmetler başlatılamadı.", started.failure().detail));
    if (!started || !started.value()) finish(false);  // not started: failed, or the till already stops
  });
  state().serving.waitFor(headStart);
}

void afterBoot(std::function<void(bool)> then) {
  bootAhead(std::chrono::milliseconds(0));
  state().booted.then([then = std::move(then)](const bool& ok) { then(ok); });
}

// The database server, made at the first start or taken over when it already runs; either way the
// cluster then opens with the till's password only, otherwise the till does not start.
App::Result<void> startPostgres() {
  const std::string data = pgData();
  if (!App::exists(data + "/PG_VERSION")) {
    App::log("PostgreSQL veri klasörü kuruluyor (initdb)");
    std::error_code ec;
    if (fs::is_directory(data, ec) && !fs::is_empty(data, ec) && !ec) {
      std::string aside = data + ".yarim-" + App::stamp14();
      fs::rename(data, aside, ec);
      App::log("yarım veri klasörü kenara alındı: " + aside);
    }
    if (auto made = initCluster(); !made) return made;
  }
  if (auto tls = clusterTls(); !tls) return tls;
  if (portOpen(pgPort)) {
    auto r = App::run(pgBin() + "/pg_ctl", {"status", "-D", data}, "pg_ctl status", {}, std::nullopt, 15, true);
    if (App::succeeded(r)) {
      App::log("PostgreSQL zaten çalışıyor, kullanılıyor");
      if (serverHasTls(App::readFile(data + "/postmaster.opts").value_or(""))) return lockDatabase();
      // a server of an earlier version, left running: it speaks TLS only after a restart
      App::log("çalışan PostgreSQL TLS'siz; TLS ile yeniden başlatılıyor");
      auto stopped = App::run(pgBin() + "/pg_ctl", {"stop", "-D", data, "-m", "fast", "-w", "-t", "30"}, "pg_ctl stop",
                              {}, std::nullopt, 40, true);
      if (!stopped) App::log(stopped.failure().detail);
    }
  }
  if (auto launched = launchPostgres(); !launched) return launched;
  return lockDatabase();
}

App::Result<void> launchPostgres() {
  const std::string options = pgServerOptions();
  setAsideStaleLock();
  // with no server of this data folder, the lock file a killed server left in the cluster's private
  // socket folder is stale too (its number may belong to another process by now)
  if (!App::exists(pgData() + "/postmaster.pid")) {
    std::error_code ec;
    const std::string dir = Backup::socketDir();
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      const std::string name = e.path().filename().string();
      if (!name.starts_with(".s.PGSQL.") || !name.ends_with(".lock")) continue;
      std::error_code gone;
      std::filesystem::remove(e.path(), gone);
      std::filesystem::remove(dir + "/" + name.substr(0, name.size() - 5), gone);
      App::log("PostgreSQL soket kilidi bayat, kaldırıldı: " + e.path().string());
    }
  }
  App::log("PostgreSQL başlatılıyor (" + std::to_string(pgPort) + ")");
  // the archiving tool of the backup gets its key from the server's environment
  App::Env env;
  if (auto backup = Backup::serverEnv())
    env = backup.value();
  else
    App::log(backup.failure().logged());
  auto r = App::run(pgBin() + "/pg_ctl",
                    {"start", "-D", pgData(), "-l", App::support() + "/pg.log", "-w", "-t", "90", "-o", options},
                    "pg_ctl start", env, std::nullopt, 120, false);
  auto started = App::succeeded(r);
  if (started && waitPort(pgPort, 30)) {
    App::log("PostgreSQL hazır");
    return {};
  }
  return App::fail("Yerel veritabanı başlatılamadı (127.0.0.1:" + std::to_string(pgPort) +
                       ").\n\nVeritabanı günlüğü: " + App::support() + "/pg.log",
                   started ? "port açılmadı" : "pg_ctl start: " + started.failure().detail);
}

// Both web servers run the same router; the till's own one listens on loopback with a worker per
// processor (2..4), the shop network's one on every address with two.
App::Result<App::ProcPtr> spawnWebServer(int port) {
  const bool local = port == appPort;
  App::Env env = state().env;
  env["PHP_CLI_SERVER_WORKERS"] = local ? std::to_string(workerCount(::sysconf(_SC_NPROCESSORS_ONLN))) : "2";
  auto args = caArgs();
  for (auto a : {std::string("-S"), (local ? "127.0.0.1:" : "0.0.0.0:") + std::to_string(port), std::string("-t"),
                 root(), root() + "/sys/srv.sys"})
    args.push_back(a);
  return App::spawn(php(), args, local ? "php" : "php-lan", env, phpDir());
}

std::string webKillPattern(int port) {
  std::string address = (port == appPort ? "127\\.0\\.0\\.1:" : "0\\.0\\.0\\.0:") + std::to_string(port);
  return runtimePattern() + " .*-S " + address + " ";
}

void startAgent() {
  const std::string node = App::res() + "/agent/node";
  const std::string src = App::res() + "/agent";
  if (!App::isExecutable(node) || !App::exists(src + "/borvek-agent.js")) {
    App::log("UYARI: agent eksik, başlatılmıyor");
    return;
  }
  // Another account's socket on the agent's address (its agent after a switch of users, say): the
  // till sells without the agent, says so once, and the watch starts it once the port is free.
  if (auto uid = agentPortHolder()) {
    if (!state().agentWaits.exchange(true)) {
      const std::string port = std::to_string(agentPort);
      App::log("UYARI: Borvek Agent başlatılamadı: " + port + " portu bu bilgisayardaki başka bir kullanıcının (" +
               accountName(*uid) + ") soketinde; kasa agent'sız satışa devam ediyor, port boşalınca başlatılacak");
      agentNotice("Borvek Agent çalışmıyor: " + port + " portu başka bir kullanıcıda");
    }
    return;
  }
  if (portOpen(agentPort)) {
    App::log("Borvek Agent zaten çalışıyor (" + std::to_string(agentPort) + ")");
    return;
  }
  const std::string work = App::support() + "/agent";
  std::error_code ec;
  fs::create_directories(work, ec);
  for (const char* name : {"borvek-agent.js", "borvek-agent.json"}) {
    fs::remove(work + "/" + name, ec);
    fs::copy_file(src + "/" + name, work + "/" + name, ec);
  }
  // under its keeper, which ends it with the desktop session; without one (not a bundle) on its own
  const std::string keeper = App::programIn(App::bundle());
  auto agent = App::isExecutable(keeper) ? App::spawn(keeper, {agentFlag, node, agentScript()}, "agent", {}, work)
                                         : App::spawn(node, {agentScript()}, "agent", {}, work);
  if (agent)
    App::log("Borvek Agent başlatıldı");
  else
    App::log(agent.failure().detail);
}

void agentWhenFree() {
  if (!state().agentWaits || agentPortHolder()) return;
  App::log(std::to_string(agentPort) + " portu boşaldı; Borvek Agent başlatılıyor");
  state().agentWaits = false;
  agentNotice("");
  startAgent();
}

void onAgentNotice(std::function<void(const std::string&)> hook) {
  std::string current;
  {
    std::lock_guard g(state().agentLock);
    state().agentHook = hook;
    current = state().agentText;
  }
  if (hook && !current.empty()) hook(current);
}

void agentNotice(const std::string& text) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard g(state().agentLock);
    state().agentText = text;
    hook = state().agentHook;
  }
  if (hook) hook(text);
}

void syncNow() {
  state().syncKick.release();
}

void startSyncLoop() {
  const std::string script = root() + "/sys/sync.sys";
  if (!App::exists(script)) {
    App::log("sync.sys yok: arka plan senkronu kapalı (eski paket)");
    return;
  }
  auto loop = [script] {
    State& s = state();
    // the stop ends a wait for the kick as it ends every other wait of the loop
    std::stop_callback kick(App::stopToken(), [&s] { s.syncKick.release(); });
    std::string last;
    if (!App::pause(std::chrono::seconds(20))) return;
    while (!App::stopRequested()) {
      auto args = caArgs();
      args.push_back(script);
      auto r = App::run(php(), args, "senkron", s.env, phpDir(), 240, true);
      if (App::stopRequested()) return;
      const std::string status = App::statusText(r);
      const std::string output = r ? r.value().output : "";
      std::string summary = status + " " + output;
      if (summary != last) {
        App::log("arka plan senkronu: " + output + " (kod " + status + ")");
        last = summary;
      }
      (void)s.syncKick.try_acquire_for(std::chrono::seconds(60));
    }
  };
  auto started = state().syncer.start(loop);
  if (!started)
    App::log(started.failure().detail);
  else if (started.value())
    App::log("arka plan senkronu başladı (dakikada bir)");
}

namespace {

// The till's own web server (loopback) and the shop network's one.
App::Result<void> startWebServers() {
  auto local = spawnWebServer(appPort);
  if (!local) return App::fail("PHP başlatılamadı.", local.failure().detail);
  own(local.value());
  auto lan = spawnWebServer(lanPort);
  if (lan)
    own(lan.value());
  else
    App::log(lan.failure().detail);
  std::lock_guard g(state().ownedLock);
  state().webServers = {{appPort, local.value()}, {lanPort, lan ? lan.value() : nullptr}};
  return {};
}

// Prepares the database for this version: at once the first time, later in the background.
void prepareDatabase() {
  const std::string marker = pgData() + "/borvek-init.txt";
  auto m = App::readFile(marker);
  if (m && App::trim(*m) == App::version()) {
    App::log("veritabanı bu sürümde hazır, hazırlık 45 sn sonra arka planda");
    auto started = state().preparer.start([args = scriptArgs("init.sys")] {
      if (!App::pause(std::chrono::seconds(45))) return;
      auto r = App::run(php(), args, "init", state().env, phpDir(), 300, true);
      App::log("init.sys (arka plan) bitti: " + App::statusText(r));
    });
    if (!started) App::log(started.failure().detail);
  } else {
    progress("Veritabanı hazırlanıyor");
    auto r = App::run(php(), scriptArgs("init.sys"), "init", state().env, phpDir(), 300, true);
    App::log("init.sys bitti: " + App::statusText(r));
    if (!App::succeeded(r))
      App::warn(
          "Yerel veritabanı tam hazırlanamadı. Rare açılacak ancak bazı işlemler hata verebilir.\n\nTanı günlüğü: " +
          App::logPath() + "\n\nBu dosyayı destekle paylaşın.");
    else if (auto marked = App::writeFileAtomic(marker, App::version()); !marked)
      App::log(marked.failure().detail);
  }
}

// Web servers an earlier run left behind are ended; the till's port still taken then belongs to
// another program.
App::Result<void> clearPorts() {
  if (auto r = checkPortOwners(); !r) return r;
  if (portOpen(appPort) || portOpen(lanPort)) {
    (void)App::run("/usr/bin/pkill", {"-f", killPattern()}, "pkill");
    (void)App::pause(std::chrono::milliseconds(500));
  }
  if (portOpen(appPort))
    return App::fail(std::to_string(appPort) +
                     " portu başka bir uygulama tarafından kullanılıyor, Borvek başlatılamadı.\n\nSistem "
                     "İzleyicisi'nden bu portu kullanan uygulamayı kapatıp tekrar deneyin.");
  return {};
}

// The web server the boot started on `port` holds the socket that listens there. The shop network's
// server may have failed to start (its port is then the watch's to bring back); once its port
// answers, it must be its own. A server that ended because its address was held (a socket bound
// there without listening, another account's) is not the end of it: whoever holds the address may
// listen next, and the port is waited for as long as it stays held.
App::Result<void> serverListens(int port) {
  App::ProcPtr server;
  {
    std::lock_guard g(state().ownedLock);
    server = state().webServers[port];
  }
  if (port == lanPort) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    auto starting = [&server, port] { return (server && server->running()) || addressHeld(port); };
    while (!portOpen(port) && starting() && std::chrono::steady_clock::now() < until)
      if (!App::pause(std::chrono::milliseconds(100))) break;
    if (!portOpen(port)) {
      App::log(std::to_string(port) + " portu açılmadı; gözetim yeniden deneyecek");
      return {};
    }
  }
  return childListens(port, server);
}

// The scripts' package key and database password; a failure of either is the cashier's message.
App::Result<App::Env> secrets() {
  auto key = bpkKey();
  if (!key) return key.failure();
  auto dbPass = dbPassword();
  if (!dbPass) return dbPass.failure();
  return App::Env{{"BORVEK_BPK_KEY", key.value()}, {"PGPASSWORD", dbPass.value()}};
}

}  // namespace

App::Result<void> boot() {
  progress("Hazırlanıyor");
  if (!App::isExecutable(php()) || !App::isExecutable(pgBin() + "/pg_ctl") ||
      !App::exists(App::res() + "/app/sys/srv.sys"))
    return App::fail("Uygulama dosyaları eksik:\n" + App::res() + "\n\nBorvek Rare'yı yeniden kurun.");
  progress("Uygulama dosyaları hazırlanıyor");
  if (auto r = prepareApp(); !r) return r;

  progress("Paket anahtarı alınıyor");
  auto keys = secrets();
  if (!keys) return keys.failure();
  if (auto r = clearPorts(); !r) return r;

  progress("Hizmetler başlatılıyor");
  startAgent();

  state().env = App::Env{{"PHPRC", phpDir()},
                         {"BORVEK_DB_HOST", "127.0.0.1"},
                         {"BORVEK_DB_PORT", std::to_string(pgPort)},
                         {"BORVEK_PG_BIN", pgBin()},
                         {"PGCLIENTENCODING", "UTF8"}};
  state().env.merge(keys.value());
  // the password goes only to a server that proves the cluster's key
  state().env.merge(pgClientEnv());
  if (auto r = startWebServers(); !r) return r;

  progress("Veritabanı başlatılıyor");
  state().serving.set(true);
  if (auto r = startPostgres(); !r) return r;

  prepareDatabase();

  progress("Satış ekranı açılıyor");
  if (!waitPort(appPort, 60))
    return App::fail("Yerel sunucu başlatılamadı (127.0.0.1:" + std::to_string(appPort) + ").");
  // an open port is not yet ours: nothing is loaded or announced from a socket the servers do not hold
  if (auto r = serverListens(appPort); !r) return r;
  if (auto r = serverListens(lanPort); !r) return r;
  App::log(std::to_string(appPort) + " hazır");
  startSyncLoop();
  Discovery::start();
  startWatch();
  if (auto password = dbPassword()) Backup::start({pgBin(), pgData(), pgPort, password.value()});
  return {};
}

void sessionEnds() {
  state().sessionEnding = true;
}

void shutdown() {
  // First every worker of the stack, so that nothing is started again while the till stops: all
  // are asked at once (a stop ends each wait and each child run of theirs at once), then joined.
  // A worker that calls this is asked nothing: its own runs below must not end.
  State& s = state();
  App::Worker* workers[] = {&s.watcher, &s.booter, &s.syncer, &s.preparer};
  auto others = [](App::Worker* w) { return w->token() != App::stopToken(); };
  for (auto* w : workers)
    if (others(w)) w->requestStop();
  Discovery::stop();
  std::string joined;
  for (auto* w : workers) {
    if (!others(w) || !w->started()) continue;
    if (w->stop(std::chrono::seconds(2)))
      joined += (joined.empty() ? "" : ", ") + w->name();
    else
      App::log(w->name() + " durmadı; kapanış beklemeden sürüyor");
  }
  if (!joined.empty()) App::log("iş parçacıkları durdu: " + joined);
  // the backup's threads end before the database stops (their runs of the tool end with them)
  Backup::stop();
  {
    std::lock_guard g(s.ownedLock);
    for (auto& p : s.owned)
      if (p && p->running()) p->terminate();
    s.owned.clear();
  }
  (void)App::run("/usr/bin/pkill", {"-f", killPattern()}, "pkill", {}, std::nullopt, 5, true);
  setAsideStaleLock();  // pg_ctl would signal whatever process now has the old server's number
  if (App::exists(pgData() + "/postmaster.pid")) {
    auto r = App::run(pgBin() + "/pg_ctl", {"stop", "-D", pgData(), "-m", "fast", "-w", "-t", "30"}, "pg_ctl stop", {},
                      std::nullopt, 40, true);
    App::log("PostgreSQL durduruldu (" + App::statusText(r) + ")");
  }
  // the agent outlives a quit, not the session: at its end the next account's till needs port 8631
  if (state().sessionEnding) {
    auto r = App::run("/usr/bin/pkill", {"-u", std::to_string(::getuid()), "-f", literal(agentScript())}, "pkill", {},
                      std::nullopt, 5, true);
    App::log("oturum bitiyor; Borvek Agent durduruldu (" + App::statusText(r) + ")");
  }
}

}  // namespace Stack
