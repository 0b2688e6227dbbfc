// Test hooks of the application core, for its own files and the tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "App.hpp"

namespace App {

// What the core remembers besides the values computed once on first use (bundle, version, paths):
// the program's arguments, a bundle a test chose, the window system's part, the log's lock and
// size limit, and the tests' hooks. Tests change it only through setArgs, useBundle, setUi,
// setLogLimit, useMachineIdFiles, replaceFault and resetForTest.
struct State {
  std::vector<std::string> args;
  std::string bundleOverride;
  std::mutex uiLock;  // guards ui
  Ui ui;
  std::mutex logLock;                 // one log entry at a time, never split by a rotation
  std::atomic<uint64_t> logLimit{0};  // 0: the default limit
  // where the machine's identifier is read from (AppSerial.cpp), the first one that has it
  std::vector<std::string> machineIdFiles{"/etc/machine-id", "/var/lib/dbus/machine-id"};
  // the fault hook of replaceFolder (AppFolder.cpp), see replaceFault below
  std::function<bool(int step)> replaceFault;
};
State& state();
// Test hook: puts back what the tests change (the window system's part, the log limit, the
// machine-id files, the fault hook). The arguments and the bundle stay: the values computed from
// them on first use cannot be made again.
void resetForTest();

// Development and test hook: use this bundle folder instead of the one the executable lies in.
// Only effective before the first use of any App value.
void useBundle(const std::string& path);

// Test hook: another size limit (0 restores logLimit).
void setLogLimit(uint64_t bytes);

// The device serial (AppSerial.hpp) as it is made: "BV-" + 16 hex digits of the machine's
// identifier, read from these files (tests point them at fixtures).
std::string makeSerial();
std::string serialFrom(std::string_view identifier);
void useMachineIdFiles(std::vector<std::string> paths);

// Test hook (state().replaceFault): called before each step of replaceFolder; true makes that step fail ("adım N
// yapılamadı"), and a hook that never returns stands for a kill right there. Steps: 1 removal of
// what an earlier attempt left (the copy; with keepOld the kept folder), 2 fill, 3 flush of
// the copy (syncfs), 4 mark with manifest (fsync of mark and copy), 5 check of the copy against its
// manifest, 6 exchange, 7 fsync of the parent folder, 8 removal of the replaced folder (keepOld:
// its move to the keptSuffix name). A fill may ask it too, with numbers of its own from 11 on.

}  // namespace App
