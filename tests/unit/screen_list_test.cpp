// Screen geometry of the web shell: the page's screen records, the customer display's frame and
// the mini badge's corner, for desktops whose origin is not the primary screen's corner.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ScreenList.hpp"

using nlohmann::json;
using ScreenList::Features;
using ScreenList::Rect;
using ScreenList::Screen;

namespace {

Screen screen(Rect frame, Rect visible, double scale = 1, std::string label = "") {
  return Screen{frame, visible, scale, std::move(label)};
}
// The visible area equals the frame, as on a screen without panels, so the avail values match the
// full ones.
Screen screen(Rect frame) {
  return screen(frame, frame);
}

std::vector<std::string> labels(const std::vector<Screen>& s) {
  std::vector<std::string> out;
  for (const auto& x : s) out.push_back(x.label);
  return out;
}

}  // namespace

TEST(ScreenList, OneScreenWithAPanelOnTop) {
  auto list = ScreenList::records({screen({0, 0, 1440, 900}, {0, 25, 1440, 875}, 1, "Yerleşik ekran")});
  ASSERT_EQ(list.size(), 1u);
  // The whole object is compared, so a missing or extra key fails as well. nlohmann::json treats 0
  // and 0.0 as equal, which is why the number type needs its own check at the end.
  EXPECT_EQ(list[0], json({{"left", 0.0},
                           {"top", 0.0},
                           {"width", 1440.0},
                           {"height", 900.0},
                           {"availLeft", 0.0},
                           {"availTop", 25.0},
                           {"availWidth", 1440.0},
                           {"availHeight", 875.0},
                           {"isPrimary", true},
                           {"isInternal", false},
                           {"devicePixelRatio", 1.0},
                           {"label", "Yerleşik ekran"}}));
  // lengths are numbers with a fraction part on the page side, not integers
  EXPECT_TRUE(list[0]["left"].is_number_float());
}

TEST(ScreenList, RecordsCountFromThePrimaryScreensCorner) {
  struct Case {
    const char* name;
    std::vector<Screen> screens;  // primary first
    // Pairs are (left, top). Both vectors need one entry for each screen, because the loop below
    // indexes them without a check.
    std::vector<std::pair<double, double>> leftTop;
    std::vector<std::pair<double, double>> availLeftTop;
  };
  // Expected values are the desktop position minus the corner of the primary's frame, not of its
  // visible area. With the primary at x 960, a screen at x 0 gets left 0 - 960 = -960, while the
  // primary's visible top stays 30 - 0 = 30.
  const Case cases[] = {
      // the desktop's origin is the left screen's corner, not the primary's
      {"second screen to the left",
       {screen({960, 0, 960, 1080}, {960, 30, 948, 1050}), screen({0, 0, 960, 1080})},
       {{0, 0}, {-960, 0}},
       {{0, 30}, {-960, 0}}},
      {"second screen above",
       {screen({0, 540, 1920, 540}, {0, 570, 1920, 510}), screen({0, 0, 1920, 540})},
       {{0, 0}, {0, -540}},
       {{0, 30}, {0, -540}}},
      // bottom edges aligned, the other one taller: negative top by the difference in height
      {"taller screen aligned at the bottom",
       {screen({0, 200, 1440, 900}), screen({1440, 0, 1920, 1100})},
       {{0, 0}, {1440, -200}},
       {{0, 0}, {1440, -200}}},
      {"right and below",
       {screen({0, 0, 1280, 1024}), screen({1280, 1024, 800, 600}, {1280, 1050, 800, 574})},
       {{0, 0}, {1280, 1024}},
       {{0, 0}, {1280, 1050}}},
  };
  for (const auto& c : cases) {
    auto list = ScreenList::records(c.screens);
    ASSERT_EQ(list.size(), c.screens.size()) << c.name;
    for (size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(list[i]["left"], c.leftTop[i].first) << c.name << " #" << i;
      EXPECT_EQ(list[i]["top"], c.leftTop[i].second) << c.name << " #" << i;
      EXPECT_EQ(list[i]["availLeft"], c.availLeftTop[i].first) << c.name << " #" << i;
      EXPECT_EQ(list[i]["availTop"], c.availLeftTop[i].second) << c.name << " #" << i;
      EXPECT_EQ(list[i]["width"], c.screens[i].frame.width) << c.name;
      EXPECT_EQ(list[i]["availHeight"], c.screens[i].visible.height) << c.name;
      EXPECT_EQ(list[i]["isPrimary"], i == 0) << c.name;
      EXPECT_EQ(list[i]["isInternal"], false) << c.name;
    }
  }
}

