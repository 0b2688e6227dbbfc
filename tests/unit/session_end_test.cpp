// The till's answer to each end-of-session message, and the session manager's start-up id
// taken out of the environment.
#include <gtest/gtest.h>

#include <cstdlib>

#include "SessionEnd.hpp"

using SessionEnd::Step;

TEST(SessionEnd, OnlyTheRealEndStopsTheTill) {
  const struct {
    const char* message;
    Step step;
  } cases[] = {
      {"QueryEndSession", Step::allow},   {"CancelEndSession", Step::resume},
      {"EndSession", Step::end},          {"Stop", Step::end},
      {"endsession", Step::none},         {"", Step::none},
      {"EndSessionResponse", Step::none},
  };
  for (const auto& c : cases) EXPECT_EQ(SessionEnd::step(c.message), c.step) << c.message;
}

TEST(SessionEnd, StartupIdIsTakenOutOfTheEnvironmentOnce) {
  ::setenv("DESKTOP_AUTOSTART_ID", "10c7f3a2b9e1d4", 1);
  EXPECT_EQ(SessionEnd::startupId(), "10c7f3a2b9e1d4");
  EXPECT_EQ(std::getenv("DESKTOP_AUTOSTART_ID"), nullptr);  // children do not inherit it
  ::setenv("DESKTOP_AUTOSTART_ID", "other", 1);
  EXPECT_EQ(SessionEnd::startupId(), "10c7f3a2b9e1d4");  // the id this process was started with
  ::unsetenv("DESKTOP_AUTOSTART_ID");
}
