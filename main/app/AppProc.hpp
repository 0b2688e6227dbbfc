// The child process runner: children started with a clean slate, run to their end or kept running
// with their output in the log.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Result.hpp"

namespace App {

using Env = std::map<std::string, std::string>;

// The shell's environment as it was at start, copied once (setArgs forces the copy before any
// other thread runs): GTK and WebKit may change the live environment while a child is prepared.
const Env& startEnv();

struct Proc;  // a prepared or running child
using ProcPtr = std::shared_ptr<Proc>;

struct Proc {
  std::string path;
  std::vector<std::string> args;
  Env env;  // the shell's start environment with these entries laid over it
  std::string cwd;

  bool running() const;
  void terminate();  // SIGTERM while still running, nothing stronger
  int pid() const;
  // Waits up to `seconds` for the end; returns the status (exit code or signal number), or none.
  std::optional<int> wait(double seconds) const;
  // How the child ended, for the log: "çıkış kodu N" or "sinyal N (SIGNAME)"; "" while it runs.
  std::string ending() const;

  struct State;
  std::shared_ptr<State> state;
};

ProcPtr proc(const std::string& path, const std::vector<std::string>& args, const Env& env = {},
             const std::optional<std::string>& cwd = std::nullopt);
// Starts a long-running child whose output lines go to the log under `tag`; the failure's detail
// ("<tag> başlatılamadı: <reason>") is for the log.
Result<ProcPtr> spawn(const std::string& path, const std::vector<std::string>& args, const std::string& tag,
                      const Env& env = {}, const std::optional<std::string>& cwd = std::nullopt);

// A child run to its end: its exit status (or the number of the signal that ended it) and its
// trimmed standard output.
struct RunResult {
  int status;
  std::string output;
  bool operator==(const RunResult&) const = default;
};
inline std::ostream& operator<<(std::ostream& o, const RunResult& r) {
  return o << "(" << r.status << ", \"" << r.output << "\")";
}
// Runs a child to its end within `timeout` seconds; its error output goes to the log under tag.
// A child that could not be started or was stopped at its time limit is a failure whose detail
// says which ("<tag> çalıştırılamadı: …", "<tag>: N sn'de bitmedi, durduruldu").
Result<RunResult> run(const std::string& path, const std::vector<std::string>& args, const std::string& tag,
                      const Env& env = {}, const std::optional<std::string>& cwd = std::nullopt, double timeout = 120,
                      bool capture = true);
// A run as a plain success: a child that ran and ended with status 0; else why not (the run's own
// failure, or "çıkış kodu N").
Result<void> succeeded(const Result<RunResult>& run);
// For the log: the run's status, or why it did not start or finish.
std::string statusText(const Result<RunResult>& run);

// Starts a child with a clean slate: the environment `env` (never the live one, which another thread
// may be changing), an empty signal mask, every signal at its default action, none of our descriptors
// above 2, a process group of its own, and with newSession a session of its own. `streams` adds the
// actions for descriptors 0-2 (and the working folder); they run before the rest is closed. Without
// it the child shares our three standard streams. Returns the child's process number; the failure's
// detail is the system's reason.
Result<pid_t> spawnClean(const std::string& path, char* const argv[], const Env& env, bool newSession,
                         const std::function<void(posix_spawn_file_actions_t&)>& streams = {});

}  // namespace App
