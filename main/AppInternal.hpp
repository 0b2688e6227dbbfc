// Test hooks of the application core, for its own files and the tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace App {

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

// Test hook: called before each step of replaceFolder; true makes that step fail ("adım N
// yapılamadı"), and a hook that never returns stands for a kill right there. Steps: 1 removal of
// what an earlier attempt left (the copy; with keepOld the kept folder), 2 fill, 3 flush of
// the copy (syncfs), 4 mark with manifest (fsync of mark and copy), 5 check of the copy against its
// manifest, 6 exchange, 7 fsync of the parent folder, 8 removal of the replaced folder (keepOld:
// its move to the keptSuffix name). A fill may ask it too, with numbers of its own from 11 on.
extern std::function<bool(int step)> replaceFault;

}  // namespace App
