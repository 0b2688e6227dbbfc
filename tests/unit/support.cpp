#include "support.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "AppInternal.hpp"

namespace testsupport {
namespace {

// Before any App value is computed: a private data folder and config folder for this process.
const std::string root = [] {
  char tmpl[] = "/tmp/rare-unit-XXXXXX";
  std::string r = ::mkdtemp(tmpl);
  ::setenv("XDG_DATA_HOME", (r + "/data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (r + "/config").c_str(), 1);
  // a bundle of the test's own, whose resources the tests lay out as they need
  std::filesystem::create_directories(r + "/BorvekTest.app/resources");
  App::useBundle(r + "/BorvekTest.app");
  return r;
}();

// The folder goes with the test process (not with a child of it that exits on its own).
const pid_t owner = ::getpid();
[[maybe_unused]] const int removeAtExit = std::atexit([] {
  if (::getpid() != owner) return;
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
});

}  // namespace

std::vector<std::string> logLines() {
  std::ifstream in(App::logPath());
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::string message(const std::string& line) {
  // The prefix is 1 + 10 + 1 + 8 + 2 = 22 characters; a line no longer than that yields an empty
  // message.
  return line.size() > 22 ? line.substr(22) : "";
}

bool waitForLog(const std::function<bool(const std::string&)>& pred, double seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  do {
    // Each round reads from the start, so lines logged before the call count too.
    for (const auto& l : logLines())
      if (pred(message(l))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

bool spinUntil(const std::function<bool()>& pred, double seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    // FALSE keeps this from blocking past the deadline; the pause comes only when nothing was
    // dispatched.
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string tempDir(const std::string& name) {
  static int n = 0;
  // The counter separates repeated names: "iz" twice gives t1-iz, then t2-iz.
  std::string p = root + "/t" + std::to_string(++n) + "-" + name;
  std::filesystem::create_directories(p);
  return p;
}

void writeFile(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  // The temporary stream closes with this statement, flushing the text before return.
  std::ofstream(p, std::ios::binary) << text;
}

bool runningAsRoot() {
  return ::geteuid() == 0;
}

}  // namespace testsupport
