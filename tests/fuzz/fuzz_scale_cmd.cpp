// Any request text the page may give: the escape conversion never reads past
// the text and never makes more bytes than the text has.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Scale.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto bytes = Scale::cmdBytes(text);
  if (bytes.size() > size) __builtin_trap();
  // Without a backslash the bytes go out exactly as written.
  if (text.find('\\') == std::string_view::npos && !std::equal(bytes.begin(), bytes.end(), data, data + size))
    __builtin_trap();
  (void)Scale::json({{"request", std::string(text)}});
  return 0;
}
