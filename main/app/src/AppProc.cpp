// Child process runner: long-running children whose output goes to the log, and short runs
// with a time limit. Children get only their three standard streams: every other descriptor of
// the shell is closed in the child, and every child is reaped by a waiter thread.
#include "AppProc.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <thread>

#include "App.hpp"

extern char** environ;

namespace App {

struct Proc::State {
  std::mutex m;
  std::condition_variable cv;
  pid_t pid = -1;
  bool exited = false;
  bool signaled = false;
  int status = 0;
};

namespace {

struct Pipe {
  int r = -1, w = -1;
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    r = fds[0];
    w = fds[1];
    return true;
  }
};

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

int decodeStatus(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return WTERMSIG(st);
  return st;
}

// Waits for the child's end without reaping it first (so its pid cannot be reused while
// terminate() may still signal it), then reaps it under the lock.
void startWaiter(const std::shared_ptr<Proc::State>& s) {
  std::thread([s] {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(s->pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    std::lock_guard g(s->m);
    int st = 0;
    while (::waitpid(s->pid, &st, 0) < 0 && errno == EINTR) {
    }
    s->status = decodeStatus(st);
    s->signaled = WIFSIGNALED(st);
    s->exited = true;
    s->cv.notify_all();
  }).detach();
}

// Starts the prepared child with the given stdout/stderr descriptors (-1: the null device).
Result<void> start(Proc& p, int out, int err) {
  Env env = startEnv();
  for (const auto& [k, v] : p.env) env[k] = v;

  std::vector<std::string> argStrings;
  argStrings.push_back(p.path);
  for (const auto& a : p.args) argStrings.push_back(a);
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  auto pid = spawnClean(p.path, argv.data(), env, false, [&](posix_spawn_file_actions_t& fa) {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (out >= 0)
      posix_spawn_file_actions_adddup2(&fa, out, 1);
    else
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    if (err >= 0)
      posix_spawn_file_actions_adddup2(&fa, err, 2);
    else
      posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&fa, p.cwd.c_str());
  });
  if (!pid) return pid.failure();
  p.state->pid = pid.value();
  startWaiter(p.state);
  return {};
}

// After a start only the reading ends stay with the shell (end of file comes when the child side
// closes them); a failed start leaves nothing to read, so the reading ends go as well. Hands the
// start's result on.
Result<void> keepReadingEnds(Result<void> started, Pipe& out, Pipe& err) {
  closeFd(out.w);
  closeFd(err.w);
  if (!started) {
    closeFd(out.r);
    closeFd(err.r);
  }
  return started;
}

void logChunk(const std::string& tag, std::string_view chunk) {
  std::string text = utf8(chunk);
  size_t from = 0;
  while (from <= text.size()) {
    size_t nl = text.find('\n', from);
    if (nl == std::string::npos) nl = text.size();
    if (nl > from) log(tag + "] " + text.substr(from, nl - from));
    from = nl + 1;
  }
}

// Copies each chunk that arrives on fd into the log until end of file.
void pump(int fd, std::string tag) {
  std::thread([fd, tag = std::move(tag)] {
    char buf[16384];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      logChunk(tag, std::string_view(buf, static_cast<size_t>(n)));
    }
    ::close(fd);
  }).detach();
}

// One stream of a captured run: stored whole, once, at end of file.
struct Collected {
  std::mutex m;
  std::condition_variable cv;
  std::optional<std::string> data;
};

void collect(int fd, std::shared_ptr<Collected> c) {
  std::thread([fd, c] {
    std::string all;
    char buf[16384];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      all.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    std::lock_guard g(c->m);
    c->data = std::move(all);
    c->cv.notify_all();
  }).detach();
}

std::string errText(int e) {
  return std::strerror(e);
}

}  // namespace

const Env& startEnv() {
  static const Env e = [] {
    Env out;
    for (char** v = environ; v && *v; ++v) {
      std::string_view kv(*v);
      auto eq = kv.find('=');
      if (eq != std::string_view::npos) out.emplace(kv.substr(0, eq), kv.substr(eq + 1));
    }
    return out;
  }();
  return e;
}

Result<pid_t> spawnClean(const std::string& path, char* const argv[], const Env& env, bool newSession,
                         const std::function<void(posix_spawn_file_actions_t&)>& streams) {
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (streams) streams(fa);
  // Last, so that the sources of the stream actions are still open when they run.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // A process group of its own at least: ^C in the terminal the till was started from reaches the
  // till alone, which then stops its servers in order.
  posix_spawnattr_setpgroup(&attr, 0);
  flags |= newSession ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return technical(errText(rc));
  return pid;
}

