// Runs a script of a unit test in a real JavaScript engine (Node) and returns what it printed:
// one JSON line.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "App.hpp"
#include "AppProc.hpp"
#include "support.hpp"

namespace testsupport {

inline nlohmann::json runJs(const std::string& script) {
  std::string path = tempDir("node") + "/t.js";
  std::ofstream(path) << script;
  auto r = App::run("/usr/bin/node", {path}, "node", {}, std::nullopt, 30).value();
  EXPECT_EQ(r.status, 0) << r.output;
  auto j = nlohmann::json::parse(r.output, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << r.output;
  return j;
}

}  // namespace testsupport
