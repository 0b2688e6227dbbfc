// The package download: streamed into the update folder and hashed on the way, within its size,
// the disk's reserve and the speed floor, against a real HTTPS server on 127.0.0.1 (certificate of
// a throw-away CA, trusted through SSL_CERT_FILE).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "App.hpp"
#include "AppProc.hpp"
#include "UpdaterInternal.hpp"
#include "support.hpp"

namespace fs = std::filesystem;
using testsupport::spinUntil;
using testsupport::tempDir;

namespace {

constexpr uint64_t MiB = uint64_t(1) << 20, GiB = uint64_t(1) << 30;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeAll(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string sh(const std::string& script) {
  auto r = App::run("/bin/sh", {"-c", script}, "hazirlik", {}, std::nullopt, 120).value();
  EXPECT_EQ(r.status, 0) << script;
  return r.output;
}

// The test server (tests/tools/update-server.js) serving `dir`/www: a file NAME.chunked beside a
// file sends it without a length, NAME.trickle sends it a byte every so many seconds.
class UpdaterDownload : public ::testing::Test {
 protected:
  static inline std::string dir, base;
  static inline App::ProcPtr server;

  static void SetUpTestSuite() {
    dir = tempDir("indirme-sunucusu");
    std::string tools = std::string(RARE_SOURCE_DIR) + "/tests/tools";
    sh("sh " + Updater::shellQuote(tools + "/make-test-ca.sh") + " " + Updater::shellQuote(dir + "/ca"));
    fs::create_directories(dir + "/www");
    server = App::spawn("/usr/bin/node",
                        {tools + "/update-server.js", dir + "/ca/server.pem", dir + "/ca/server.key", dir + "/www",
                         dir + "/port", dir + "/istekler.log"},
                        "tls")
                 .value();
    ASSERT_TRUE(server);
    ASSERT_TRUE(spinUntil([] { return fs::exists(dir + "/port"); }, 20));
    base = "https://127.0.0.1:" + readAll(dir + "/port");
  }
  static void TearDownTestSuite() {
    if (server) server->terminate();
    ::unsetenv("SSL_CERT_FILE");
  }
  void SetUp() override { ::setenv("SSL_CERT_FILE", (dir + "/ca/ca.pem").c_str(), 1); }
};

}  // namespace

// The package goes straight to the update folder, hashed on the way, never whole in memory.
TEST_F(UpdaterDownload, streamedDownload) {
  std::string body;
  for (int i = 0; body.size() < (5 << 20); ++i) body += "parça " + std::to_string(i) + "\n";
  writeAll(dir + "/www/buyuk.bin", body);
  writeAll(dir + "/www/parcali.bin", body);
  writeAll(dir + "/www/parcali.bin.chunked", "");  // no length announced
  std::string want = sh("openssl dgst -sha256 -r " + Updater::shellQuote(dir + "/www/buyuk.bin")).substr(0, 64);
  auto hex = [](const std::string& d) {
    std::string out;
    char b[3];
    for (unsigned char c : d) {
      std::snprintf(b, sizeof b, "%02x", c);
      out += b;
    }
    return out;
  };
  for (std::string name : {"buyuk.bin", "parcali.bin"}) {
    std::string folder = tempDir("indir");
    auto got = Updater::download(base + "/" + name, folder + "/paket.zip", {.size = body.size(), .disk = {}}).value();
    EXPECT_EQ(got.size, body.size()) << name;
    EXPECT_EQ(readAll(folder + "/paket.zip"), body) << name;
    EXPECT_EQ(hex(got.digest), want) << name;
    EXPECT_EQ(fs::status(folder + "/paket.zip").permissions(), fs::perms(0600)) << name;
    // one byte over the limit: refused, announced or not
    std::string over = tempDir("indir") + "/paket.zip";
    auto refused = Updater::download(base + "/" + name, over, {.size = body.size() - 1, .disk = {}});
    ASSERT_FALSE(refused) << name << ": no limit";
    EXPECT_EQ(refused.failure().message, "yanıt çok büyük (" + std::to_string(body.size() - 1) + " bayttan fazla)")
        << name;
    EXPECT_LT(fs::file_size(over), body.size()) << name;
  }
  // an answer other than 200, a file that is already there
  std::string folder = tempDir("indir");
  EXPECT_FALSE(Updater::download(base + "/yok.bin", folder + "/a", {.size = 1 << 20, .disk = {}}).ok());
  writeAll(folder + "/var", "x");
  EXPECT_FALSE(Updater::download(base + "/buyuk.bin", folder + "/var", Updater::packageLimits()).ok());
  EXPECT_EQ(readAll(folder + "/var"), "x");
  // the product's limits on this machine's disk
  auto got = Updater::download(base + "/buyuk.bin", folder + "/paket.zip", Updater::packageLimits());
  ASSERT_TRUE(got) << got.failure().logged();
  EXPECT_EQ(got.value().size, body.size());
}

// The disk under the download keeps the database's reserve: a package announced larger than the
// room beyond it is refused before any of it is written, one without a size stops at the reserve.
// The disk here is the real file's size taken from a free space it never had: every byte written
// makes the disk that much fuller.
TEST_F(UpdaterDownload, theDownloadKeepsTheDiskReserve) {
  const uint64_t MiB = uint64_t(1) << 20, total = uint64_t(8) << 30;  // reserve: 512 MiB
  std::string body(5 * MiB, 'p');
  writeAll(dir + "/www/disk.bin", body);
  writeAll(dir + "/www/disk-parcali.bin", body);
  writeAll(dir + "/www/disk-parcali.bin.chunked", "");
  struct Case {
    std::string name;
    uint64_t room;  // free beyond the reserve before the download
    std::string error;
    bool anyWritten;
  } cases[] = {
      {"disk.bin", 6 * MiB, "", true},
      {"disk-parcali.bin", 6 * MiB, "", true},
      {"disk.bin", 2 * MiB,
       "Güncelleme paketi (5 MB) diske sığmıyor: veritabanı ve günlük için en az 512 MB boş kalmalı.", false},
      {"disk-parcali.bin", 2 * MiB,
       "Güncelleme indirmesi durduruldu: diskte veritabanı ve günlük için ayrılan 512 MB payına gelindi.", true},
      {"disk.bin", 0, "Güncelleme için diskte yer yok: veritabanının ve günlüğün payı (512 MB) boş kalmalı.", false},
  };
  for (const auto& c : cases) {
    std::string path = tempDir("disk") + "/paket.zip";
    int probes = 0;
    Updater::Limits limits{.disk = [&](int fd) -> App::Result<Updater::DiskSpace> {
      ++probes;
      struct stat st {};
      EXPECT_EQ(::fstat(fd, &st), 0);
      return Updater::DiskSpace{512 * MiB + c.room - static_cast<uint64_t>(st.st_size), total};
    }};
    auto got = Updater::download(base + "/" + c.name, path, limits);
    EXPECT_GT(probes, 0) << c.name;
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.failure().logged();
      EXPECT_EQ(readAll(path), body) << c.name;
      continue;
    }
    ASSERT_FALSE(got) << c.name << " " << c.room;
    EXPECT_EQ(got.failure().message, c.error) << c.name << " " << c.room;
    uint64_t written = fs::file_size(path);
    EXPECT_EQ(written > 0, c.anyWritten) << c.name << " " << c.room;
    EXPECT_LE(written, c.room) << c.name;  // the reserve was never touched
  }
}

