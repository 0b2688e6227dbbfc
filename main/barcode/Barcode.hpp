// The serial barcode scanner: a scanner set to its serial (USB CDC) mode on the port of the
// settings, read on a thread of its own for the life of the till. Every scan is one code, handed
// on whatever window or field has the focus; an unplugged scanner is opened again when it is back.
#pragma once

#include <functional>
#include <string>

namespace Barcode {

// Starts the reader of the settings' port, once for the process; every scan goes to `scan` on the
// reader's thread.
void start(std::function<void(const std::string& code)> scan);
// The settings changed: the reader closes its port and opens the one they name now.
void restart();

}  // namespace Barcode
