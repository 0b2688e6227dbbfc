// Any bytes a scale may send: the weight extraction, its conversion to
// thousandths and the preview must hold their shape and never misbehave.
#include <cstddef>
#include <cstdint>
#include <span>

#include "Scale.hpp"
#include "ScaleInternal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);

  if (auto w = Scale::parseWeight(in)) {
    size_t points = 0, digits = 0;
    for (char c : *w) {
      if (c == '.')
        ++points;
      else if (c >= '0' && c <= '9')
        ++digits;
      else
        __builtin_trap();  // never a sign or anything else
    }
    if (points != 1 || digits == 0) __builtin_trap();
    if (auto g = Scale::weightValue(*w)) {
      if (!(*g >= 0)) __builtin_trap();
      if (auto mg = Scale::thousandths(*g); mg && *mg < 0) __builtin_trap();
    }
  }

  auto s = Scale::sample(in);
  if (s.size() != (size < 48 ? size : 48)) __builtin_trap();
  for (char c : s)
    if (c < 0x20 || c > 0x7E) __builtin_trap();
  return 0;
}
