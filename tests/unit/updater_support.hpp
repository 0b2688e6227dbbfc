// What the installation and placement tests share: bundles and packages made on the spot in
// folders whose names the shell would love to misread, a scene with a till's place, and small
// helpers for files, the log and processes.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "AppFolder.hpp"
#include "AppInternal.hpp"
#include "AppProc.hpp"
#include "Result.hpp"
#include "UpdaterInternal.hpp"
#include "support.hpp"

namespace fs = std::filesystem;
using testsupport::runningAsRoot;
using testsupport::tempDir;

namespace updatertest {

const std::string unpackFailed = "Güncelleme paketi açılamadı";
// Quotes, a command substitution in both spellings, a variable, a backslash, a line feed.
const std::string hostile = "Kasa 'tek' \"çift\" $(touch SIZINTI) `touch SIZINTI2` $HOME \\ yol\nsatır";

inline std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeAll(const std::string& path, const std::string& text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, mode);
}

inline bool waitFor(const std::function<bool()>& pred, double seconds = 10) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A bundle whose program only notes who started it, with which arguments, into `mark`.
inline void makeBundle(const std::string& app, const std::string& version, const std::string& mark) {
  fs::create_directories(app + "/bin");
  fs::create_directories(app + "/resources/app");
  writeAll(app + "/Info.json", R"({"id":"com.zenarteks.borvekkasa","version":")" + version +
                                   R"(","feed":"x","platform":")" + Updater::platform() + R"("})");
  writeAll(app + "/bin/borvek-rare",
           "#!/bin/sh\nprintf '%s\\n' " + Updater::shellQuote(version) + " \"$0\" \"$@\" > " +
               Updater::shellQuote(mark) + "\n",
           fs::perms(0755));
  writeAll(app + "/resources/app/index.php", "<?php // " + version + "\n");
  fs::create_symlink("app/index.php", app + "/resources/giris.php");
}

// The mark a placement writes: the version and the manifest of what the bundle holds.
inline void markComplete(const std::string& app, const std::string& version) {
  writeAll(app + "/" + App::folderMark, version + "\n" + App::manifestOf(app).value());
}

// The log written since line `from`, as one text (the scene's paths hold a line feed).
inline std::string logSince(size_t from) {
  auto lines = testsupport::logLines();
  std::string text;
  for (size_t k = from; k < lines.size(); ++k) text += lines[k] + "\n";
  return text;
}

// Makes a folder read-only for the life of the guard (an entry in it cannot be removed).
struct Locked {
  std::string folder;
  explicit Locked(std::string f) : folder(std::move(f)) { fs::permissions(folder, fs::perms(0555)); }
  ~Locked() {
    std::error_code ec;
    fs::permissions(folder, fs::perms(0755), ec);
  }
};

// The package of a bundle folder `name` made from makeBundle.
inline std::string packageOf(const std::string& name, const std::string& version, const std::string& mark,
                             const std::string& extra = "") {
  std::string stage = tempDir("paket");
  makeBundle(stage + "/" + name, version, mark);
  if (!extra.empty()) makeBundle(stage + "/" + extra, version, mark);
  std::string zip = stage + ".zip";
  auto r = App::run("/usr/bin/bsdtar", {"--format", "zip", "-cf", zip, "-C", stage, "."}, "bsdtar-c").value();
  EXPECT_EQ(r.status, 0);
  return readAll(zip);
}

// A package written entry by entry (hostile names included).
inline std::string packageFrom(const nlohmann::json& entries) {
  std::string dir = tempDir("zip");
  writeAll(dir + "/girdiler.json", entries.dump());
  auto r = App::run("/usr/bin/python3",
                    {std::string(RARE_SOURCE_DIR) + "/tests/tools/make-zip.py", dir + "/p.zip", dir + "/girdiler.json"},
                    "make-zip")
               .value();
  EXPECT_EQ(r.status, 0);
  return readAll(dir + "/p.zip");
}

// Lines the fake program wrote: its version, its own path, its arguments.
inline std::vector<std::string> markLines(const std::string& mark) {
  std::vector<std::string> out;
  std::ifstream in(mark);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// A process to wait for, standing in for the running till.
inline App::ProcPtr standIn() {
  return App::spawn("/bin/sleep", {"120"}, "uyku").value();
}

struct Scene {
  std::string base = tempDir("sahne");
  std::string apps = base + "/Uygulamalar " + hostile;
  std::string app = apps + "/BorvekRare.app";
  std::string tmp = base + "/gecici " + hostile + "/";
  std::string mark = base + "/calisti.txt";
  Scene() {
    fs::create_directories(tmp);
    makeBundle(app, "1.0.0", mark);
  }
  // The place of a till of version 1.0.0 running as pid; the script's swap is the till's own
  // (Updater::placeMain), built as a program of its own.
  Updater::Place at(int pid) const {
    return {app, tmp, "1.0.0", pid, std::string(RARE_TOOLS_DIR) + "/rare_place", base + "/not"};
  }
  // Update folders in tmp.
  std::vector<std::string> updateDirs() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp)) out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Nothing the hostile names spell out may have run, in any folder the script touched.
  void nothingInjected() const {
    for (const auto& d : {base, apps, tmp, fs::current_path().string(), std::string("/tmp")}) {
      EXPECT_FALSE(fs::exists(d + "/SIZINTI")) << d;
      EXPECT_FALSE(fs::exists(d + "/SIZINTI2")) << d;
    }
  }
};

// Runs a script written by Updater::script by hand (the installation launches its own).
inline App::RunResult runScript(const std::string& dir, const std::string& body, const std::string& before = "",
                                const App::Env& env = {}) {
  writeAll(dir + "/kur.sh", body);
  return App::run("/bin/sh", {"-c", before + "exec /bin/sh \"$1\"", "sh", dir + "/kur.sh"}, "kur", env, std::nullopt,
                  60)
      .value();
}

// The installation as the update check runs it, from package bytes; answers the update folder.
inline App::Result<std::string> installAt(const Updater::Place& at, const std::string& package, bool hidden,
                                          const std::string& version) {
  std::string dir = Updater::makeUpdateDir(at.tmp).value();
  writeAll(dir + "/paket.zip", package, fs::perms(0600));
  if (auto installed = Updater::installFrom(at, dir, hidden, version); !installed) return installed.failure();
  return dir;
}

// Pid of a process that has ended.
inline int endedPid() {
  auto p = App::spawn("/bin/true", {}, "bitti").value();
  p->wait(10);
  return p->pid();
}

}  // namespace updatertest
