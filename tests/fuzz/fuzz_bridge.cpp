// Any message body and frame address a web page may post to the bridge: decoding and argument
// extraction keep their shape, and only the till's own server passes the origin check.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Bridge.hpp"
#include "BridgeInternal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  size_t cut = all.find('\n');
  std::string_view uri = all.substr(0, cut), body = cut == std::string_view::npos ? "" : all.substr(cut + 1);

  if (Bridge::originAllowed(uri)) {
    std::string lower(uri);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!lower.starts_with("http:") || lower.find(":8090") == std::string::npos) __builtin_trap();
  }

  for (auto text : {body, all}) {
    auto msg = Bridge::decode(text);
    if (!msg) continue;
    if (!msg->args.is_object()) __builtin_trap();
    auto a = Bridge::extract(msg->args);
    if (a.command && !msg->args.contains("command")) __builtin_trap();
    if (a.canHide && msg->args.value("canExit", nlohmann::json()) != true) __builtin_trap();
  }
  return 0;
}
