// Any answer the update feed address may give: the reader either refuses it with a failure or
// returns an offer whose package address is a usable https address or nothing; nothing escapes
// it as an exception.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "UpdaterInternal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto parsed = Updater::parseFeed(body);
  if (!parsed) {
    if (!parsed.failure().message.starts_with("güncelleme bilgisi")) __builtin_trap();
    return 0;
  }
  const auto& offer = parsed.value();
  if (!offer.url.empty() && !offer.url.starts_with("https://")) __builtin_trap();
  if (offer.usable() != (!offer.url.empty() && !offer.signature.empty())) __builtin_trap();
  // every text of the offer comes out of the body
  for (const auto* t : {&offer.version, &offer.notes, &offer.url, &offer.signature})
    if (t->size() > size) __builtin_trap();
  return 0;
}
