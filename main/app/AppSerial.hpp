// The device serial the till shows and sends: derived from the machine's identifier.
#pragma once

#include <string>

namespace App {

const std::string& serial();
}  // namespace App
