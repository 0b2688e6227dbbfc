// Stale lock files of the database cluster.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "AppProc.hpp"
#include "StackInternal.hpp"
#include "support.hpp"

using namespace testsupport;

namespace {

const std::string cluster = "/home/k/.local/share/BorvekRare/pgdata";
const std::string resolved = "/data/k/BorvekRare/pgdata";  // the same folder through a link

// A live process whose exe and comm both say postgres, so the cases built from it differ only in
// what tells its data folder: a -D argument or the working directory. An empty cwd leaves the
// arguments as the only clue.
Stack::PidOwner server(std::vector<std::string> cmdline, std::string cwd) {
  return {true, "/usr/lib/postgresql/15/bin/postgres", "postgres", std::move(cmdline), std::move(cwd)};
}

}  // namespace

// The first line has to be a positive number as a whole: "42x" gives no pid rather than 42, and a
// blank first line is not skipped to reach the 4242 below it. Trailing blanks and a missing
// newline do no harm.
TEST(StackLock, pidOnTheFirstLine) {
  struct Case {
    std::string text;
    std::optional<long> pid;
  };
  const Case cases[] = {
      {"4242\n/x/pgdata\n1700000000\n5437\n\n127.0.0.1\n  5437001     32768\nready   \n", 4242},
      {"4242", 4242},
      {"4242 \n", 4242},
      {"", std::nullopt},
      {"\n4242\n", std::nullopt},
      {"42x\n", std::nullopt},
      {"-5\n", std::nullopt},
      {"0\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Stack::lockPid(c.text), c.pid) << c.text;
}

// An open port or a process still busy in the cluster keeps the lock whatever the pid says.
// Otherwise the lock stays only if its pid is a live postgres that serves this cluster, or one
// whose folder cannot be told.
TEST(StackLock, staleOnlyWhenNoServerOfThisClusterHoldsIt) {
  const Stack::PidOwner gone{};
  const Stack::PidOwner sleeper{true, "/usr/bin/sleep", "sleep", {"sleep", "600"}, "/home/k"};
  // Both its argument and its working directory point into the cluster, so only the program's name
  // shows that it is no server.
  const Stack::PidOwner editor{true, "/usr/bin/nano", "nano", {"nano", cluster + "/postgresql.conf"}, cluster};
  const Stack::PidOwner foreignUser{true, "", "bash", {"-bash"}, ""};
  // With no exe, no cwd and no -D, nothing rules this cluster out, so the lock has to stay.
  const Stack::PidOwner foreignServer{true, "", "postgres", {"/usr/lib/postgresql/15/bin/postgres"}, ""};
  struct Case {
    const char* what;
    bool portOpen;
    std::optional<long> pid;
    Stack::PidOwner owner;
    bool busy;
    bool stale;
  };
  // An absolute -D outweighs the working directory: -D/var/lib/pg is another cluster even with cwd
  // in this one. The relative "pgdata" is settled by cwd, since joining the two would give
  // /data/k/BorvekRare/pgdata/pgdata, which is neither folder.
  const Case cases[] = {
      {"process gone", false, 4242, gone, false, true},
      {"damaged file", false, std::nullopt, gone, false, true},
      {"another program of the cashier", false, 4242, sleeper, false, true},
      {"a program working in the cluster folder", false, 4242, editor, false, true},
      {"another user's program", false, 4242, foreignUser, false, true},
      {"server of another cluster (-D)", false, 4242, server({"postgres", "-D", "/var/lib/pg/main"}, ""), false, true},
      {"server of another cluster (cwd)", false, 4242, server({"postgres"}, "/var/lib/pg/main"), false, true},
      {"server of another cluster, -Dpath", false, 4242, server({"postgres", "-D/var/lib/pg"}, cluster), false, true},
      {"server of this cluster (-D)", false, 4242, server({"postgres", "-D", cluster, "-p", "5437"}, ""), false, false},
      {"server of this cluster (-D/)", false, 4242, server({"postgres", "-D", cluster + "/"}, ""), false, false},
      {"server of this cluster (cwd)", false, 4242, server({"postgres: checkpointer"}, resolved), false, false},
      {"server of this cluster, relative -D", false, 4242, server({"postgres", "-D", "pgdata"}, resolved), false,
       false},
      {"server whose folder cannot be told", false, 4242, foreignServer, false, false},
      {"port 5437 open", true, 4242, sleeper, false, false},
      {"port open, process gone", true, 4242, gone, false, false},
      {"a process still works in the cluster", false, 4242, sleeper, true, false},
      {"damaged file, a process still works in it", false, std::nullopt, gone, true, false},
  };
  // Both spellings are passed because -D keeps the path as it was typed, while /proc gives a
  // working directory with its links resolved.
  for (const auto& c : cases)
    EXPECT_EQ(Stack::lockIsStale(c.portOpen, c.pid, c.owner, c.busy, {cluster, resolved}), c.stale) << c.what;
}

TEST(StackLock, ownerReadFromProc) {
  auto me = Stack::pidOwner(::getpid());
  EXPECT_TRUE(me.alive);
  EXPECT_EQ(me.exe, std::filesystem::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(me.cwd, std::filesystem::current_path().string());
  ASSERT_FALSE(me.cmdline.empty());
  // The kernel keeps at most 15 characters of a process name, so a longer program name is cut
  // before comparing.
  EXPECT_EQ(me.comm, std::filesystem::path(me.cmdline[0]).filename().string().substr(0, 15));

  auto child = App::spawn("/bin/sleep", {"30"}, "sleep", {}, tempDir("lock")).value();
  ASSERT_TRUE(child);
  // the program's arguments come into place just after its name, while it is being started
  Stack::PidOwner s;
  // The lambda stores each reading in s, so the checks below look at the same reading that had
  // both arguments.
  ASSERT_TRUE(spinUntil([&] { return (s = Stack::pidOwner(child->pid())).cmdline.size() == 2; }));
  EXPECT_EQ(s.comm, "sleep");
  EXPECT_EQ(s.cmdline, (std::vector<std::string>{"/bin/sleep", "30"}));
  EXPECT_TRUE(s.cwd.ends_with("-lock")) << s.cwd;
  child->terminate();
  ASSERT_TRUE(child->wait(5));
  EXPECT_FALSE(Stack::pidOwner(child->pid()).alive);

  // An ended server not yet reaped by its parent still answers kill(pid, 0), but it is gone.
  char* argv[] = {const_cast<char*>("true"), nullptr};
  const pid_t zombie = App::spawnClean("/bin/true", argv, App::startEnv(), false).value();
  // In /proc/<pid>/stat the state letter follows the name in parentheses, and Z marks a zombie.
  // The entry stays until the waitpid below, which also keeps the pid from being reused during the
  // checks.
  ASSERT_TRUE(spinUntil(
      [&] { return App::readFile("/proc/" + std::to_string(zombie) + "/stat")->find(") Z ") != std::string::npos; }));
  EXPECT_FALSE(Stack::pidOwner(zombie).alive);
  EXPECT_TRUE(Stack::lockIsStale(false, zombie, Stack::pidOwner(zombie), false, {cluster}));
  ::waitpid(zombie, nullptr, 0);
}
