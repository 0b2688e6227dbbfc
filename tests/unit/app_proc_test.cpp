// The child process runner against real children (/bin/sh and friends).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "App.hpp"
#include "AppProc.hpp"
#include "support.hpp"

using namespace testsupport;
using Clock = std::chrono::steady_clock;

namespace {
double since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}
bool logged(const std::string& m, double s = 5) {
  return waitForLog([&](const std::string& x) { return x == m; }, s);
}

// The standard signals (1-31) in a signal set of a /proc status line ("SigBlk:", "SigIgn:") of
// process pid, bit n-1 for signal n; the C library's own real-time signals are left out.
unsigned long long standardSignals(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string l; std::getline(in, l);)
    if (l.starts_with(field)) return std::stoull(App::trim(l.substr(field.size())), nullptr, 16) & 0x7fffffffULL;
  ADD_FAILURE() << field << " not in the status of " << pid;
  return ~0ULL;
}

// Descriptor number -> what it points at, of process pid ("self" for this one).
std::map<int, std::string> descriptors(const std::string& pid) {
  std::map<int, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + pid + "/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec);
    out[std::stoi(e.path().filename().string())] = ec ? "?" : target.string();
  }
  return out;
}

// The environment process pid was started with. The starter may resume before the new program has
// laid its environment out: until then the file reads empty.
App::Env environment(pid_t pid) {
  App::Env out;
  std::string all;
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while ((all = App::readFile("/proc/" + std::to_string(pid) + "/environ").value_or("")).empty() &&
         Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (size_t from = 0; from < all.size();) {
    size_t end = all.find('\0', from);
    if (end == std::string::npos) end = all.size();
    std::string kv = all.substr(from, end - from);
    size_t eq = kv.find('=');
    if (eq != std::string::npos) out[kv.substr(0, eq)] = kv.substr(eq + 1);
    from = end + 1;
  }
  return out;
}
}  // namespace

