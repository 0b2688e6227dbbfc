// The till's owned threads: a stop reaches the body wherever it waits (a pause, a child run that
// hangs), the join keeps to its limit, a body may end itself, and a stopped worker never starts.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <thread>

#include "App.hpp"
#include "AppProc.hpp"
#include "AppWorker.hpp"
#include "support.hpp"

using namespace testsupport;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

double since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// The process is gone (not even a zombie of ours), within `seconds`.
bool gone(pid_t pid, double seconds) {
  auto until = Clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    auto stat = App::readFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat || stat->find(") Z ") != std::string::npos) return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace

// Where the body waits, the stop reaches it at once and the stop returns once it has ended: a long
// pause, and a child run whose child ignores SIGTERM and has a child of its own (the hanging
// pg_ctl of a database restart): the run ends with its whole process group.
TEST(AppWorker, aStopEndsEveryWaitAndTheJoinFollows) {
  const std::string dir = tempDir("worker-stop");
  const std::string pidFile = dir + "/sleep.pid";
  struct Case {
    const char* where;
    std::function<std::string()> wait;  // what the body saw
  } cases[] = {
      {"pause", [] { return App::pause(1h) ? "bitti" : "durduruldu"; }},
      {"child run",
       [&pidFile] {
         auto r = App::run("/bin/sh", {"-c", "trap '' TERM; sleep 600 & echo $! > " + pidFile + "; wait"}, "asılı", {},
                           std::nullopt, 600, true);
         return r ? "bitti" : r.failure().detail;
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.where);
    App::Worker worker("deneme işi");
    std::promise<std::string> saw;
    std::promise<void> waiting;
    ASSERT_TRUE(worker
                    .start([&] {
                      waiting.set_value();
                      saw.set_value(c.wait());
                    })
                    .value());
    waiting.get_future().wait();
    auto seen = saw.get_future();
    EXPECT_EQ(seen.wait_for(300ms), std::future_status::timeout);  // it does wait
    EXPECT_TRUE(worker.running());

    const auto before = Clock::now();
    EXPECT_TRUE(worker.stop(5s));
    EXPECT_LT(since(before), 1.5);
    ASSERT_EQ(seen.wait_for(0s), std::future_status::ready);  // joined
    const std::string what = seen.get();
    EXPECT_TRUE(what == "durduruldu" || what == "asılı: kapanış başladı, durduruldu") << what;
    EXPECT_FALSE(worker.running());
    EXPECT_FALSE(worker.start([] {}).value());  // never again
  }
  // the child's own child went with it
  auto sleeper = App::readFile(pidFile);
  ASSERT_TRUE(sleeper);
  EXPECT_TRUE(gone(std::stoi(App::trim(*sleeper)), 5));
}

// A body may end itself (a stop from its own thread only asks, and its wait sees it); a worker
// stopped before it started never starts; a body that outlasts the limit is reported, and
// joined by a later stop.
TEST(AppWorker, endsItselfNeverStartsOnceStoppedAndKeepsToTheLimit) {
  App::Worker self("kendi biten iş");
  std::promise<bool> ownStop;
  ASSERT_TRUE(self.start([&] {
                    const bool asked = self.stop(10s);  // must not wait for itself
                    ownStop.set_value(asked && !App::pause(1h));
                  })
                  .value());
  auto f = ownStop.get_future();
  ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(f.get());
  EXPECT_TRUE(self.stop(2s));
  EXPECT_FALSE(self.running());

  App::Worker early("erken durdurulan iş");
  early.requestStop();
  std::atomic<bool> ran{false};
  EXPECT_FALSE(early.start([&] { ran = true; }).value());
  EXPECT_TRUE(early.stop(0ms));
  EXPECT_FALSE(ran);

  App::Worker stubborn("inatçı iş");
  ASSERT_TRUE(stubborn.start([] { std::this_thread::sleep_for(800ms); }).value());  // hears no stop
  auto before = Clock::now();
  EXPECT_FALSE(stubborn.stop(100ms));
  EXPECT_LT(since(before), 0.6);
  EXPECT_TRUE(stubborn.running());
  EXPECT_TRUE(stubborn.stop(5s));
  EXPECT_FALSE(stubborn.running());

  // outside a worker nothing stops a pause
  EXPECT_FALSE(App::stopToken().stop_possible());
  EXPECT_TRUE(App::pause(1ms));
}