TEST(ScreenList, NoScreensGiveAnEmptyList) {
  auto list = ScreenList::records({});
  // empty() also holds for a JSON null, so the type is checked too: the result must be [] and not
  // null.
  EXPECT_TRUE(list.is_array());
  EXPECT_TRUE(list.empty());
}

TEST(ScreenList, ScaleAndNameAreCarried) {
  auto list = ScreenList::records({screen({0, 0, 1280, 800}, {0, 0, 1280, 800}, 2, "VNC-0"),
                                   screen({1280, 0, 1920, 1080}, {1280, 0, 1920, 1080}, 1, "")});
  EXPECT_EQ(list[0]["devicePixelRatio"], 2.0);
  EXPECT_EQ(list[0]["label"], "VNC-0");
  EXPECT_EQ(list[1]["devicePixelRatio"], 1.0);
  EXPECT_EQ(list[1]["label"], "");
}

TEST(ScreenList, PrimaryComesFirstOthersKeepTheirOrder) {
  std::vector<Screen> s{screen({0, 0, 1, 1}, {}, 1, "a"), screen({1, 0, 1, 1}, {}, 1, "b"),
                        screen({2, 0, 1, 1}, {}, 1, "c"), screen({3, 0, 1, 1}, {}, 1, "d")};
  using V = std::vector<std::string>;
  // The chosen screen moves to the front and the rest keep their order; swapping c with a would
  // give c, b, a, d instead.
  EXPECT_EQ(labels(ScreenList::primaryFirst(s, 2)), (V{"c", "a", "b", "d"}));
  EXPECT_EQ(labels(ScreenList::primaryFirst(s, 3)), (V{"d", "a", "b", "c"}));
  EXPECT_EQ(labels(ScreenList::primaryFirst(s, 0)), (V{"a", "b", "c", "d"}));
  // Without an index, or with one past the end, the order is left alone.
  EXPECT_EQ(labels(ScreenList::primaryFirst(s, std::nullopt)), (V{"a", "b", "c", "d"}));
  EXPECT_EQ(labels(ScreenList::primaryFirst(s, 9)), (V{"a", "b", "c", "d"}));  // out of range
  EXPECT_TRUE(ScreenList::primaryFirst({}, 0).empty());
}

