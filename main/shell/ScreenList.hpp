// Screen geometry of the web shell without GTK: the page's screen list, the place of the
// customer display and of the mini badge. The window system's coordinates start at the top-left
// corner of its whole desktop; the page counts from the top-left corner of the primary screen.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace ScreenList {

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

struct Screen {
  Rect frame;         // the whole screen
  Rect visible;       // without panels and docks
  double scale = 1;   // pixels per point
  std::string label;  // the screen's name
};

// The screens with the primary one first, the others in their order. Without a primary (or an
// index out of range) the first screen counts as primary.
std::vector<Screen> primaryFirst(std::vector<Screen> screens, std::optional<size_t> primary);

// One record per screen (the first one is the primary), with the keys of the web platform's
// detailed screen description, measured from the primary screen's top-left corner.
nlohmann::json records(const std::vector<Screen>& screens);

// What the page asked for with window.open: left, top, width and height in page coordinates;
// a size that is not positive counts as not given.
struct Features {
  std::optional<double> left, top, width, height;
};

// Defaults of the customer display.
constexpr double customerWidth = 1024, customerHeight = 768;
// The smallest side a customer display window gets.
constexpr double minSide = 100;

// The customer display's frame in window-system coordinates, for screens listed primary first.
// Missing values take the defaults (1024 x 768 at the primary's corner). Each side is kept
// between 100 and the extent of the desktop (the box around every screen), and the window is
// moved, if need be, so that it lies inside that box: a page cannot put the display off every
// screen or ask for a window larger than the desktop. Where the screens do not fill that box
// (screens of different sizes, a gap between them), a frame that would reach a part with no
// screen under it goes onto the one screen it overlaps most instead (see onScreen).
Rect customerFrame(const Features& features, const std::vector<Screen>& screens);

// Every point of the rectangle lies on one of the screens.
bool covered(const Rect& r, const std::vector<Screen>& screens);

// A window of this size on one screen: at the screen's top-left corner when it is moved there
// from elsewhere, each side at most the screen's.
Rect onScreen(const Rect& window, const Rect& screen);

// Where the customer display goes after the screens have changed, for screens listed primary
// first; none when it stays. With a second screen it belongs there: it stays while it is wholly
// on the screens and not only on the primary, else it moves to the second screen. With the
// primary alone it stays while it is on it, else it moves there. No screens: it stays.
std::optional<Rect> customerAfterChange(const Rect& current, const std::vector<Screen>& screens);

// The customer display faces the customer, so it stays off the screen that shows the till's main
// window: with another screen there, a frame that lies more on the main window's screen (the one the
// main window overlaps most) than on any other goes onto the first other screen, at its top-left
// corner with each side at most that screen's. One screen, a frame as much on another screen (one
// that spans the desktop) or already elsewhere: unchanged.
Rect awayFrom(const Rect& frame, const Rect& mainWindow, const std::vector<Screen>& screens);

// The mini badge: 240 x 90 at the top-right corner of the visible area.
constexpr double miniWidth = 240, miniHeight = 90;
Rect miniFrame(const Rect& visible);

}  // namespace ScreenList
