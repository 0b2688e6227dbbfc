// The scale unit's own pieces: the raw serial link, the request escapes and the weight
// extraction, for its own files, its tests and the fuzz harnesses.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Result.hpp"
#include "Scale.hpp"

struct termios;

namespace Scale {

// The hint for one port: by name for "cu." entries, by the driver behind the
// port (read under `root`) for ttyUSB/ttyACM/ttyS entries.
std::string portHint(const std::string& root, const std::string& name);

// The request text with \n \r \t \xHH escapes turned into bytes.
std::vector<uint8_t> cmdBytes(std::string_view text);

// The termios speed constant for a speed in bits per second: below 301 gives
// B300; a speed without a constant gives none (the line keeps its speed).
std::optional<unsigned> speedConst(long baud);

// Line framing: data bits, parity ('N', 'E' or 'O') and stop bits.
struct LineFormat {
  int dataBits = 8;
  char parity = 'N';
  int stopBits = 1;
  bool operator==(const LineFormat&) const = default;
};

// The framing the page asked for: none when the text is absent or blank (the
// line keeps the framing it gets today); a failure for an unknown form.
// Accepted: 8N1, 7E1, 7O1, 8E1, 8O1, each also with 2 stop bits (8N2, 7E2 ...).
App::Result<std::optional<LineFormat>> lineFormat(const std::optional<std::string>& text);

// Puts the framing into a raw attribute record; flow control (RTS/CTS,
// XON/XOFF) is switched off whether or not a framing is given.
void applyFormat(termios& t, const std::optional<LineFormat>& format);

// Opens the device raw, non-blocking, at `baud` with the framing: the descriptor, or the failure
// the cashier sees. Only a terminal character device is taken (a symbolic link is not followed);
// a regular file, a FIFO, a socket, a directory or a character device that is no terminal is
// refused before anything is written to it or set on it.
// `what` names what the port is for in the refusal of a path that is no serial port.
App::Result<int> openPort(const std::string& path, long baud, const std::optional<LineFormat>& format = std::nullopt,
                          std::string_view what = "terazi yalnızca seri port aygıtından okunur");

// One write of the bytes when present and not empty; the result is not examined.
void send(int fd, const std::optional<std::vector<uint8_t>>& bytes);

// Everything that arrives during `ms` milliseconds (512-byte reads every 20 ms).
std::vector<uint8_t> collect(int fd, int ms);

// The last acceptable decimal number of the received bytes, without sign;
// none when nothing acceptable was found or the last reading was negative.
// A number the bytes end in may be a frame cut by the window: it counts only
// when no earlier number of the same bytes was acceptable.
std::optional<std::string> parseWeight(std::span<const uint8_t> bytes);

// Printable preview of at most 48 received bytes.
std::string sample(std::span<const uint8_t> bytes);

// Weight text to thousandths, halves away from zero; none when the value is
// not finite or its thousandths do not fit a signed 64-bit integer.
std::optional<double> weightValue(const std::string& text);
std::optional<int64_t> thousandths(double g);

// Compact JSON text of the value ("{}" if it cannot be written).
std::string json(const nlohmann::json& value);

constexpr int probeMs = 1800;
constexpr int readMs = 260;

}  // namespace Scale