bool Proc::running() const {
  if (!state) return false;
  std::lock_guard g(state->m);
  return state->pid > 0 && !state->exited;
}

void Proc::terminate() {
  if (!state) return;
  std::lock_guard g(state->m);
  if (state->pid > 0 && !state->exited) ::kill(state->pid, SIGTERM);
}

int Proc::pid() const {
  return state ? state->pid : -1;
}

std::optional<int> Proc::wait(double seconds) const {
  if (!state) return std::nullopt;
  std::unique_lock g(state->m);
  if (state->pid <= 0) return std::nullopt;
  bool done = state->cv.wait_for(g, std::chrono::duration<double>(seconds), [&] { return state->exited; });
  if (!done) return std::nullopt;
  return state->status;
}

std::string Proc::ending() const {
  if (!state) return "";
  std::lock_guard g(state->m);
  if (!state->exited) return "";
  if (!state->signaled) return "çıkış kodu " + std::to_string(state->status);
  const char* name = ::sigabbrev_np(state->status);
  return "sinyal " + std::to_string(state->status) + (name ? std::string(" (SIG") + name + ")" : "");
}

ProcPtr proc(const std::string& path, const std::vector<std::string>& args, const Env& env,
             const std::optional<std::string>& cwd) {
  auto p = std::make_shared<Proc>();
  p->path = path;
  p->args = args;
  p->env = env;
  // The folder is chosen before it is stored: assigning "/" over a just-assigned string trips GCC 12's
  // -Wrestrict at -O2/-O3 inside std::string's copy (a known false positive of GCC 12, its bug 105329).
  std::string dir = cwd ? *cwd : std::filesystem::path(path).parent_path().string();
  p->cwd = dir.empty() ? std::string(1, '/') : std::move(dir);
  p->state = std::make_shared<Proc::State>();
  return p;
}

Result<ProcPtr> spawn(const std::string& path, const std::vector<std::string>& args, const std::string& tag,
                      const Env& env, const std::optional<std::string>& cwd) {
  auto p = proc(path, args, env, cwd);
  auto failed = [&tag](const std::string& why) { return technical(tag + " başlatılamadı: " + why); };
  Pipe out, err;
  if (!out.open() || !err.open()) {
    int e = errno;
    closeFd(out.r), closeFd(out.w), closeFd(err.r), closeFd(err.w);
    return failed(errText(e));
  }
  auto started = keepReadingEnds(start(*p, out.w, err.w), out, err);
  if (!started) return failed(started.failure().detail);
  pump(out.r, tag);
  pump(err.r, tag + ".err");
  return p;
}

Result<RunResult> run(const std::string& path, const std::vector<std::string>& args, const std::string& tag,
                      const Env& env, const std::optional<std::string>& cwd, double timeout, bool capture) {
  auto p = proc(path, args, env, cwd);
  auto failed = [&tag](const std::string& why) { return technical(tag + " çalıştırılamadı: " + why); };
  Pipe out, err;
  auto cOut = std::make_shared<Collected>();
  auto cErr = std::make_shared<Collected>();
  if (capture && (!out.open() || !err.open())) {
    int e = errno;
    closeFd(out.r), closeFd(out.w), closeFd(err.r), closeFd(err.w);
    return failed(errText(e));
  }
  auto started = keepReadingEnds(start(*p, capture ? out.w : -1, capture ? err.w : -1), out, err);
  if (!started) return failed(started.failure().detail);
  if (capture) {
    collect(out.r, cOut);
    collect(err.r, cErr);
  }
  auto status = p->wait(timeout > 0 ? timeout : 0);
  if (!status) {
    p->terminate();
    return technical(tag + ": " + std::to_string(static_cast<long long>(timeout)) + " sn'de bitmedi, durduruldu");
  }
  std::string outText, errTextAll;
  if (capture) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    auto take = [&](Collected& c) {
      std::unique_lock g(c.m);
      c.cv.wait_until(g, deadline, [&] { return c.data.has_value(); });
      return c.data ? *c.data : std::string();
    };
    outText = take(*cOut);
    errTextAll = take(*cErr);
  }
  std::string e = trim(utf8(errTextAll));
  if (!e.empty()) log(tag + ".err] " + e);
  return RunResult{*status, trim(utf8(outText))};
}

Result<void> succeeded(const Result<RunResult>& run) {
  if (!run) return run.failure();
  if (run.value().status == 0) return {};
  return technical("çıkış kodu " + std::to_string(run.value().status));
}

std::string statusText(const Result<RunResult>& run) {
  return run ? std::to_string(run.value().status) : run.failure().detail;
}

}  // namespace App
