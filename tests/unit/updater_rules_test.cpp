// The updater's pure decisions: when a failing version is tried again, when the till may quit for
// an update, what the disk's reserve lets a download write, when a download is too slow, and how
// long an unpacking may take.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "UpdaterInternal.hpp"

namespace {
constexpr double minute = 60, hour = 3600, day = 86400;
constexpr uint64_t MiB = uint64_t(1) << 20, GiB = uint64_t(1) << 30;
}  // namespace

TEST(UpdaterBackoff, doublesFromOneIntervalUpToADay) {
  struct Case {
    int failures;
    double wait;
  } cases[] = {
      {1, 30 * minute}, {2, hour}, {3, 2 * hour}, {4, 4 * hour}, {5, 8 * hour},
      {6, 16 * hour},   {7, day},  {8, day},      {40, day},  // no overflow however long a release stays bad
  };
  for (const auto& c : cases) EXPECT_EQ(Updater::backoff(c.failures, 30 * minute, day), c.wait) << c.failures;
  // the tests' shortened rhythm keeps the shape
  EXPECT_EQ(Updater::backoff(4, 3, 144), 24);
  EXPECT_EQ(Updater::backoff(9, 3, 144), 144);
}

TEST(UpdaterBackoff, waitsForTheLog) {
  struct Case {
    double seconds;
    const char* text;
  } cases[] = {
      {3, "3 sn"},    {59.9, "59 sn"},    {60, "1 dk"},   {30 * minute, "30 dk"}, {90 * minute, "90 dk"},
      {hour, "1 sa"}, {2 * hour, "2 sa"}, {day, "24 sa"}, {hour + 1, "60 dk"},
  };
  for (const auto& c : cases) EXPECT_EQ(Updater::waitText(c.seconds), c.text) << c.seconds;
}

// The quit for an update waits while the cashier may be at the till.
TEST(UpdaterQuit, waitsForAnOpenSaleAndForATillThatWasShown) {
  using Updater::InUse;
  struct Case {
    bool hiddenAtStart, hiddenNow, saleOpen;
    InUse why;
  } cases[] = {
      {false, false, false, InUse::no},    // visible till, no sale
      {false, false, true, InUse::sale},   // a sale opened during the download
      {false, true, false, InUse::no},     // hidden since: nobody is at it
      {false, true, true, InUse::sale},    // hidden with a sale open: the sale still counts
      {true, true, false, InUse::no},      // hidden all along
      {true, false, false, InUse::shown},  // shown since the check began: in use
      {true, false, true, InUse::sale},   {true, true, true, InUse::sale},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Updater::inUse(c.hiddenAtStart, c.hiddenNow, c.saleOpen), c.why)
        << c.hiddenAtStart << c.hiddenNow << c.saleOpen;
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

TEST(UpdaterUnpack, theTimeLimitGrowsWithThePackage) {
  EXPECT_EQ(Updater::unpackSeconds(0), 120);
  EXPECT_EQ(Updater::unpackSeconds(200 * MiB), 220);
  EXPECT_EQ(Updater::unpackSeconds(Updater::packageLimit), 632);
  EXPECT_LT(Updater::unpackSeconds(10 * MiB), Updater::unpackSeconds(11 * MiB));
}
