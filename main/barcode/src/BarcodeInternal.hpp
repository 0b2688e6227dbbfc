// The barcode unit's own pieces, for its files and tests: the scan lines, and the reader of one
// port.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "Barcode.hpp"

namespace Barcode {

// The longest code a scan may carry; a longer line is no scan.
constexpr std::size_t maxCode = 128;
// How often a port that cannot be opened (unplugged, not set up yet) is tried again.
constexpr int reopenMs = 500;

// Cuts the scanner's bytes into scans: a line ended by CR, LF or both, of printable ASCII only and
// at most maxCode bytes. A line with any other byte, or longer, is dropped whole (once, at its end);
// empty lines are nothing.
class Lines {
 public:
  enum class Drop { tooLong, notText };
  void feed(std::string_view bytes, const std::function<void(std::string)>& code,
            const std::function<void(Drop)>& dropped);

 private:
  std::string line_;
  bool tooLong_ = false, notText_ = false, afterCr_ = false;
};

// The port the reader is to read and its speed; an empty port: none.
struct Port {
  std::string path;
  long baud = 9600;
  bool operator==(const Port&) const = default;
};

// Reads the port `where` names, on a thread of its own, until destroyed; opens it again after it
// vanished or when restart() says the settings changed. Its open, close and failures go to the log
// once each (never a scan).
class Reader {
 public:
  Reader(std::function<Port()> where, std::function<void(const std::string&)> scan);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  void restart();

 private:
  void run();
  // Waits up to ms or until stopped or restarted; true when restarted (or stopped).
  bool pause(int ms, unsigned seen);
  std::function<Port()> where_;
  std::function<void(const std::string&)> scan_;
  std::mutex m_;
  std::condition_variable cv_;
  unsigned generation_ = 0;  // counts restarts
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace Barcode
