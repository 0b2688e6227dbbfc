// The watch over the servers: when a server that ended is started again, when the cashier is
// warned, the disk's reserve, and which processes a web server's restart may end.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "App.hpp"
#include "AppProc.hpp"
#include "StackInternal.hpp"

namespace {

using Restarts = Stack::Restarts;
enum Event { ended, attempt, failed, up };
struct Step {
  double at;  // seconds since the start of the story
  Event event;
  double wait = 0;  // for ended and failed: the wait they give
  bool warn = false;
};
struct Story {
  const char* what;
  double scale;
  std::vector<Step> steps;
  double steady = 30;  // seconds up after which a death is an ordinary one
};

void play(const Story& story) {
  Restarts r(story.scale, Restarts::Seconds(story.steady));
  const Restarts::Time t0{};
  for (size_t i = 0; i < story.steps.size(); ++i) {
    const Step& s = story.steps[i];
    const auto now = t0 + std::chrono::duration_cast<Restarts::Time::duration>(std::chrono::duration<double>(s.at));
    std::optional<Restarts::Next> got;
    switch (s.event) {
      case ended:
        got = r.ended(now);
        break;
      case attempt:
        r.attempt(now);
        break;
      case failed:
        got = r.failed(now);
        break;
      case up:
        r.up(now);
        break;
    }
    if (!got) continue;
    EXPECT_DOUBLE_EQ(got->wait.count(), s.wait) << story.what << ", step " << i;
    EXPECT_EQ(got->warn, s.warn) << story.what << ", step " << i;
  }
}

// A server killed now and then, brought back at once each time (up a second after its death).
std::vector<Step> killedAndBack(int times, double every, double from = 0) {
  std::vector<Step> out;
  for (int i = 0; i < times; ++i) {
    const double t = from + i * every;
    out.push_back({t, ended, 0});
    out.push_back({t, attempt});
    out.push_back({t + 1, up});
  }
  return out;
}

std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

TEST(StackWatch, restartsBackOffAndWarnOncePastTheLimit) {
  const Story stories[] = {
      {"a server whose port stays taken: at once, 2, 5, 15, 60 s, then the warning and the slowest pace",
       1,
       {{0, ended, 0},
        {0, attempt},
        {0, failed, 2},
        {2, attempt},
        {2, failed, 5},
        {7, attempt},
        {7, failed, 15},
        {22, attempt},
        {22, failed, 60},
        {82, attempt},
        {82, failed, 60, true},
        {142, attempt},
        {142, failed, 60},
        // much later, the early attempts out of the window: a server still failing keeps the slowest pace
        {700, attempt},
        {700, failed, 60}}},
      {"five kills in a row are each met at once; the sixth in the window waits and warns", 1,
       killedAndBack(5, 20) + std::vector<Step>{{100, ended, 60, true},
                                                {160, attempt},
                                                {161, up},
                                                // back, and killed again within the window: no second warning
                                                {170, ended, 60}}},
      {"kills ten minutes apart never reach the limit", 1, killedAndBack(5, 150) + std::vector<Step>{{750, ended, 0}}},
      {"the window empties: a later outage starts at once and may warn again", 1,
       killedAndBack(5, 10) +
           std::vector<Step>{
               {50, ended, 60, true}, {110, attempt}, {111, up}, {800, ended, 0}, {800, attempt}, {801, up}} +
           killedAndBack(4, 10, 810) + std::vector<Step>{{850, ended, 60, true}}},
      {"a server that comes back after failures starts the next outage at once",
       1,
       {{0, ended, 0},
        {0, attempt},
        {0, failed, 2},
        {2, attempt},
        {3, up},
        {30, ended, 0},
        {30, attempt},
        {30, failed, 2}}},
      {"the tests' scale divides every wait",
       10,
       {{0, ended, 0},
        {0, attempt},
        {0, failed, 0.2},
        {0.2, attempt},
        {0.2, failed, 0.5},
        {0.7, attempt},
        {0.7, failed, 1.5},
        {2.2, attempt},
        {2.2, failed, 6},
        {8.2, attempt},
        {8.2, failed, 6, true}}},
  };
  for (const auto& s : stories) play(s);
}

// Deaths of a server that had run a while are ordinary: it is started again at once however often
// it happens, and only a server that dies soon after its start (or cannot start) is held back.
TEST(StackWatch, onlyACrashLoopIsHeldBack) {
  const Story stories[] = {
      {"killed every 40 s, each time after running 39 s: always at once, never a warning", 1,
       killedAndBack(12, 40) + std::vector<Step>{{480, ended, 0}}},
      {"killed 31 s after each start (the 6-15 s kills of a bad day meet each server less often)", 10,
       killedAndBack(8, 32) + std::vector<Step>{{256, ended, 0}}},
      {"one death 29 s after its start is still a crash loop's", 1,
       killedAndBack(5, 30) + std::vector<Step>{{150, ended, 60, true}}},
      {"a crash loop's warning, then a long run: the next death is met at once and counting starts over", 1,
       killedAndBack(5, 5) +
           std::vector<Step>{
               {25, ended, 60, true}, {85, attempt}, {86, up}, {200, ended, 0}, {200, attempt}, {201, up}} +
           killedAndBack(4, 5, 205) +
           // five attempts of the new loop (200, 205, 210, 215, 220) within the window: held back again
           std::vector<Step>{{225, ended, 60, true}}},
      {"a port held three times, then the server ran a while: its death waits nothing",
       1,
       {{0, ended, 0},
        {0, attempt},
        {0, failed, 2},
        {2, attempt},
        {2, failed, 5},
        {7, attempt},
        {7, failed, 15},
        {22, attempt},
        {23, up},
        {100, ended, 0},
        {100, attempt},
        // the count started over: a failure now is the first of its outage again
        {100, failed, 2}}},
      {"the tests' scale shortens the waits, not the time that makes a run steady", 10,
       killedAndBack(5, 5) + std::vector<Step>{{25, ended, 6, true}}},
      {"a shorter steady time (the tests' 3 s): kills 4 s apart are ordinary", 10,
       killedAndBack(10, 4) + std::vector<Step>{{40, ended, 0}}, 3},
  };
  for (const auto& s : stories) play(s);
}

TEST(StackWatch, diskReserveIsFivePercentFromHalfAGibibyteToFour) {
  constexpr uint64_t MiB = uint64_t(1) << 20, GiB = uint64_t(1) << 30;
  struct Case {
    uint64_t total, free;
    uint64_t reserve;
    bool low;
  };
  const Case cases[] = {
      {768 * MiB, 600 * MiB, 512 * MiB, false},  // a small disk: the fixed half gibibyte
      {768 * MiB, 511 * MiB, 512 * MiB, true},
      {768 * MiB, 0, 512 * MiB, true},
      {10 * GiB, 512 * MiB, 512 * MiB, false},  // 5 % is 512 MiB exactly at 10 GiB
      {10 * GiB, 512 * MiB - 1, 512 * MiB, true},
      {60 * GiB, 3 * GiB - 1, 3 * GiB, true},  // 5 % of it
      {60 * GiB, 3 * GiB, 3 * GiB, false},
      {100 * GiB, 4 * GiB - 1, 4 * GiB, true},  // from 80 GiB on it grows no more
      {100 * GiB, 4 * GiB, 4 * GiB, false},
      {2048 * GiB, 40 * GiB, 4 * GiB, false},  // a large, mostly full disk with tens of GB free
      {0, 0, 512 * MiB, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(App::diskReserve(c.total), c.reserve) << c.total;
    EXPECT_EQ(Stack::diskLow(c.free, c.total), c.low) << c.total << " " << c.free;
  }
}

// The watch's looks at the disk, one story each: what each look logs and whether the cashier is warned.
TEST(StackWatch, diskWarningWaitsForARealFallAndComesAtMostHourly) {
  constexpr uint64_t MiB = uint64_t(1) << 20, GiB = uint64_t(1) << 30;
  using Step = Stack::DiskWatch::Step;
  struct Look {
    double minute;
    uint64_t free;
    Step want;  // fell, back, warn
  };
  struct Story {
    const char* what;
    uint64_t total;
    std::vector<Look> looks;
  };
  const Step none{}, fell{true, false, true}, fellQuiet{true, false, false}, back{false, true, false};
  const uint64_t small = 768 * MiB;  // reserve 512 MiB, margin 32 MiB
  const Story stories[] = {
      {"a large disk with tens of gigabytes free: never low", 1024 * GiB, {{0, 30 * GiB, none}, {1, 20 * GiB, none}}},
      {"falls, stays low, has room again",
       small,
       {{0, 600 * MiB, none}, {1, 500 * MiB, fell}, {2, 100 * MiB, none}, {3, 560 * MiB, back}, {4, 600 * MiB, none}}},
      {"log files recycled around the line: back only past the margin, one warning",
       small,
       {{0, 511 * MiB, fell},
        {1, 513 * MiB, none},
        {2, 511 * MiB, none},
        {3, 540 * MiB, none},
        {4, 544 * MiB - 1, none},
        {5, 544 * MiB, back},
        {6, 510 * MiB, fellQuiet},  // within the hour: logged, not shown
        {20, 600 * MiB, back},
        {50, 500 * MiB, fellQuiet},
        {59.9, 600 * MiB, back},
        {60.5, 500 * MiB, fell},  // an hour after the last warning
        {61, 600 * MiB, back},
        {62, 500 * MiB, fellQuiet}}},
      {"the margin grows with the reserve: a sixteenth of 4 GiB",
       200 * GiB,
       {{0, 4 * GiB - 1, fell}, {1, 4 * GiB + 255 * MiB, none}, {2, 4 * GiB + 256 * MiB, back}}},
  };
  for (const auto& story : stories) {
    Stack::DiskWatch disk;
    for (size_t i = 0; i < story.looks.size(); ++i) {
      const Look& l = story.looks[i];
      const auto now = Stack::DiskWatch::Time{} + std::chrono::duration_cast<Stack::DiskWatch::Time::duration>(
                                                      std::chrono::duration<double>(l.minute * 60));
      const Step got = disk.look(l.free, story.total, now);
      EXPECT_EQ(got.fell, l.want.fell) << story.what << ", look " << i;
      EXPECT_EQ(got.back, l.want.back) << story.what << ", look " << i;
      EXPECT_EQ(got.warn, l.want.warn) << story.what << ", look " << i;
    }
  }
}

// A web server's restart ends what is left of that server only: its workers, never the other
// server, a script of the till or another program.
TEST(StackWatch, aWebServersKillPatternMatchesThatServerOnly) {
  const std::string php = Stack::php();
  const std::string local = " -d curl.cainfo=/x/cacert.pem -S 127.0.0.1:8090 -t /x/app /x/app/sys/srv.sys";
  const std::string lan = " -S 0.0.0.0:8095 -t /x/app /x/app/sys/srv.sys";
  struct Case {
    int port;
    std::string cmdline;
    bool killed;
  };
  const Case cases[] = {
      {8090, php + local, true},
      {8090, php + lan, false},
      {8095, php + lan, true},
      {8095, php + local, false},
      {8090, php + " /x/app/sys/sync.sys", false},
      {8090, "/usr/bin/php -S 127.0.0.1:8090 -t /x", false},  // another program's server
      {8090, php + " -S 127.0.0.1:80901 -t /x", false},
      {8090, php + " -S 127.0.0.1:8090 -t /x", true},
      {8090, php + " -S 127x0x0x1:8090 -t /x", false},  // the address's dots are literal
  };
  for (const auto& c : cases) {
    std::regex r(Stack::webKillPattern(c.port), std::regex::extended);
    EXPECT_EQ(std::regex_search(c.cmdline, r), c.killed) << c.port << ": " << c.cmdline;
  }
}

// A restart checks only the port it needs: another account on the database port does not keep the
// web server from coming back, and vice versa.
TEST(StackWatch, aRestartAsksAfterItsOwnPortOnly) {
  const std::vector<Stack::Socket> foreignDb{{5437, true, 1001}}, foreignLan{{8095, true, 1001}},
      ours{{8095, true, 1000}};
  struct Case {
    const char* what;
    std::vector<Stack::Socket> tcp;
    int port;
    std::optional<int> held;
  };
  const Case cases[] = {
      {"database port taken, database restart", foreignDb, 5437, 5437},
      {"database port taken, web server restart", foreignDb, 8095, std::nullopt},
      {"shop port taken, its restart", foreignLan, 8095, 8095},
      {"shop port held by our own account", ours, 8095, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Stack::foreignHolder(c.tcp, {}, 1000, c.port), c.held) << c.what;
}

// A web server that lost workers: PHP's server leaves each dead worker a zombie under it and starts
// no other, so the watch counts the server's children by state. A real parent with a child that
// runs and two that ended (zombies, never reaped by it) is seen so; and only a server that had all
// its workers and lost some must start again.
TEST(StackWatch, aServerShortOfWorkersIsTold) {
  auto parent = App::spawn("/bin/sh", {"-c", "sleep 600 & sleep 0 & sleep 0 & exec sleep 600"}, "ebeveyn");
  ASSERT_TRUE(parent);
  const int pid = parent.value()->pid();
  Stack::Workers seen;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       std::chrono::steady_clock::now() < until && !(seen == Stack::Workers{1, 2});)
    seen = Stack::workersOf(pid), std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(seen, (Stack::Workers{1, 2}));
  parent.value()->signalGroup(SIGKILL);
  EXPECT_TRUE(parent.value()->wait(5));
  EXPECT_EQ(Stack::workersOf(pid), (Stack::Workers{0, 0}));  // gone: nothing to judge

  struct Case {
    int expected;
    Stack::Workers w;
    std::string lost;
  } cases[] = {
      {4, {4, 0}, ""},                                             // all there
      {4, {2, 0}, ""},                                             // still forking them
      {4, {3, 1}, "işçisi eksik (4 işçiden 3 tanesi çalışıyor)"},  // one killed
      {2, {0, 2}, "işçisi eksik (2 işçiden 0 tanesi çalışıyor)"},  // every one: the first process serves alone
      {0, {0, 1}, ""},                                             // a server without workers
  };
  for (const auto& c : cases) EXPECT_EQ(Stack::lostWorkers(c.expected, c.w), c.lost) << c.w.live << "/" << c.w.dead;
  // the count the server was started with comes from its environment
  auto server = App::proc("/bin/true", {}, {{"PHP_CLI_SERVER_WORKERS", "4"}});
  EXPECT_EQ(Stack::lostWorkers(*server), "");  // not running: no children
}

// A request is in flight while its connection to the server's port is being set up, established or
// waiting for its answer; a listener, a closed connection and the client's own end are not.
TEST(StackWatch, requestsInFlightAreTheServersOpenConnections) {
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F9A 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1 1 0 100 0\n"
      "   1: 0100007F:1F9A 0100007F:C350 01 00000000:00000000 00:00000000 00000000  1000        0 2 1 0 20 4\n"
      "   2: 0100007F:C350 0100007F:1F9A 01 00000000:00000000 00:00000000 00000000  1000        0 3 1 0 20 4\n"
      "   3: 0100007F:1F9A 0100007F:C351 06 00000000:00000000 00:00000000 00000000     0        0 0 1 0 20 4\n"
      "   4: 0100007F:1F9A 0100007F:C352 08 00000000:00000000 00:00000000 00000000  1000        0 5 1 0 20 4\n"
      "   5: 00000000:1F9F 0100007F:C353 03 00000000:00000000 00:00000000 00000000  1000        0 0 1 0 20 4\n";
  auto t = Stack::parseProcNet(tcp, false);
  ASSERT_EQ(t.size(), 6u);
  EXPECT_EQ(t[3].state, 0x06u);
  // established and waiting for its answer; not the client's end (row 2), nor the closed one
  EXPECT_EQ(Stack::requestsInFlight(t, 8090), 2);
  EXPECT_EQ(Stack::requestsInFlight(t, 8095), 1);  // being set up
}
