// The updater's pure decisions: when a failing version is tried again, when the till may quit for
// an update, and how long an unpacking may take (the download's are in updater_download_test).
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

TEST(UpdaterUnpack, theTimeLimitGrowsWithThePackage) {
  EXPECT_EQ(Updater::unpackSeconds(0), 120);
  EXPECT_EQ(Updater::unpackSeconds(200 * MiB), 220);
  EXPECT_EQ(Updater::unpackSeconds(Updater::packageLimit), 632);
  EXPECT_LT(Updater::unpackSeconds(10 * MiB), Updater::unpackSeconds(11 * MiB));
}
