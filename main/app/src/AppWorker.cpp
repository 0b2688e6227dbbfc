// The till's owned threads: one stop source per worker, a thread that knows it, and a join that
// waits no longer than it is told.
#include "AppWorker.hpp"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "App.hpp"

namespace App {

struct Worker::Inner {
  std::string name;
  std::stop_source source;
  mutable std::mutex lock;  // guards the rest
  std::condition_variable_any endedCv;
  bool started = false;
  bool ended = false;
  std::jthread thread;
};

namespace {

thread_local std::stop_token current;

// A worker whose body outlasted its stop, or that is given up from its own thread: its thread is
// never joined (a join would wait for ever, or for itself) and its state stays for the thread until
// the process ends.
void leaveRunning(std::shared_ptr<Worker::Inner> inner) {
  static std::mutex lock;
  static auto* left = new std::vector<std::shared_ptr<Worker::Inner>>;
  std::lock_guard g(lock);
  left->push_back(std::move(inner));
}

}  // namespace

Worker::Worker(std::string name) : inner_(std::make_shared<Inner>()) {
  inner_->name = std::move(name);
}

Worker::~Worker() {
  if (!stop(destructorLimit)) {
    log(inner_->name + " durmadı; süreç bitene dek bırakıldı");
    leaveRunning(inner_);
    return;
  }
  // asked from its own thread: the thread must outlive this object's state
  std::lock_guard g(inner_->lock);
  if (inner_->thread.joinable()) leaveRunning(inner_);
}

Result<bool> Worker::start(std::function<void()> body) {
  Inner* in = inner_.get();
  std::lock_guard g(in->lock);
  if (in->started || in->source.stop_requested()) return false;
  try {
    // the thread knows its state by address: the state outlives it (the stop joins it, or it is
    // left running with its state kept)
    in->thread = std::jthread([in, body = std::move(body)] {
      current = in->source.get_token();
      try {
        body();
      } catch (const std::exception& e) {
        log(in->name + " beklenmedik bir hatayla bitti: " + e.what());
      } catch (...) {
        log(in->name + " beklenmedik bir hatayla bitti");
      }
      std::lock_guard l(in->lock);
      in->ended = true;
      in->endedCv.notify_all();
    });
  } catch (const std::system_error& e) {
    return technical(in->name + " başlatılamadı: " + e.what());
  }
  in->started = true;
  return true;
}

void Worker::requestStop() {
  inner_->source.request_stop();
}

bool Worker::stopRequested() const {
  return inner_->source.stop_requested();
}

std::stop_token Worker::token() const {
  return inner_->source.get_token();
}

bool Worker::running() const {
  std::lock_guard g(inner_->lock);
  return inner_->started && !inner_->ended;
}

bool Worker::started() const {
  std::lock_guard g(inner_->lock);
  return inner_->started;
}

bool Worker::stop(std::chrono::milliseconds limit) {
  Inner& in = *inner_;
  in.source.request_stop();
  std::unique_lock l(in.lock);
  if (!in.thread.joinable()) return true;
  if (in.thread.get_id() == std::this_thread::get_id()) return true;  // it ends when its body returns
  if (!in.endedCv.wait_for(l, limit, [&in] { return in.ended; })) return false;
  std::jthread done = std::move(in.thread);
  l.unlock();
  done.join();
  return true;
}

const std::string& Worker::name() const {
  return inner_->name;
}

std::stop_token stopToken() {
  return current;
}

bool stopRequested() {
  return current.stop_requested();
}

bool pause(std::chrono::nanoseconds d) {
  std::stop_token stop = current;
  if (!stop.stop_possible()) {
    std::this_thread::sleep_for(d);
    return true;
  }
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock l(m);
  (void)cv.wait_for(l, stop, d, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace App
