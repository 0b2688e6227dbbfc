// The settings of the counter's serial devices beside the scale, kept with the receipt printer's
// in the user's defaults: the customer pole display and the serial barcode scanner.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "Result.hpp"

namespace Devices {

struct Settings {
  std::string polePort;  // the pole display's serial port; empty: none
  int poleBaud = 9600;
  std::string poleCommands = "escpos";  // "escpos" or "cd5220"
  std::string barcodePort;              // the scanner's serial port; empty: none
  int barcodeBaud = 9600;
  bool operator==(const Settings&) const = default;
};
Settings settings();
// Changes the settings named in `changes` (the keys of `toJson`); a bad value changes nothing and
// fails with its reason.
App::Result<Settings> update(const nlohmann::json& changes);
nlohmann::json toJson(const Settings& s);
// The settings from the stored texts (absent or bad ones keep their defaults).
Settings fromStored(const std::map<std::string, std::string>& stored);

}  // namespace Devices
