// The threads the till owns. Every lasting or late piece of background work (the watch over the
// servers, the sync loop, the discovery responder, the update thread, the boot, the delayed database
// preparation, an update's proof) runs on a Worker: a stop wakes every wait of its body at once
// (pause, a condition wait that takes its token, a child run of App::run, whose child is ended),
// and the stop waits for its end with a limit. A body may end itself by returning; a stop asked
// from its own thread only asks. The one kind of thread outside a Worker is the child runner's:
// the readers that copy a child's output and the waiter that reaps it end with the child, not
// with the till, and may outlive the shutdown.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "Result.hpp"

namespace App {

class Worker {
 public:
  explicit Worker(std::string name);  // the name, in Turkish, is the log's ("sunucu gözetimi")
  ~Worker();                          // stop(destructorLimit)
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  static constexpr std::chrono::milliseconds destructorLimit{3000};

  // Runs body on a thread of its own, once: true when it started now, false when it had started
  // before or was stopped (a stopped worker never starts); the failure when no thread could be made.
  Result<bool> start(std::function<void()> body);
  // Asks the body to end: every wait of it ends now.
  void requestStop();
  bool stopRequested() const;
  std::stop_token token() const;
  // Started and its body has not returned yet.
  bool running() const;
  bool started() const;
  // Asks for the stop and waits up to `limit` for the body's end, then joins the thread. True when no
  // thread of it runs on (never started, ended in time); a body that outlasts the limit is left
  // to the process's end. From the worker's own thread it only asks (and answers true).
  bool stop(std::chrono::milliseconds limit);
  const std::string& name() const;

  struct Inner;

 private:
  std::shared_ptr<Inner> inner_;
};

// The calling thread's stop: the token of the Worker it runs on, or one that never stops on every
// other thread (the main thread, a pool's).
std::stop_token stopToken();
bool stopRequested();
// Waits `d`, or less when the calling worker is asked to stop: false then. Elsewhere it just waits.
bool pause(std::chrono::nanoseconds d);
inline bool pauseSeconds(double seconds) {
  return pause(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
}

}  // namespace App
