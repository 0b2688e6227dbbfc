// The command bridge's own pieces: the replies, the origin rule and the message's decoding, for
// its own files, its tests and the fuzz harness.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "Bridge.hpp"

namespace Bridge {

Reply value(std::string_view text);         // resolves with the text
Reply records(const nlohmann::json& list);  // resolves with the array
Reply nothing();                            // resolves with null
Reply error(std::string_view text);         // rejects

// Only frames of the local application server (http://127.0.0.1:8090) may command the till.
// `frameUri` is the address of the document that sent the message.
bool originAllowed(std::string_view frameUri);

struct Message {
  std::string cmd;
  nlohmann::json args;  // always an object
};
// The posted body, as JSON text: an object with a text "cmd"; "args" kept only when an object.
std::optional<Message> decode(std::string_view bodyJson);

struct Args {
  std::string port;                    // "" unless text
  long baud = 9600;                    // a number without its fraction, else 9600
  std::optional<std::string> command;  // only when text
  std::optional<std::string> format;   // line framing: absent when missing or null, other values as JSON text
  bool canHide = false;                // the page's "canExit": only a real true
};
Args extract(const nlohmann::json& args);

}  // namespace Bridge
