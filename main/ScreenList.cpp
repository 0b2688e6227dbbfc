#include "ScreenList.hpp"

#include <algorithm>
#include <cmath>

namespace ScreenList {

std::vector<Screen> primaryFirst(std::vector<Screen> screens, std::optional<size_t> primary) {
  if (primary && *primary < screens.size() && *primary != 0)
    std::rotate(screens.begin(), screens.begin() + static_cast<std::ptrdiff_t>(*primary),
                screens.begin() + static_cast<std::ptrdiff_t>(*primary) + 1);
  return screens;
}

nlohmann::json records(const std::vector<Screen>& screens) {
  auto list = nlohmann::json::array();
  if (screens.empty()) return list;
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
  if (v && std::isfinite(*v)) return v;
  return std::nullopt;
}

double clampTo(double v, double lo, double hi) {
  return std::max(lo, std::min(v, hi));
}

}  // namespace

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
    double x2 = std::max(box.x + box.width, s.frame.x + s.frame.width);
    double y2 = std::max(box.y + box.height, s.frame.y + s.frame.height);
    box.x = std::min(box.x, s.frame.x);
    box.y = std::min(box.y, s.frame.y);
    box.width = x2 - box.x;
    box.height = y2 - box.y;
  }
  w = clampTo(w, std::min(minSide, box.width), box.width);
  h = clampTo(h, std::min(minSide, box.height), box.height);
  double x = screens.front().frame.x + left, y = screens.front().frame.y + top;
  x = clampTo(x, box.x, box.x + box.width - w);
  y = clampTo(y, box.y, box.y + box.height - h);
  return Rect{x, y, w, h};
}

Rect miniFrame(const Rect& visible) {
  return Rect{visible.x + visible.width - miniWidth, visible.y, miniWidth, miniHeight};
}

}  // namespace ScreenList
