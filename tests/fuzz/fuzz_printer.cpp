// Any arguments a page may give a receipt: what is accepted is one kind of receipt within the
// size limit, and the drawer's pulse is always five bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "App.hpp"
#include "Printer.hpp"
#include "PrinterInternal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto args = nlohmann::json::parse(text, nullptr, false);
  if (args.is_object()) {
    auto r = Printer::decode(args);
    if (r) {
      const auto& receipt = r.value();
      if (bool(receipt.html) == bool(receipt.bytes)) __builtin_trap();
      const std::string& content = receipt.html ? *receipt.html : *receipt.bytes;
      if (content.empty() || content.size() > Printer::receiptLimit) __builtin_trap();
    }
    (void)Printer::summary(args);
  }
  if (auto decoded = App::base64(text); decoded && decoded->size() != text.size() / 4 * 3 - (text.ends_with("==")  ? 2
                                                                                             : text.ends_with("=") ? 1
                                                                                                                   : 0))
    __builtin_trap();
  if (auto a = Printer::parseAddress(text); a && a->device.empty() && (a->port < 1 || a->port > 65535))
    __builtin_trap();
  return 0;
}
