// Weighing scale on a serial port: port list, the raw serial link with the
// page's request escapes and the protocol-free weight extraction, and the one
// scale session the page opens, reads and closes.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Result.hpp"

namespace Scale {

// Serial ports of this computer as the JSON array [{"name","desc"}, ...].
// `root` is the file system root the "dev" and "sys/class/tty" folders are
// read under (tests lay out a small tree); the listed names are always
// "/dev/<entry>".
std::string comList(const std::string& root = "/");

// A serial line for another device of the counter (the pole display, the barcode scanner), by the
// scale's port rules: a terminal character device only (a regular file, a FIFO or a link is refused
// before anything is written to it), raw, non-blocking, close-on-exec, without flow control.
// `device` ends the refusal of a path that is no serial port ("... yalnızca seri port aygıtına ...").
App::Result<int> openLine(const std::string& path, long baud, std::string_view device);

// The scale session the page opens, reads and closes: at most one open line. The process has
// one (the command bridge's host owns it); its commands may come from any thread, and each
// answers the page's JSON text or the failure the cashier sees.
class Session {
 public:
  Session() = default;
  ~Session();  // an open line is closed
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // A look at a port outside the session: what arrives within a moment (ScaleInternal.hpp's
  // probeMs) of the request.
  App::Result<std::string> probe(const std::string& port, long baud, const std::optional<std::string>& command,
                                 const std::optional<std::string>& format = std::nullopt);
  App::Result<std::string> open(const std::string& port, long baud, const std::optional<std::string>& command,
                                const std::optional<std::string>& format = std::nullopt);
  // One reading: the request goes out and what arrives within readMs is weighed.
  App::Result<std::string> read();
  // Never fails; without a session there is nothing to do.
  std::string close();

  // The open line's descriptor; none without a session.
  std::optional<int> line();

 private:
  struct Line {
    int fd = -1;
    std::optional<std::vector<uint8_t>> command;
    int64_t lastMg = INT64_MIN;  // no reading yet
    int64_t stable = 0;
  };
  std::mutex gate_;              // guards line_
  std::optional<Line> line_;     // absent when no session is open
  std::atomic<int> closing_{0};  // closes waiting for the gate; reads that get it first give way
};

}  // namespace Scale
