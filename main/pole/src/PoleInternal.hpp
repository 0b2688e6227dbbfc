// The pole display's own pieces, for its files and tests: the code page and the command bytes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "Pole.hpp"

namespace Pole {

constexpr std::size_t columns = 20;

// One line in the display's code page (CP857), exactly `columns` bytes: cut when longer, padded
// with spaces when shorter. A letter CP857 lacks becomes its plain Latin form (or "?"), a control
// character a space, bytes that are no UTF-8 are replaced.
std::string line(std::string_view utf8);

// The bytes of each command for a command set ("escpos" or "cd5220").
std::string initBytes(const std::string& commands);
std::string showBytes(const std::string& commands, const std::vector<std::string>& lines);
std::string clearBytes(const std::string& commands);

}  // namespace Pole
