/*
 * Builds a guarded call to the loading page's step hook, with the text embedded as a JSON string.
 */
#include "Progress.hpp"

#include <nlohmann/json.hpp>

namespace Progress {

std::string stepJs(const std::string& text) {
  // Invalid UTF-8 is replaced here; the default handler would throw.
  std::string literal = nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return "if(window.BorvekLoading&&typeof window.BorvekLoading.step==='function'){window.BorvekLoading.step(" +
         literal + ");}";
}

}  // namespace Progress
