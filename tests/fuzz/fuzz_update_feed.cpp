// Any answer the update feed address may give: the reader either refuses it with an error or
// returns an offer whose package address is a usable https address or nothing.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "Updater.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  try {
    auto offer = Updater::parseFeed(body);
    if (!offer.url.empty() && !offer.url.starts_with("https://")) __builtin_trap();
    if (offer.usable() != (!offer.url.empty() && !offer.signature.empty())) __builtin_trap();
    // every text of the offer comes out of the body
    for (const auto* t : {&offer.version, &offer.notes, &offer.url, &offer.signature})
      if (t->size() > size) __builtin_trap();
  } catch (const std::runtime_error&) {
  }
  return 0;
}