// A server that trickles cannot hold the update thread: the package download stops when a window
// brings less than the speed floor.
TEST_F(UpdaterDownload, aTricklingServerIsGivenUpOn) {
  writeAll(dir + "/www/yavas.bin", std::string(4096, 'y'));
  writeAll(dir + "/www/yavas.bin.trickle", "0.5");
  std::string path = tempDir("yavas") + "/paket.zip";
  auto t0 = std::chrono::steady_clock::now();
  auto got = Updater::download(base + "/yavas.bin", path, {.speed = 100, .window = 2, .disk = {}});
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.failure().message, "indirme çok yavaş: son 2 sn içinde saniyede ortalama 100 bayttan az geldi");
  EXPECT_GE(took, 2);
  EXPECT_LT(took, 10);
  // two bytes a second are enough for a floor of one
  writeAll(dir + "/www/az.bin", "abc");
  writeAll(dir + "/www/az.bin.trickle", "0.5");
  auto slowButEnough =
      Updater::download(base + "/az.bin", tempDir("yavas") + "/paket.zip", {.speed = 1, .window = 1, .disk = {}});
  EXPECT_TRUE(slowButEnough) << slowButEnough.failure().logged();
}

// A write that fails half-way (the file grows past the process's size limit) is reported as
// the error it is, after the transfer has been stopped; nothing escapes through the HTTP client.
TEST_F(UpdaterDownload, aFailingWriteStopsTheDownload) {
  writeAll(dir + "/www/cok.bin", std::string(12 << 20, 'x'));
  struct rlimit old {};
  ::getrlimit(RLIMIT_FSIZE, &old);
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 8 << 20;
  ::setrlimit(RLIMIT_FSIZE, &small);
  std::string path = tempDir("indir") + "/paket.zip";
  auto got = Updater::download(base + "/cok.bin", path, {});
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.failure().logged(), path + " yazılamadı: " + std::strerror(EFBIG));
}

