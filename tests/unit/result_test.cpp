// A result holds its value or its failure, never both, and a value asked of a failure comes out
// as the failure itself.
#include "Result.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

App::Result<std::string> half(int n) {
  if (n % 2) return App::fail("Tek sayı bölünemez.", std::to_string(n));
  return std::to_string(n / 2);
}

App::Result<void> check(int n) {
  if (n < 0) return App::fail("Eksi sayı.");
  return {};
}

App::Failure thrownBy(const std::function<void()>& f) {
  try {
    f();
  } catch (const App::Error& e) {
    EXPECT_EQ(e.what(), e.failure.logged());
    return e.failure;
  }
  ADD_FAILURE() << "no failure thrown";
  return {};
}

}  // namespace

TEST(Result, holdsTheValueOrTheFailure) {
  auto ok = half(8);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.value(), "4");
  EXPECT_EQ(std::move(ok).value(), "4");

  auto bad = half(7);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.failure(), (App::Failure{"Tek sayı bölünemez.", "7"}));
  EXPECT_EQ(thrownBy([&] { (void)bad.value(); }), (App::Failure{"Tek sayı bölünemez.", "7"}));
  EXPECT_EQ(thrownBy([&] { (void)std::move(bad).value(); }).message, "Tek sayı bölünemez.");

  EXPECT_TRUE(check(1));
  EXPECT_NO_THROW(check(1).value());
  auto refused = check(-1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.failure(), (App::Failure{"Eksi sayı.", ""}));
  EXPECT_EQ(thrownBy([&] { refused.value(); }).message, "Eksi sayı.");
}

// A failure passes up through a result of another type unchanged.
TEST(Result, aFailurePassesUpUnchanged) {
  auto up = [](int n) -> App::Result<void> {
    auto h = half(n);
    if (!h) return h.failure();
    return {};
  };
  EXPECT_TRUE(up(2));
  ASSERT_FALSE(up(3));
  EXPECT_EQ(up(3).failure(), (App::Failure{"Tek sayı bölünemez.", "3"}));
}

// The cashier reads a Turkish sentence: a failure's own message, or for a technical failure (the
// system's words) the general text; the log gets everything there is.
TEST(Result, theCashierSeesTurkishTheLogSeesEverything) {
  struct Case {
    const char* what;
    App::Failure failure;
    std::string shown, logged;
  };
  const Case cases[] = {
      {"message alone", App::fail("Terazi bağlı değil."), "Terazi bağlı değil.", "Terazi bağlı değil."},
      {"message and detail", App::fail("Terazi bağlı değil.", "ENOENT"), "Terazi bağlı değil.",
       "Terazi bağlı değil. (ENOENT)"},
      {"technical", App::technical("filesystem error: cannot create directories"), App::generalText,
       "filesystem error: cannot create directories"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.failure.shown(), c.shown) << c.what;
    EXPECT_EQ(c.failure.logged(), c.logged) << c.what;
    EXPECT_EQ(App::Error(c.failure).what(), c.logged) << c.what;
  }
  EXPECT_EQ(App::technical("x", App::Kind::notPlaced).kind, App::Kind::notPlaced);
  EXPECT_EQ(App::fail("Tamam.").kind, App::Kind::general);
}
