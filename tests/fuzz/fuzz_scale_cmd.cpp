// Any request text the page may give: the escape conversion never reads past
// the text and never makes more bytes than the text has. The same text as a
// line framing is either refused with the Turkish message or one of the forms.
#include <termios.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Scale.hpp"
#include "ScaleInternal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto bytes = Scale::cmdBytes(text);
  if (bytes.size() > size) __builtin_trap();
  // Without a backslash the bytes go out exactly as written.
  if (text.find('\\') == std::string_view::npos && !std::equal(bytes.begin(), bytes.end(), data, data + size))
    __builtin_trap();
  (void)Scale::json({{"request", std::string(text)}});

  auto framing = Scale::lineFormat(std::string(text));
  if (!framing) {
    if (framing.failure().message.rfind("Hat biçimi tanınmadı: '", 0) != 0) __builtin_trap();
    return 0;
  }
  const auto& f = framing.value();
  if (f && !((f->dataBits == 8 && f->parity == 'N') || f->parity == 'E' || f->parity == 'O')) __builtin_trap();
  if (f && ((f->dataBits != 7 && f->dataBits != 8) || (f->stopBits != 1 && f->stopBits != 2))) __builtin_trap();
  termios t{};
  t.c_cflag = CRTSCTS;
  Scale::applyFormat(t, f);
  if (t.c_cflag & CRTSCTS) __builtin_trap();
  return 0;
}
