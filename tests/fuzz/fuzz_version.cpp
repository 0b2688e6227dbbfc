// Any two version texts (the feed's and the running one's, split at the first NUL byte): the
// comparison is a strict order and never misreads a text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "UpdaterInternal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  size_t cut = all.find('\0');
  std::string_view a = all.substr(0, cut), b = cut == std::string_view::npos ? "" : all.substr(cut + 1);

  if (Updater::isNewer(a, a) || Updater::isNewer(b, b)) __builtin_trap();  // irreflexive
  if (Updater::isNewer(a, b) && Updater::isNewer(b, a)) __builtin_trap();  // asymmetric
  // one number per non-empty piece between dots
  auto parts = Updater::versionParts(a, -7);
  size_t pieces = 0, from = 0;
  while (from <= a.size()) {
    size_t dot = a.find('.', from);
    if (dot == std::string_view::npos) dot = a.size();
    if (dot > from) ++pieces;
    from = dot + 1;
  }
  if (parts.size() != pieces) __builtin_trap();
  // a version with a piece that is not a number is never newer (such a piece reads as `bad`)
  auto one = Updater::versionParts(a, 1), two = Updater::versionParts(a, 2);
  if (one != two && Updater::isNewer(a, b)) __builtin_trap();
  return 0;
}