// A package may be written only while the database's reserve stays free: 512 MiB, or 5 % of a
// file system larger than 10 GiB, at most 4 GiB.
TEST(UpdaterDisk, theReserveStaysFree) {
  struct Case {
    Updater::DiskSpace disk;
    uint64_t size;
    bool fits;
  } cases[] = {
      {{600 * MiB, 8 * GiB}, 88 * MiB, true},       // exactly to the reserve
      {{600 * MiB, 8 * GiB}, 88 * MiB + 1, false},  // one byte into it
      {{512 * MiB, 8 * GiB}, 0, true},              // nothing to write fits even on a full disk
      {{512 * MiB, 8 * GiB}, 1, false},
      {{100 * MiB, 8 * GiB}, 1, false},      // already below the reserve
      {{6 * GiB, 80 * GiB}, 2 * GiB, true},  // 4 GiB reserve on 80 GiB
      {{6 * GiB, 80 * GiB}, 2 * GiB + 1, false},
      {{6 * GiB, 500 * GiB}, 2 * GiB, true},  // the reserve stops growing at 4 GiB
      {{6 * GiB, 500 * GiB}, 2 * GiB + 1, false},
      {{600 * GiB, 1000 * GiB}, 1 * GiB, true},
  };
  for (const auto& c : cases) {
    auto announced = Updater::reserveRefusal(c.disk, c.size, true);
    auto arriving = Updater::reserveRefusal(c.disk, c.size, false);
    EXPECT_EQ(announced.ok(), c.fits) << c.disk.free << "/" << c.disk.total << " " << c.size;
    EXPECT_EQ(arriving.ok(), c.fits) << c.disk.free << "/" << c.disk.total << " " << c.size;
    if (!c.fits) {
      std::string reserve = std::to_string(App::diskReserve(c.disk.total) >> 20) + " MB";
      const std::string& told = announced.failure().message;
      const std::string& stopped = arriving.failure().message;
      EXPECT_NE(told.find("diske sığmıyor"), std::string::npos) << told;
      EXPECT_NE(told.find(reserve), std::string::npos) << told;
      EXPECT_NE(stopped.find("durduruldu"), std::string::npos) << stopped;
      EXPECT_NE(stopped.find(reserve), std::string::npos) << stopped;
    }
    EXPECT_EQ(Updater::spare(c.disk) >= c.size, c.fits);
  }
  EXPECT_EQ(
      Updater::reserveRefusal({700 * MiB, 8 * GiB}, 300 * MiB, true),
      App::fail("Güncelleme paketi (300 MB) diske sığmıyor: veritabanı ve günlük için en az 512 MB boş kalmalı."));
}

// Over any window the download must bring speed × window bytes; the first window is free.
TEST(UpdaterSpeed, aTricklingServerIsStoppedAfterOneWindow) {
  struct Case {
    const char* what;
    std::vector<std::pair<double, uint64_t>> samples;  // time, bytes received so far
    double stoppedAt;                                  // -1: never stopped
  } cases[] = {
      {"steady 20 KiB/s", {}, -1},
      {"one byte every 3 s", {}, 300},
      {"a burst, then nothing", {{0, 0}, {1, 50 * MiB}, {2, 50 * MiB}, {300, 50 * MiB}, {301, 50 * MiB}}, 301},
      {"nothing for the first window", {{0, 0}, {299, 0}, {300, 0}}, 300},
      {"exactly the floor", {{0, 0}, {150, 150 * 16384}, {300, 300 * 16384}, {450, 450 * 16384}}, -1},
      {"fast, then slow", {}, 0},
  };
  // the generated ones
  for (int t = 0; t <= 900; ++t) cases[0].samples.emplace_back(t, uint64_t(t) * 20 * 1024);
  for (int t = 0; t <= 900; t += 3) cases[1].samples.emplace_back(t, uint64_t(t / 3));
  for (int t = 0; t <= 600; ++t) cases[5].samples.emplace_back(t, t < 60 ? uint64_t(t) * MiB : 60 * MiB + (t - 60));
  // 60 MiB in the first minute, then a byte a second: the window that ends at 356 s holds the
  // last 4 MiB of the burst and 296 bytes, less than 300 × 16 KiB
  cases[5].stoppedAt = 356;
  for (const auto& c : cases) {
    Updater::SpeedFloor floor(16384, 300);
    double stopped = -1;
    for (auto [t, bytes] : c.samples)
      if (!floor.ok(t, bytes)) {
        stopped = t;
        break;
      }
    EXPECT_EQ(stopped, c.stoppedAt) << c.what;
  }
  Updater::SpeedFloor none(0, 300);
  EXPECT_TRUE(none.ok(0, 0));
  EXPECT_TRUE(none.ok(10000, 0));
}