// A request counts from the primary's corner, the result is in desktop coordinates. Unusable
// values get defaults, sides are held between 100 and the desktop's size, and the frame is moved
// inside the box around the screens. If part of it would still lie on no screen, it goes onto the
// screen it overlaps most and is cut to that screen.
TEST(ScreenList, CustomerDisplayFrame) {
  // NaN compares false with everything, so a plain range check could let it through; it has to
  // count as not given.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // primary on the right, the second screen to its left
  const std::vector<Screen> left{screen({960, 0, 960, 1080}), screen({0, 0, 960, 1080})};
  // primary at the bottom, the second screen above it
  const std::vector<Screen> above{screen({0, 540, 1920, 540}), screen({0, 0, 1920, 540})};
  // one screen whose corner is not the desktop's origin
  const std::vector<Screen> one{screen({100, 50, 1920, 1080})};
  // a 1920x1080 primary with a 960x540 screen to its left, top edges aligned
  const std::vector<Screen> small{screen({960, 0, 1920, 1080}), screen({0, 0, 960, 540})};
  // two screens with 100 points between them
  const std::vector<Screen> gap{screen({0, 0, 1000, 800}), screen({1100, 0, 1000, 800})};
  struct Case {
    const char* name;
    const std::vector<Screen>* screens;
    Features f;
    Rect want;
  };
  // Sticking out at the bottom: the lower edge is 50 + 1080 = 1130, so y becomes 1130 - 600 = 530.
  // Defaults on the left pair would end at 960 + 1024 = 1984, so x moves to 1920 - 1024 = 896.
  // Across the gap, x 900 to 1500 overlaps the first screen by 100 and the second by 400, so the
  // second wins.
  const Case cases[] = {
      {"the whole second screen", &left, {-960, 0, 960, 1080}, {0, 0, 960, 1080}},
      {"part of the second screen", &left, {-900, 100, 800, 600}, {60, 100, 800, 600}},
      {"on the primary", &left, {10, 20, 640, 480}, {970, 20, 640, 480}},
      {"screen above", &above, {0, -540, 1920, 540}, {0, 0, 1920, 540}},
      {"defaults", &one, {}, {100, 50, 1024, 768}},
      {"zero sizes count as not given", &one, {0, 0, 0, 0}, {100, 50, 1024, 768}},
      {"negative sizes count as not given", &one, {10, 10, -5, -1}, {110, 60, 1024, 768}},
      {"huge sizes: at most the desktop", &one, {0, 0, 1e9, 99999999}, {100, 50, 1920, 1080}},
      {"tiny sizes: at least 100", &one, {0, 0, 3, 99}, {100, 50, 100, 100}},
      {"off to the right: back inside", &one, {5000, 0, 800, 600}, {1220, 50, 800, 600}},
      {"off to the top left: back inside", &one, {-5000, -5000, 800, 600}, {100, 50, 800, 600}},
      {"sticking out at the bottom", &one, {0, 1000, 800, 600}, {100, 530, 800, 600}},
      {"defaults near the right edge move in", &left, {}, {896, 0, 1024, 768}},
      {"not numbers: defaults", &one, {nan, inf, nan, -inf}, {100, 50, 1024, 768}},
      {"only a size", &left, {std::nullopt, std::nullopt, 500, 400}, {960, 0, 500, 400}},
      // a small second screen beside a large primary leaves a part of the box without a screen
      {"into the empty corner: onto the small screen", &small, {-960, 0, 960, 1080}, {0, 0, 960, 540}},
      {"mostly on the primary: onto the primary", &small, {-100, 600, 800, 400}, {960, 600, 800, 400}},
      {"across both where both are: kept", &small, {-300, 0, 600, 500}, {660, 0, 600, 500}},
      {"wider than the desktop: the primary", &small, {-5000, 700, 1e9, 300}, {960, 700, 1920, 300}},
      {"across a gap: onto the screen it overlaps most", &gap, {900, 0, 600, 400}, {1100, 0, 600, 400}},
  };
  // In the small arrangement, x 0 to 960 below y 540 is empty. A request at x -100, y 600 starts
  // at 860, inside that corner, and moves to 960; the one at x -300 ends at y 500 and is kept.
  for (const auto& c : cases) EXPECT_EQ(ScreenList::customerFrame(c.f, *c.screens), c.want) << c.name;

  // without any screen only the sizes are kept sane
  EXPECT_EQ(ScreenList::customerFrame({}, {}), (Rect{0, 0, 1024, 768}));
  // With no screen there is no corner to add, so the position stays as asked; the width is capped
  // at 16384 and the height raised to 100.
  EXPECT_EQ(ScreenList::customerFrame({-20, 30, 1e12, 1}, {}), (Rect{-20, 30, 16384, 100}));
  // a desktop smaller than the minimum side still holds the window
  EXPECT_EQ(ScreenList::customerFrame({0, 0, 500, 500}, {screen({0, 0, 80, 60})}), (Rect{0, 0, 80, 60}));
}

TEST(ScreenList, CoveredMeansEveryPointIsOnAScreen) {
  // The box around both screens is 2880 by 1080, but x 0 to 960 below y 540 belongs to no screen,
  // so being inside the box is not enough.
  const std::vector<Screen> small{screen({960, 0, 1920, 1080}), screen({0, 0, 960, 540})};
  struct Case {
    Rect r;
    bool want;
  };
  // 2800 + 81 = 2881 is one past the right edge. The 2000 wide rectangle crosses the seam at x 960
  // but ends at y 400, above the empty corner.
  const Case cases[] = {
      {{0, 0, 960, 540}, true},       // exactly the small screen
      {{100, 100, 2000, 300}, true},  // across both screens
      {{0, 0, 960, 541}, false},      // one row below the small screen
      {{0, 540, 10, 10}, false},      // wholly in the empty corner
      {{2800, 0, 81, 10}, false},     // past the right edge
      {{960, 0, 1920, 1080}, true},   // the primary
      {{0, 0, 0, 100}, false},        // no area
      {{-1, 0, 100, 100}, false},     // left of everything
  };
  for (const auto& c : cases)
    EXPECT_EQ(ScreenList::covered(c.r, small), c.want)
        << c.r.x << "," << c.r.y << " " << c.r.width << "x" << c.r.height;
  // Without screens nothing is covered. In the overlapping pair below, the two overlaps add up to
  // 20000 against an area of 15000, so comparing their sum for equality would be wrong.
  EXPECT_FALSE(ScreenList::covered({0, 0, 10, 10}, {}));
  // two screens that overlap each other still cover their union
  EXPECT_TRUE(ScreenList::covered({0, 0, 150, 100}, {screen({0, 0, 100, 100}), screen({50, 0, 100, 100})}));
}