TEST(AppRun, resultsOfOrdinaryChildren) {
  struct Case {
    std::string script;
    App::RunResult expected;
  } cases[] = {
      {"printf 'ok\\n'; exit 3", {3, "ok"}},
      {"printf '  \\n çıktı \\n\\n'", {0, "çıktı"}},
      {"printf 'a\\377b'",
       {0,
        "a\xEF\xBF\xBD"
        "b"}},
      {"kill -9 $$", {9, ""}},
      {"exit 0", {0, ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(App::run("/bin/sh", {"-c", c.script}, "t").value(), c.expected) << c.script;
}

// Part of the environment the test program starts with, like the till's launch environment.
const bool startVarSet = ::setenv("RARE_T_VAR", "kabuk", 1) == 0;

TEST(AppRun, environmentAndWorkingFolder) {
  ASSERT_TRUE(startVarSet);
  auto r = App::run("/bin/sh", {"-c", "echo \"$RARE_T_VAR $RARE_T_NEW $(pwd -P)\""}, "env",
                    {{"RARE_T_VAR", "ekli"}, {"RARE_T_NEW", "yeni"}})
               .value();
  EXPECT_EQ(r, (App::RunResult{
                   0, "ekli yeni " + std::filesystem::canonical("/bin").string()}));  // no cwd: the executable's folder
  std::string dir = tempDir("cwd");
  EXPECT_EQ(App::run("/bin/pwd", {}, "pwd", {}, dir).value().output, std::filesystem::canonical(dir).string());
  // The shell's own environment reaches the child unchanged otherwise.
  EXPECT_EQ(App::run("/bin/sh", {"-c", "echo $RARE_T_VAR"}, "env").value().output, "kabuk");
  // Children get the environment the shell started with: what another thread changes later
  // (GTK and WebKit set and unset variables) does not reach them.
  ::setenv("RARE_T_VAR", "sonradan", 1);
  ::setenv("RARE_T_LATE", "sonradan", 1);
  EXPECT_EQ(App::run("/bin/sh", {"-c", "echo \"$RARE_T_VAR/${RARE_T_LATE-yok}\""}, "env").value().output, "kabuk/yok");
  ::setenv("RARE_T_VAR", "kabuk", 1);
  ::unsetenv("RARE_T_LATE");
}

// A child that cannot start is a technical failure with its reason, for the caller to log; a
// caller that only asks whether the run went well gets that same failure.
TEST(AppRun, notStartedAndBadFolder) {
  EXPECT_EQ(App::run("/yok/boyle-bir-program", {}, "olmayan"),
            App::technical("olmayan çalıştırılamadı: No such file or directory"));
  auto badFolder = App::run("/bin/true", {}, "klasor", {}, std::string("/yok/klasor"));
  ASSERT_FALSE(badFolder);
  EXPECT_TRUE(badFolder.failure().detail.starts_with("klasor çalıştırılamadı: ")) << badFolder.failure().detail;
  EXPECT_EQ(App::succeeded(badFolder), badFolder.failure());
  EXPECT_EQ(App::statusText(badFolder), badFolder.failure().detail);
  EXPECT_EQ(App::spawn("/yok/boyle-bir-program", {}, "sunucu"),
            App::technical("sunucu başlatılamadı: No such file or directory"));
}

TEST(AppRun, timeLimitSendsTerminateOnlyAndLogsWholeSeconds) {
  std::string mark = tempDir("term") + "/got-term";
  auto t0 = Clock::now();
  // This child ignores the terminate signal: the runner returns anyway and does not escalate.
  auto r =
      App::run("/bin/sh", {"-c", "trap 'echo x > " + mark + "' TERM; sleep 2; sleep 2"}, "init", {}, std::nullopt, 0.5);
  EXPECT_EQ(r, App::technical("init: 0 sn'de bitmedi, durduruldu"));
  EXPECT_LT(since(t0), 2.0);
  // The terminate signal did reach it (the trap ran once the first sleep ended).
  for (int i = 0; i < 60 && !App::exists(mark); ++i) usleep(100000);
  EXPECT_TRUE(App::exists(mark));
}

TEST(AppRun, standardErrorLoggedOnceOutputNever) {
  auto r = App::run("/bin/sh", {"-c", "echo gizli-cikti; echo 'hata bir' >&2; echo 'hata iki' >&2; exit 1"}, "rekey")
               .value();
  EXPECT_EQ(r, (App::RunResult{1, "gizli-cikti"}));
  auto lines = logLines();
  bool found = false;
  for (size_t i = 0; i + 1 < lines.size(); ++i)
    if (message(lines[i]) == "rekey.err] hata bir" && lines[i + 1] == "hata iki") found = true;
  EXPECT_TRUE(found);
  for (const auto& l : lines) EXPECT_EQ(l.find("gizli-cikti"), std::string::npos);

  auto quiet =
      App::run("/bin/sh", {"-c", "echo konuşkan; echo hata-yok >&2"}, "sessiz", {}, std::nullopt, 10, false).value();
  EXPECT_EQ(quiet, (App::RunResult{0, ""}));
  for (const auto& l : logLines()) EXPECT_EQ(l.find("hata-yok"), std::string::npos);
}

TEST(AppRun, floodOnOneStreamNeverStallsTheOther) {
  auto t0 = Clock::now();
  auto r =
      App::run("/bin/sh", {"-c", "head -c 3000000 /dev/zero | tr '\\0' e >&2; echo bitti"}, "sel", {}, std::nullopt, 30)
          .value();
  EXPECT_EQ(r, (App::RunResult{0, "bitti"}));
  EXPECT_LT(since(t0), 30.0);
}

TEST(AppRun, grandchildHoldingThePipesCostsAtMostFiveSeconds) {
  auto t0 = Clock::now();
  auto r = App::run("/bin/sh", {"-c", "sleep 8 & echo erken"}, "torun").value();
  double took = since(t0);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "");  // the stream had not ended: it counts as empty
  EXPECT_GE(took, 4.9);
  EXPECT_LT(took, 7.5);
}

TEST(AppRun, noDescriptorOfTheShellLeaksIntoAChild) {
  int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(leaky, 3);
  auto r = App::run(RARE_TOOLS_DIR "/rare_fdlist", {}, "fd").value();
  EXPECT_EQ(r.status, 0);
  std::set<std::string> fds;
  std::istringstream in(r.output);
  for (std::string f; in >> f;) fds.insert(f);
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"})) << r.output;
  ::close(leaky);
}

TEST(AppSpawn, linesOfEachChunkAreTaggedEntries) {
  auto p = App::spawn("/bin/sh", {"-c", "printf 'ilk\\n\\nson\\n'; printf 'uyarı\\n' >&2; sleep 0.2"}, "php").value();
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(logged("php] ilk"));
  EXPECT_TRUE(logged("php] son"));
  EXPECT_TRUE(logged("php.err] uyarı"));
  ASSERT_TRUE(p->wait(5).has_value());
  int n = 0;
  for (const auto& l : logLines())
    if (message(l).starts_with("php] ")) ++n;
  EXPECT_EQ(n, 2);
}

TEST(AppSpawn, ownerCanTerminateAndTheChildIsReaped) {
  auto p = App::spawn("/bin/sleep", {"30"}, "uyku").value();
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(p->running());
  pid_t pid = p->pid();
  p->terminate();
  auto st = p->wait(5);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*st, SIGTERM);
  EXPECT_FALSE(p->running());
  // Reaped: no zombie is left under that pid.
  EXPECT_NE(::kill(pid, 0), 0);
}

// How a child ended, as the log tells it: an exit code and a signal with the same number are told
// apart, and a running child has no ending yet.
TEST(AppSpawn, endingTellsExitCodeFromSignal) {
  struct Case {
    std::string script;
    int signal;  // sent once it runs, 0 for none
    std::string ending;
  };
  const Case cases[] = {
      {"exit 9", 0, "çıkış kodu 9"},
      {"exit 0", 0, "çıkış kodu 0"},
      {"sleep 30", SIGKILL, "sinyal 9 (SIGKILL)"},
      {"sleep 30", SIGTERM, "sinyal 15 (SIGTERM)"},
  };
  for (const auto& c : cases) {
    auto p = App::spawn("/bin/sh", {"-c", c.script}, "son").value();
    if (c.signal) {
      EXPECT_EQ(p->ending(), "") << c.script;
      ::kill(p->pid(), c.signal);
    }
    ASSERT_TRUE(p->wait(5).has_value()) << c.script;
    EXPECT_EQ(p->ending(), c.ending) << c.script;
  }
}

// The clean start the runner and the installer share: with no stream actions the child keeps our
// three standard streams and nothing else, inherits neither a blocked nor an ignored signal, leads a
// process group of its own (the terminal's ^C is not for it), and with newSession a session of its own.
// Its environment is the one it is given, not the live one another thread may have changed since.
TEST(AppSpawnClean, defaultSignalsOnlyTheStandardStreamsAndOptionallyItsOwnSession) {
  int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(leaky, 3);
  sigset_t usr1, oldMask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &oldMask), 0);
  struct sigaction ignore {
  }, oldAction{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGUSR2, &ignore, &oldAction), 0);
  const unsigned long long usr2 = 1ULL << (SIGUSR2 - 1);
  EXPECT_EQ(standardSignals(::getpid(), "SigIgn:") & usr2, usr2);  // the fixture took hold

  App::Env given = App::startEnv();
  given["RARE_VERILEN"] = "evet";
  ASSERT_EQ(::setenv("RARE_SONRADAN", "1", 1), 0);

  std::map<int, std::string> ours;
  for (const auto& [fd, target] : descriptors("self"))
    if (fd <= 2) ours[fd] = target;
  for (bool newSession : {false, true}) {
    std::string path = "/bin/sleep", arg = "30";
    char* argv[] = {path.data(), arg.data(), nullptr};
    auto started = App::spawnClean(path, argv, given, newSession);
    ASSERT_TRUE(started) << newSession;
    pid_t pid = started.value();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(environment(pid), given) << newSession;
    EXPECT_EQ(standardSignals(pid, "SigBlk:"), 0u) << newSession;
    EXPECT_EQ(standardSignals(pid, "SigIgn:"), 0u) << newSession;
    // sleep opens and closes its locale files as it starts: a descriptor of its own comes and goes,
    // a leaked one stays
    auto fds = descriptors(std::to_string(pid));
    for (auto deadline = Clock::now() + std::chrono::seconds(5); fds != ours && Clock::now() < deadline;
         fds = descriptors(std::to_string(pid)))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(fds, ours) << newSession;
    EXPECT_EQ(::getsid(pid), newSession ? pid : ::getsid(0)) << newSession;
    EXPECT_EQ(::getpgid(pid), pid) << newSession;
    ::kill(pid, SIGKILL);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }
  std::string missing = "/yok/boyle-bir-program";
  char* argv[] = {missing.data(), nullptr};
  EXPECT_EQ(App::spawnClean(missing, argv, given, true), App::technical(std::strerror(ENOENT)));

  ::unsetenv("RARE_SONRADAN");
  ::sigaction(SIGUSR2, &oldAction, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::close(leaky);
}
