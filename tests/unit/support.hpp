// Shared helpers of the unit tests: the data folder of the test process and log inspection.
#pragma once

#include <glib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "App.hpp"

namespace testsupport {

// Lines of error.log.
std::vector<std::string> logLines();
// Waits (up to `seconds`) until some log line satisfies pred.
bool waitForLog(const std::function<bool(const std::string&)>& pred, double seconds = 5);
// Message part of a log line ("[yyyy-MM-dd HH:mm:ss] message").
std::string message(const std::string& line);
// Runs the default main context until pred holds or the time is up.
bool spinUntil(const std::function<bool()>& pred, double seconds = 5);
// A fresh empty folder under the test's temporary root.
std::string tempDir(const std::string& name);
// Writes text to the file p (binary), creating the folders above it.
void writeFile(const std::filesystem::path& p, const std::string& text);
// True when the tests run as root, whom file modes do not stop.
bool runningAsRoot();

}  // namespace testsupport
