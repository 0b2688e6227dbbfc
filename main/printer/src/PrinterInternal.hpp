// The printer unit's pure rules, for its own files and tests.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "Printer.hpp"

namespace Printer {

// ESC p m t1 t2: the pulse that opens a drawer on connector pin 2 (m = 0) or 5 (m = 1), on and
// off times in units of 2 ms.
std::string drawerKick(const Settings& s);

// One destination as the page sees it, from CUPS's attributes of the queue.
struct Dest {
  std::string name;
  bool isDefault = false;
  bool raw = false;   // a raw queue: bytes go to the printer as they are
  std::string state;  // "hazır", "yazdırıyor", "durdu"
  bool accepting = true;
  std::string model;
  bool operator==(const Dest&) const = default;
};
Dest describe(const std::string& name, bool isDefault, const std::map<std::string, std::string>& options);
nlohmann::json toJson(const Dest& d);
// Why a queue cannot take a receipt now; none when it can.
std::optional<App::Failure> unusable(const Dest& d);

// The settings from the stored texts (absent or bad ones keep their defaults).
Settings fromStored(const std::map<std::string, std::string>& stored);
// A printer address: "host:port" (port 1..65535) or a path under /dev/usb/.
struct Address {
  std::string host;  // empty for a device
  int port = 0;
  std::string device;
};
std::optional<Address> parseAddress(std::string_view text);

// The bytes straight to a USB printer device (a character device only) or a network printer's
// raw port, each within its time limit.
App::Result<void> toDevice(const std::string& path, const std::string& bytes);
App::Result<void> toSocket(const Address& a, const std::string& bytes);

}  // namespace Printer