TEST(ScreenList, CustomerDisplayAfterTheScreensChanged) {
  const Rect primary{960, 0, 960, 1080}, second{0, 0, 960, 1080};
  const std::vector<Screen> both{screen(primary), screen(second)}, alone{screen(primary)};
  const std::vector<Screen> above{screen({0, 540, 1920, 540}), screen({0, 0, 1920, 540})};
  struct Case {
    const char* name;
    const std::vector<Screen>* screens;
    Rect current;
    // No value means the window stays where it is.
    std::optional<Rect> want;
  };
  // A frame stays if it is wholly on screens and, where a second screen exists, not only on the
  // primary. Otherwise it goes to the corner of the second screen, or of a lone primary, cut to
  // fit: 1500x1200 becomes 960x1080. The frame at x 896 stays because 64 of its width is on the
  // second screen.
  const Case cases[] = {
      {"second screen unplugged: onto the primary", &alone, {0, 0, 960, 1080}, Rect{960, 0, 960, 1080}},
      {"larger than the primary: cut to it", &alone, {0, 0, 1500, 1200}, Rect{960, 0, 960, 1080}},
      {"already on the primary alone: stays", &alone, {1000, 100, 640, 480}, std::nullopt},
      {"second screen back: onto it", &both, {960, 0, 960, 1080}, Rect{0, 0, 960, 1080}},
      {"on the second screen: stays", &both, {60, 100, 800, 600}, std::nullopt},
      {"across both screens: stays", &both, {896, 0, 1024, 768}, std::nullopt},
      {"off every screen: onto the second", &both, {-2000, 0, 800, 600}, Rect{0, 0, 800, 600}},
      {"only on the primary, second above: onto it", &above, {0, 600, 960, 400}, Rect{0, 0, 960, 400}},
  };
  for (const auto& c : cases) EXPECT_EQ(ScreenList::customerAfterChange(c.current, *c.screens), c.want) << c.name;
  EXPECT_EQ(ScreenList::customerAfterChange({0, 0, 10, 10}, {}), std::nullopt);
}

TEST(ScreenList, CustomerDisplayStaysOffTheMainWindowsScreen) {
  // the primary was swapped: the left screen is primary now, the till's window still on the right one
  const Rect left{0, 0, 960, 1080}, right{960, 0, 960, 1080};
  const std::vector<Screen> swapped{screen(left), screen(right)},
      three{screen(left), screen(right), screen({1920, 0, 1280, 1024})};
  struct Case {
    const char* name;
    const std::vector<Screen>* screens;
    // want is the frame to use in either case: the display's own frame, unchanged, when it may
    // stay.
    Rect display, main, want;
  };
  // The display moves only if it lies more on the main window's screen than on another; the target
  // is the first listed screen that is not the main window's. At x 200, a width of 1024 puts 760
  // on the left screen and 264 on the right, so it moves and is cut to 960.
  const Case cases[] = {
      {"on the main window's screen (the primary): onto the other", &swapped, left, left, right},
      {"on the main window's screen (not primary): onto the primary", &swapped, right, right, left},
      {"mostly on the main window's screen: onto the other, cut to it",
       &swapped,
       {200, 0, 1024, 768},
       left,
       {960, 0, 960, 768}},
      {"already on the other screen: stays", &swapped, {100, 100, 640, 480}, right, {100, 100, 640, 480}},
      {"as much on both screens: stays", &swapped, {0, 200, 1920, 768}, left, {0, 200, 1920, 768}},
      {"main window on the second of three: onto the primary", &three, {1000, 0, 800, 600}, right, {0, 0, 800, 600}},
      {"main window on the primary of three: onto the second", &three, {10, 10, 800, 600}, left, {960, 0, 800, 600}},
  };
  for (const auto& c : cases) EXPECT_EQ(ScreenList::awayFrom(c.display, c.main, *c.screens), c.want) << c.name;
  // one screen: the display goes where it was asked
  EXPECT_EQ(ScreenList::awayFrom(left, left, {screen(left)}), left);
  EXPECT_EQ(ScreenList::awayFrom(left, left, {}), left);
}

TEST(ScreenList, MiniBadgeSitsInTheTopRightCornerOfTheVisibleArea) {
  // The badge is 240x90, flush with the top and right edges of the visible area: x is 960 + 948 -
  // 240 = 1668. With a negative origin the same sum gives -1280 + 1280 - 240 = -240.
  EXPECT_EQ(ScreenList::miniFrame({960, 30, 948, 1050}), (Rect{1668, 30, 240, 90}));
  EXPECT_EQ(ScreenList::miniFrame({0, 0, 1920, 1080}), (Rect{1680, 0, 240, 90}));
  EXPECT_EQ(ScreenList::miniFrame({-1280, -100, 1280, 1024}), (Rect{-240, -100, 240, 90}));
}
