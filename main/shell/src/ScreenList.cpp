/*
 * Computes window frames and the page's screen list from plain rectangles, without keeping state
 * between calls. The functions that take a primary expect the list to have been through
 * primaryFirst, since they treat the front element as the primary. customerFrame turns a page
 * request into a frame, customerAfterChange corrects an existing one when the screens change, and
 * awayFrom moves one off the main window's screen. They share the small overlap, inside and
 * covered tests, so all of them judge a position by the same geometry.
 */
#include "ScreenList.hpp"

#include <algorithm>
#include <cmath>

namespace ScreenList {

std::vector<Screen> primaryFirst(std::vector<Screen> screens, std::optional<size_t> primary) {
  // Rotating just the range up to the primary keeps the others in order: with index 2, A B C D
  // becomes C A B D.
  if (primary && *primary < screens.size() && *primary != 0)
    std::rotate(screens.begin(), screens.begin() + static_cast<std::ptrdiff_t>(*primary),
                screens.begin() + static_cast<std::ptrdiff_t>(*primary) + 1);
  return screens;
}

nlohmann::json records(const std::vector<Screen>& screens) {
  auto list = nlohmann::json::array();
  if (screens.empty()) return list;
  // Subtracting this origin can give negative positions: with the primary at x 1920, a screen at x
  // 0 is reported with left -1920.
  const double ox = screens.front().frame.x, oy = screens.front().frame.y;
  for (size_t i = 0; i < screens.size(); ++i) {
    const Screen& s = screens[i];
    list.push_back({
        {"left", s.frame.x - ox},
        {"top", s.frame.y - oy},
        {"width", s.frame.width},
        {"height", s.frame.height},
        {"availLeft", s.visible.x - ox},
        {"availTop", s.visible.y - oy},
        {"availWidth", s.visible.width},
        {"availHeight", s.visible.height},
        {"isPrimary", i == 0},
        {"isInternal", false},
        {"devicePixelRatio", s.scale},
        {"label", s.label},
    });
  }
  return list;
}

namespace {

// A finite value, or none.
std::optional<double> finite(const std::optional<double>& v) {
  // NaN and infinity count as not given, so the caller's default applies and they stay out of the
  // arithmetic.
  if (v && std::isfinite(*v)) return v;
  return std::nullopt;
}

double clampTo(double v, double lo, double hi) {
  // The lower bound wins when the bounds cross, so callers must keep lo at or below hi.
  return std::max(lo, std::min(v, hi));
}

double overlap(const Rect& a, const Rect& b) {
  double w = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
  double h = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
  // Both spans must be positive: two negative ones would otherwise multiply to a positive area for
  // rectangles that lie apart.
  return w > 0 && h > 0 ? w * h : 0;
}

bool inside(const Rect& r, const Rect& s) {
  return r.x >= s.x && r.y >= s.y && r.x + r.width <= s.x + s.width && r.y + r.height <= s.y + s.height;
}

// The frame kept inside the screen: each side at most the screen's, moved in where it sticks out.
Rect within(const Rect& r, const Rect& s) {
  double w = std::min(r.width, s.width), h = std::min(r.height, s.height);
  return Rect{clampTo(r.x, s.x, s.x + s.width - w), clampTo(r.y, s.y, s.y + s.height - h), w, h};
}

}  // namespace

bool covered(const Rect& r, const std::vector<Screen>& screens) {
  // Written as a negated comparison so that a NaN side is refused as well.
  if (!(r.width > 0) || !(r.height > 0)) return false;
  // Cut the rectangle along every screen edge that crosses it: each piece is then either wholly
  // on a screen or wholly off every screen, and its centre tells which.
  std::vector<double> xs{r.x, r.x + r.width}, ys{r.y, r.y + r.height};
  for (const Screen& s : screens) {
    for (double x : {s.frame.x, s.frame.x + s.frame.width})
      if (x > r.x && x < r.x + r.width) xs.push_back(x);
    for (double y : {s.frame.y, s.frame.y + s.frame.height})
      if (y > r.y && y < r.y + r.height) ys.push_back(y);
  }
  std::sort(xs.begin(), xs.end());
  std::sort(ys.begin(), ys.end());
  for (size_t i = 0; i + 1 < xs.size(); ++i) {
    for (size_t j = 0; j + 1 < ys.size(); ++j) {
      // Screens side by side share an edge, which is then listed twice and yields an empty piece.
      // With screens meeting at 1920 and a frame from 1800 to 2200, the cuts are 1800, 1920, 1920,
      // 2200; the middle piece is skipped.
      if (xs[i + 1] <= xs[i] || ys[j + 1] <= ys[j]) continue;
      double cx = (xs[i] + xs[i + 1]) / 2, cy = (ys[j] + ys[j + 1]) / 2;
      bool on = std::any_of(screens.begin(), screens.end(), [&](const Screen& s) {
        return cx > s.frame.x && cx < s.frame.x + s.frame.width && cy > s.frame.y && cy < s.frame.y + s.frame.height;
      });
      if (!on) return false;
    }
  }
  return true;
}

Rect onScreen(const Rect& window, const Rect& screen) {
  return Rect{screen.x, screen.y, std::min(window.width, screen.width), std::min(window.height, screen.height)};
}

std::optional<Rect> customerAfterChange(const Rect& current, const std::vector<Screen>& screens) {
  if (screens.empty()) return std::nullopt;
  const Rect& primary = screens.front().frame;
  if (screens.size() == 1) {
    if (inside(current, primary)) return std::nullopt;
    return onScreen(current, primary);
  }
  if (covered(current, screens) && !inside(current, primary)) return std::nullopt;
  return onScreen(current, screens[1].frame);
}

Rect customerFrame(const Features& f, const std::vector<Screen>& screens) {
  auto width = finite(f.width), height = finite(f.height);
  double w = width && *width > 0 ? *width : customerWidth;
  double h = height && *height > 0 ? *height : customerHeight;
  double left = finite(f.left).value_or(0), top = finite(f.top).value_or(0);
  if (screens.empty()) {
    // No screen to measure against: only the sizes are kept sane.
    constexpr double most = 16384;
    return Rect{clampTo(left, -most, most), clampTo(top, -most, most), clampTo(w, minSide, most),
                clampTo(h, minSide, most)};
  }
  Rect box = screens.front().frame;
  for (const Screen& s : screens) {
    // The far edges are taken before box.x and box.y move, because the box's width and height are
    // relative to its old corner.
    double x2 = std::max(box.x + box.width, s.frame.x + s.frame.width);
    double y2 = std::max(box.y + box.height, s.frame.y + s.frame.height);
    box.x = std::min(box.x, s.frame.x);
    box.y = std::min(box.y, s.frame.y);
    box.width = x2 - box.x;
    box.height = y2 - box.y;
  }
  // On a desktop narrower than 100 the lower bound drops to the desktop's own width, which keeps
  // the bounds from crossing.
  w = clampTo(w, std::min(minSide, box.width), box.width);
  h = clampTo(h, std::min(minSide, box.height), box.height);
  // Page coordinates become window-system ones by adding the primary's corner.
  double x = screens.front().frame.x + left, y = screens.front().frame.y + top;
  // Needs the clamped width: w is at most the box's width, so the upper bound never falls below
  // box.x.
  x = clampTo(x, box.x, box.x + box.width - w);
  y = clampTo(y, box.y, box.y + box.height - h);
  Rect r{x, y, w, h};
  if (covered(r, screens)) return r;
  // Partly over a part of the box with no screen: onto the screen it overlaps most (the first
  // of equals), or the primary when it overlaps none.
  const Screen* best = &screens.front();
  for (const Screen& s : screens)
    if (overlap(r, s.frame) > overlap(r, best->frame)) best = &s;
  // Example: 1920x1080 at 0,0 and 1280x720 at 1920,0, with 1024x768 asked at 2000,500. The box
  // moves y to 312, the frame reaches below the second screen, and it ends as 1024x720 at 2000,0.
  return within(r, best->frame);
}

Rect awayFrom(const Rect& frame, const Rect& mainWindow, const std::vector<Screen>& screens) {
  if (screens.size() < 2) return frame;
  size_t mainAt = 0;
  // The strict comparison keeps the first of equals, and the primary when the main window overlaps
  // no screen.
  for (size_t i = 1; i < screens.size(); ++i)
    if (overlap(mainWindow, screens[i].frame) > overlap(mainWindow, screens[mainAt].frame)) mainAt = i;
  const double onMain = overlap(frame, screens[mainAt].frame);
  // Equality counts as staying, so a frame that overlaps no screen at all (0 against 0) is
  // returned unchanged.
  for (size_t i = 0; i < screens.size(); ++i)
    if (i != mainAt && overlap(frame, screens[i].frame) >= onMain) return frame;
  return onScreen(frame, screens[mainAt == 0 ? 1 : 0].frame);
}

// A visible area 1920 wide starting at 0,27 puts the badge at 1680,27.
Rect miniFrame(const Rect& visible) {
  return Rect{visible.x + visible.width - miniWidth, visible.y, miniWidth, miniHeight};
}

}  // namespace ScreenList
