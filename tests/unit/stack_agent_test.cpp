// The agent's keeper: it starts the agent as its child and ends it with the desktop session it was
// started in (here: a session bus of the test's own that the test closes), passes its own stop on
// to the agent and ends with the agent's status. The agent is a small shell script that notes its
// stop.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "AppProc.hpp"
#include "Stack.hpp"
#include "support.hpp"

namespace fs = std::filesystem;
using testsupport::tempDir;
using testsupport::waitForLog;

namespace {

const std::string keeper = std::string(RARE_TOOLS_DIR) + "/rare_keeper";

std::string readAll(const std::string& path) {
  std::stringstream s;
  s << std::ifstream(path).rdbuf();
  return s.str();
}

// An agent that writes its process number, notes a SIGTERM in "son" and ends with `code` when the
// file "bitir" appears.
std::string agentScript(const std::string& dir, int code = 0) {
  const std::string script = dir + "/ajan.sh";
  std::ofstream(script) << "echo $$ >\"" << dir << "/pid\"\n"
                        << "trap 'echo durdu >\"" << dir << "/son\"; exit 0' TERM\n"
                        << "while [ ! -e \"" << dir << "/bitir\" ]; do sleep 0.1; done\n"
                        << "exit " << code << "\n";
  return script;
}

// A session bus of the test's own: its address and the daemon's process number.
struct Bus {
  std::string address;
  int pid = 0;
  Bus() {
    auto r =
        App::run("/usr/bin/dbus-daemon", {"--session", "--fork", "--print-address=1", "--print-pid=1"}, "dbus-daemon")
            .value();
    std::istringstream lines(r.output);
    std::getline(lines, address);
    lines >> pid;
  }
  ~Bus() {
    if (pid > 0) ::kill(pid, SIGTERM);
  }
  // Connections on the bus besides the one that asks.
  int others() const {
    auto r = App::run("/usr/bin/gdbus",
                      {"call", "--address", address, "--dest", "org.freedesktop.DBus", "--object-path",
                       "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.ListNames"},
                      "gdbus");
    if (!r) return 0;
    int unique = 0;
    for (size_t at = r.value().output.find("':"); at != std::string::npos; at = r.value().output.find("':", at + 1))
      ++unique;
    return unique - 1;
  }
};

}  // namespace

TEST(StackAgent, theAgentEndsWithTheSessionBus) {
  Bus bus;
  ASSERT_FALSE(bus.address.empty());
  const std::string dir = tempDir("ajan-oturum");
  auto k = App::spawn(keeper, {Stack::agentFlag, "/bin/sh", agentScript(dir)}, "bekci",
                      {{"DBUS_SESSION_BUS_ADDRESS", bus.address}})
               .value();
  ASSERT_TRUE(testsupport::spinUntil([&] { return fs::exists(dir + "/pid"); }, 10));
  // its own name: a till looked up by name (pgrep -x borvek-rare) is never the keeper
  EXPECT_EQ(readAll("/proc/" + std::to_string(k->pid()) + "/comm"), "borvek-ajan\n");
  EXPECT_FALSE(fs::exists(dir + "/son"));
  ASSERT_TRUE(testsupport::spinUntil([&] { return bus.others() > 0; }, 10));  // the keeper is on the bus
  ::kill(bus.pid, SIGTERM);
  bus.pid = 0;
  EXPECT_EQ(k->wait(15), 0);  // the agent's own status: it ended at the SIGTERM it was sent
  EXPECT_EQ(readAll(dir + "/son"), "durdu\n");
  // what the keeper says goes to the till's log with the agent's output
  EXPECT_TRUE(waitForLog([](const std::string& l) {
    return l.find("oturum bitti (oturum veri yolu kapandı); Borvek Agent durduruluyor") != std::string::npos;
  }));
}

TEST(StackAgent, theKeepersStopReachesTheAgentAndItsEndEndsTheKeeper) {
  Bus bus;
  const App::Env env = {{"DBUS_SESSION_BUS_ADDRESS", bus.address}};
  // a SIGTERM to the keeper is passed on to the agent
  std::string dir = tempDir("ajan-dur");
  auto k = App::spawn(keeper, {Stack::agentFlag, "/bin/sh", agentScript(dir)}, "bekci", env).value();
  ASSERT_TRUE(testsupport::spinUntil([&] { return fs::exists(dir + "/pid"); }, 10));
  k->terminate();
  EXPECT_EQ(k->wait(15), 0);
  EXPECT_EQ(readAll(dir + "/son"), "durdu\n");
  // an agent that ends by itself ends the keeper with its status; the session goes on
  dir = tempDir("ajan-bitti");
  k = App::spawn(keeper, {Stack::agentFlag, "/bin/sh", agentScript(dir, 3)}, "bekci", env).value();
  ASSERT_TRUE(testsupport::spinUntil([&] { return fs::exists(dir + "/pid"); }, 10));
  std::ofstream(dir + "/bitir") << "";
  EXPECT_EQ(k->wait(15), 3);
  EXPECT_FALSE(fs::exists(dir + "/son"));
  // without a program and its script the keeper starts nothing
  auto r = App::run(keeper, {Stack::agentFlag, "/bin/sh"}, "bekci", env).value();
  EXPECT_EQ(r.status, 2);
}
