// A boot that fails in an unforeseen way still ends in the fatal alert, never in a loading page
// that waits for ever.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <system_error>

#include "App.hpp"
#include "AppInternal.hpp"
#include "StackInternal.hpp"
#include "support.hpp"

using namespace testsupport;
namespace fs = std::filesystem;

TEST(StackBoot, escapingErrorEndsInTheFatalAlert) {
  App::resetForTest();    // alerts other tests left behind go nowhere
  Stack::resetForTest();  // a boot of its own
  // the shipped files the boot checks first, then the copy of the application files, which fails
  // as when a thread cannot be created
  for (const char* tool : {"/php/php", "/pgsql/bin/pg_ctl"}) {
    fs::create_directories(fs::path(App::res() + tool).parent_path());
    fs::copy_file("/bin/true", App::res() + tool, fs::copy_options::overwrite_existing);
  }
  writeFile(App::res() + "/app/sys/srv.sys", "<?php");
  App::state().replaceFault = [](int) -> bool {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "iş parçacığı");
  };
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  std::vector<std::string> seen;
  App::setUi(App::Ui{
      .alert = [&](const std::string& text, bool critical) { seen.push_back((critical ? "HATA " : "UYARI ") + text); },
      .allowQuit = [&] { seen.push_back("izin"); },
      .terminate = [&] { seen.push_back("kapat"); },
  });
  std::atomic<int> result{-1};
  Stack::bootAhead(std::chrono::milliseconds(0));
  Stack::afterBoot([&](bool ok) { result = ok; });
  ASSERT_TRUE(spinUntil([&] { return result != -1 && seen.size() == 3; }, 20)) << result;
  App::resetForTest();
  EXPECT_EQ(result, 0);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], "izin");
  // the cashier reads a Turkish sentence; the system's words go to the log
  EXPECT_EQ(seen[1], "HATA Yerel hizmetler başlatılamadı.\n\nTanı günlüğü: " + App::logPath());
  EXPECT_EQ(seen[2], "kapat");
  EXPECT_TRUE(waitForLog([](const std::string& m) { return m.starts_with("iş parçacığı: "); }));
  EXPECT_TRUE(waitForLog([](const std::string& m) { return m == "HATA: Yerel hizmetler başlatılamadı."; }));
}
